#!/usr/bin/env bash
# Builds and installs quillan without the Debian packages:
#   bash scripts/install.sh [--prefix DIR]     (default ~/.local)
# Installs both programs, their manual pages, the library (headers, static
# and shared library, CMake package, quillan.pc) and the Python module where
# Debian's python3 reads it under that prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$HOME/.local
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) [ $# -ge 2 ] || { echo "install: --prefix needs a folder" >&2; exit 2; }; prefix=$2; shift 2 ;;
    --prefix=*) prefix=${1#--prefix=}; shift ;;
    *) echo "usage: bash scripts/install.sh [--prefix DIR]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target installable
cmake --install build --prefix "$prefix" >build/install.log
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' build/CMakeCache.txt)
echo "install: quillan and quillan-board in $prefix/bin, the library in $prefix/$libdir"
py=$(sed -n -E 's#^-- (Installing|Up-to-date): (.*)/quillan/__init__\.py$#\2#p' build/install.log | head -n 1)
[ -n "$py" ] && echo "install: the Python module in $py"
case ":$PATH:" in *":$prefix/bin:"*) ;; *) echo "install: add $prefix/bin to PATH" ;; esac
if [ -n "$py" ] && ! (cd / && /usr/bin/python3 -c 'import sys; sys.exit(0 if sys.argv[1] in sys.path else 1)' "$py"); then
  echo "install: python3 does not look in $py; set PYTHONPATH=$py"
fi
