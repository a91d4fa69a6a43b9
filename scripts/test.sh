#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suites (CTest), the page's tests and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
# Each folder includes only its own headers and those of the libraries it declares.
./scripts/check-includes.py
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)"
if [ -f ui/package.json ]; then
  (cd ui && npm test)
fi
./scripts/fuzz.sh
echo "all tests passed"
