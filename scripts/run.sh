#!/usr/bin/env bash
# Installs what is missing, builds ravelind-sync (optimised) and runs it with the given arguments
# (default: summary).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVELIND_BUILD_TESTS=OFF >&2
cmake --build build >&2
if [ "$#" -eq 0 ]; then set -- summary; fi
exec build/ravelind-sync "$@"
