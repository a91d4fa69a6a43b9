#!/usr/bin/env bash
# Builds Velmora and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
if [ -x build/velmora ]; then
  exec build/velmora "$@"
fi
echo "velmora: the program entry is not built yet; the libraries and tests are in build/"
