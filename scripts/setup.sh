#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test quillan.
# Does nothing when everything is already there.
set -euo pipefail

packages=(cmake g++ make libgtest-dev groff-base binutils-arm-none-eabi python3-jsonschema)
# The Python module and its tests, for Debian's own interpreter.
packages+=(python3-dev pybind11-dev python3-pybind11 python3-pytest)
# The ledger: SQLite and libpq, and a PostgreSQL server the tests start themselves
# (never the system's cluster).
packages+=(libsqlite3-dev libpq-dev postgresql)
# Remote ports: the tests start their own ser2net in the foreground (never the system service).
packages+=(ser2net)
# The web page: its WebAssembly build and the headless browser of its test.
packages+=(emscripten chromium)
[ "${QUILLAN_SETUP_EXTRA:-}" ] && read -r -a extra <<<"$QUILLAN_SETUP_EXTRA" && packages+=("${extra[@]}")

command -v npm >/dev/null || packages+=(nodejs npm)

# The web page's test drives Chromium with playwright-core (never a browser
# download), pinned in tests/web/package-lock.json.
web_test_packages() {
  local dir
  dir="$(dirname "$0")/../tests/web"
  [ -d "$dir/node_modules/playwright-core" ] && return 0
  echo "installing the web test's npm packages"
  (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund >/dev/null)
}

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  web_test_packages
  exit 0
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
web_test_packages
