#!/usr/bin/env bash
# Builds Velmora and starts it: the window when a display is there, else the command-line mode
# over the sample images in examples/. Arguments, when given, go to the program unchanged.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
if [ "$#" -gt 0 ]; then
  exec build/velmora "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/velmora
fi
base=${APPDATA:-}
if [ -z "$base" ]; then
  base=${XDG_DATA_HOME:-$HOME/.local/share}
fi
mkdir -p "$base/pl.halvertin.velmora"
echo "No display: running examples/pipeline.json over examples/images in the command-line mode" >&2
build/velmora --cli --pipeline examples/pipeline.json --input examples/images
echo "Written to examples/out:" >&2
ls -l examples/out >&2
