#!/usr/bin/env bash
# The size estimates of a queue as the page asks for them, and what a job's end costs: COUNT photos
# are estimated one by one with the Studio's default pipeline (WebP, within 1920 × 1920, output ""
# and workers 1, as the page sends it), then a one-file job runs, then the page's next round asks
# for every photo again (it starts a round anew whenever the busy flag changes). All through
# velmora-commands, the command layer without a window. Reports, per driver, the CPU seconds
# (user + system, the job's worker included) of each of the three, read from /proc between them.
#
#   bench/estimates/run.sh [OLD_DRIVER] [NEW_DRIVER]
#
# OLD_DRIVER  velmora-commands of an earlier build (it runs its jobs' worker itself), e.g.
#               git worktree add /tmp/velmora-old <commit>
#               cmake -S /tmp/velmora-old -B /tmp/velmora-old/build -G Ninja -DVELMORA_WINDOW=OFF
#               cmake --build /tmp/velmora-old/build --target velmora-commands
# NEW_DRIVER  default build/velmora-commands
# COUNT=N     photos in the queue (default 200); they are 1200 × 800 JPEG files made with vips
set -euo pipefail
cd "$(dirname "$0")/../.."

drivers=()
if (($# == 0)); then
  drivers=("$(realpath build/velmora-commands)")
else
  for d in "$@"; do drivers+=("$(realpath "$d")"); done
  (($# == 1)) && drivers+=("$(realpath build/velmora-commands)")
fi
count=${COUNT:-200}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/photos" "$scratch/out"

# Photos that differ from each other: the examples' pictures shifted and mirrored at their edges.
for ((i = 0; i < count; i++)); do
  src=examples/images/dusk.jpg
  ((i % 2)) && src=examples/images/lake.jpg
  vips embed "$src" "$scratch/photos/p$i.jpg[Q=90]" $((i % 37)) $((i % 23)) 1200 800 --extend mirror
done

document='{"format":"webp","quality":82,"width":1920,"height":1920,"resize":true,"crop":false,"convert":true,"losslessOptimize":false,"stripMetadata":false,"operationOrder":["resize","crop","convert"],"rotation":0,"brightness":0,"contrast":0,"sharpen":0,"watermarkPath":"","watermarkOpacity":0.5,"watermarkX":1,"watermarkY":1,"watermarkScale":0.15,"aiMarker":false,"aiMarkerPath":"","aiX":1,"aiY":1,"aiScale":0.1,"aiOpacity":0.7,"cropRatio":1,"cropX":0.5,"cropY":0.5,"flipHorizontal":false,"flipVertical":false,"allowUpscale":false,"resizeFit":"contain","interpolation":"lanczos3","gamma":1,"saturation":0,"exposure":0,"sharpenThreshold":1,"filename":"","targetBytes":0,"outputFormats":[],"maxWidth":1920,"maxHeight":1920}'
estimate_document=${document%\}}',"output":"","workers":1}'
job_document=${document%\}}',"output":"'"$scratch/out"'","workers":1}'

# One line per call of a round, ids from $1.
round() {
  for ((i = 0; i < count; i++)); do
    echo '{"id":'$(($1 + i))',"cmd":"estimate_image","args":{"path":"'"$scratch/photos/p$i.jpg"'","pipeline":'"$estimate_document"'}}'
  done
}
job='{"id":100000,"cmd":"process_images","args":{"paths":["'"$scratch/photos/p0.jpg"'"],"pipeline":'"$job_document"'}}'

# CPU seconds (user + system) of a process and its reaped children, from /proc.
cpu_of() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.2f", ($12 + $13 + $14 + $15) / hz}' "/proc/$1/stat"
}

# Reads the driver's lines until the answers of calls $1 to $1 + $2 - 1 have all come (the driver
# may answer them in another order); fails on an answer with an error.
await_answers() {
  local line id left=$2
  while IFS= read -r line <&"${driver[0]}"; do
    case $line in
      '{"id":'*',"error":'*) echo "a call failed: $line" >&2 && exit 1 ;;
      '{"id":'*',"ok":'*)
        id=${line#'{"id":'}
        id=${id%%,*}
        if ((id >= $1 && id < $1 + $2)); then
          left=$((left - 1))
          ((left == 0)) && return 0
        fi
        ;;
    esac
  done
  echo "the driver ended before answering calls $1 to $(($1 + $2 - 1))" >&2
  exit 1
}

# One driver session, as the page and a user make it: the first round, a job, the round after the
# job's end. Prints the CPU seconds of each phase.
session() {
  local home start after_first after_job after_second
  home=$(mktemp -d -p "$scratch")
  mkdir -p "$home/appdata/pl.halvertin.velmora"
  coproc driver { APPDATA=$home/appdata XDG_CACHE_HOME=$home/cache HOME=$home exec "$1" 2>/dev/null; }
  local pid=$driver_PID
  start=$(cpu_of "$pid")
  round 1 >&"${driver[1]}"
  await_answers 1 "$count"
  after_first=$(cpu_of "$pid")
  echo "$job" >&"${driver[1]}"
  await_answers 100000 1
  after_job=$(cpu_of "$pid")
  round 200001 >&"${driver[1]}"
  await_answers 200001 "$count"
  after_second=$(cpu_of "$pid")
  exec {driver[1]}>&-
  wait "$pid" || true
  awk -v s="$start" -v a="$after_first" -v j="$after_job" -v b="$after_second" \
    'BEGIN {printf "%11.2fs %11.2fs %15.2fs", a - s, j - a, b - j}'
}

printf '%-48s %12s %12s %16s\n' driver "first round" "the job" "round after it"
for d in "${drivers[@]}"; do
  printf '%-48s %s\n' "$d" "$(session "$d")"
done
