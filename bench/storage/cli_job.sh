#!/usr/bin/env bash
# The CPU time of the command-line mode's own process (the host, without its workers) over one
# job of FILES small JPEG files (default 5000), RUNS times (default 3), each on a new data folder,
# for one or two builds in turn. The history's writes (one job row, a file row per input, two
# results per file, the finish) are what the host does beside reading the worker's lines.
#
#   bench/storage/cli_job.sh HOST_CPU PROGRAM [OTHER_PROGRAM]
#
# HOST_CPU is build/bench/storage/host_cpu; PROGRAM and OTHER_PROGRAM are velmora executables.
set -euo pipefail
if (($# < 2)); then
  sed -n '2,9p' "$0" >&2
  exit 2
fi
host_cpu=$(realpath "$1")
shift
files=${FILES:-5000} runs=${RUNS:-3}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/in"
convert -size 32x24 gradient:red-blue "$scratch/in/0.jpg"
for ((i = 1; i < files; i++)); do cp "$scratch/in/0.jpg" "$scratch/in/$i.jpg"; done
printf '{"format":"jpeg","quality":70,"maxWidth":1920,"maxHeight":1920,"resize":false,"crop":false,"workers":2,"output":"%s","filename":"{name}-out"}\n' "$scratch/out" >"$scratch/p.json"

for program in "$@"; do
  program=$(realpath "$program")
  echo "== $program, $files files"
  for ((run = 0; run < runs; run++)); do
    rm -rf "$scratch/home" "$scratch/out"
    mkdir -p "$scratch/home/.local/share/pl.halvertin.velmora" "$scratch/out"
    env -u APPDATA HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share XDG_CACHE_HOME=$scratch/home/.cache \
      "$host_cpu" "$program" --cli --pipeline "$scratch/p.json" --input "$scratch/in" >"$scratch/log"
    tail -1 "$scratch/log"
  done
done
uptime
