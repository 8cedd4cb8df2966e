#!/usr/bin/env bash
# Writes a deterministic sample firmware image: SIZE bytes of a seeded
# pseudo-random stream. Usage: sample_image.sh SIZE OUT [SEED]
set -euo pipefail
size=$1 out=$2 state=${3:-2026}
: >"$out"
chunk=''
for ((i = 0; i < size; i++)); do
  state=$(((state * 1103515245 + 12345) & 0x7fffffff))
  printf -v byte '\\x%02x' $(((state >> 16) & 0xff))
  chunk+=$byte
  if (((i + 1) % 1024 == 0 || i + 1 == size)); then
    printf "$chunk" >>"$out"
    chunk=''
  fi
done
