#!/usr/bin/env bash
# Builds Velmora and starts it: the window when a display is there, else the command-line mode
# over the sample images in examples/. Arguments, when given, go to the program unchanged, and
# the program runs in the caller's folder, so relative paths name the caller's files.
#
#   VELMORA_SKIP_BUILD=1   runs the program already built in build/ (or $BUILD_DIR) as it is
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
case "$build_dir" in
  /*) ;;
  *) build_dir=$repo/$build_dir ;;  # as build.sh takes it: below the repository
esac
if [ -z "${VELMORA_SKIP_BUILD:-}" ]; then
  BUILD_DIR=$build_dir "$repo/scripts/build.sh"
fi
program=$build_dir/velmora

# The command-line mode records its job in the history database of the data folder, which the
# program does not create itself; the window creates it at start. The folder is the program's:
# $APPDATA when not empty, else an absolute $XDG_DATA_HOME, else ~/.local/share.
make_data_folder() {
  local base
  if [ -n "${APPDATA:-}" ]; then
    base=$APPDATA
  elif [[ "${XDG_DATA_HOME:-}" == /* ]]; then
    base=$XDG_DATA_HOME
  elif [ -n "${HOME:-}" ]; then
    base=$HOME/.local/share
  else
    return 0  # the program itself says "APPDATA unavailable"
  fi
  mkdir -p -m 0700 "${base%/}/pl.halvertin.velmora"
}

if [ "$#" -gt 0 ]; then
  for arg in "$@"; do
    if [ "$arg" = --cli ]; then
      make_data_folder
      break
    fi
  done
  exec "$program" "$@"
fi
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$program"
fi
make_data_folder
echo "No display: running examples/pipeline.json over examples/images in the command-line mode" >&2
# The sample pipeline writes to examples/out, a path relative to the repository.
cd "$repo"
"$program" --cli --pipeline examples/pipeline.json --input examples/images
echo "Written to examples/out:" >&2
ls -l examples/out >&2
