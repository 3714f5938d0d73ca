#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
werror=OFF
if [ "${RAVELIND_WERROR:-0}" = 1 ] || [ "${CI:-}" = true ]; then werror=ON; fi
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRAVELIND_SANITIZE=ON \
  -DRAVELIND_WARNINGS_AS_ERRORS="$werror"
cmake --build build-test
cd build-test
# The suite keeps secrets in its temporary folders; the Secret Service tests choose the service
# themselves, so none of the rest reaches a keyring that the session may offer.
export RAVELIND_SECRET_STORE=file
ctest --output-on-failure -j "$(nproc)"
