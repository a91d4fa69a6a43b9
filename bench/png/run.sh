#!/usr/bin/env bash
# Compares the built-in PNG optimiser (preset 2, as the engine runs it) with `optipng -o2` and
# `zopflipng` on two sets: icons (oxygen-icon-theme, a few hundred files) and large wallpapers
# (mate-backgrounds). Reports total bytes in and out, bytes saved, files left unchanged and time,
# first pinned to one core (taskset -c 0), then with all cores for the built-in optimiser, two
# ways: "all" runs as many files at once as there are cores, one trial thread each, as the
# worker's pool runs them; "trials" runs one file at a time with its trials on every core (the
# peers are single-threaded).
#
#   bench/png/run.sh [--icons N] [--skip-zopfli] [--check]
#
# --icons N      how many icons to take (default 300, spread evenly over the theme)
# --skip-zopfli  leave zopflipng out (it is by far the slowest)
# --check        also verify the optimiser's promises on every input (png_check_tool)
# CORE=N         the core of the one-core runs (default 0)
set -euo pipefail
cd "$(dirname "$0")/../.."

icons=300
zopfli=1
check=0
while (($#)); do
  case "$1" in
    --icons) icons=$2; shift 2 ;;
    --skip-zopfli) zopfli=0; shift ;;
    --check) check=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

need=()
for p in optipng zopfli oxygen-icon-theme mate-backgrounds; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi

build=${BUILD_DIR:-build-png-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_WINDOW=OFF >/dev/null
cmake --build "$build" --target png_optimise_tool png_check_tool >/dev/null
tool=$build/bench/png/png_optimise_tool

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Inputs are copied under flat unique names so that every tool can take a whole set in one
# process (the oxygen theme also holds symbolic links, which are left out).
mapfile -t all_icons < <(dpkg -L oxygen-icon-theme | grep '\.png$' | sort | while read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] && echo "$f"; done)
step=$(( ${#all_icons[@]} / icons )); ((step >= 1)) || step=1
mkdir -p "$work/in/icons" "$work/in/large"
n=0
for ((i = 0; i < ${#all_icons[@]} && n < icons; i += step)); do
  n=$((n + 1)); cp "${all_icons[i]}" "$work/in/icons/$n.png"
done
n=0
while read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  n=$((n + 1)); cp "$f" "$work/in/large/$n.png"
done < <(dpkg -L mate-backgrounds | grep -i '\.png$' | sort)
cores=$(nproc)

now() { date +%s.%N; }

# run_set SET PIN TOOL: optimises every file of the set into $work/SET/PIN-TOOL/ and prints one row.
run_set() {
  local set=$1 pin=$2 which=$3
  local in=$work/in/$set out=$work/$set/$pin-$which
  mkdir -p "$out"
  local prefix=() threads=1 files_at_once=1
  case "$pin" in
    one) prefix=(taskset -c "${CORE:-0}") ;;
    all) files_at_once=$cores ;;
    trials) threads=$cores ;;
  esac
  local files=("$in"/*.png)
  # The argument list is made before the clock starts: a fork per file would be timed too.
  local pairs=()
  for f in "${files[@]}"; do pairs+=("$f" "$out/${f##*/}"); done
  local start end
  start=$(now)
  case "$which" in
    velmora)
      "${prefix[@]}" "$tool" -o 2 -t "$threads" -j "$files_at_once" "${pairs[@]}" >/dev/null ;;
    optipng) "${prefix[@]}" optipng -quiet -o2 -dir "$out" "${files[@]}" >/dev/null 2>&1 || true ;;
    zopflipng)
      for f in "${files[@]}"; do "${prefix[@]}" zopflipng -y "$f" "$out/${f##*/}" >/dev/null 2>&1 || true; done ;;
  esac
  end=$(now)
  local in_bytes=0 out_bytes=0 unchanged=0
  for f in "${files[@]}"; do
    local dst=$out/$(basename "$f")
    [ -s "$dst" ] || cp "$f" "$dst"  # a tool that found nothing smaller may write nothing
    local a b
    a=$(stat -c %s "$f"); b=$(stat -c %s "$dst")
    in_bytes=$((in_bytes + a)); out_bytes=$((out_bytes + b))
    cmp -s "$f" "$dst" && unchanged=$((unchanged + 1))
  done
  printf '%-6s %-6s %-10s %5d %12d %12d %12d %9d %9.2f\n' "$set" "$pin" "$which" ${#files[@]} "$in_bytes" "$out_bytes" \
    $((in_bytes - out_bytes)) "$unchanged" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

printf '%-6s %-6s %-10s %5s %12s %12s %12s %9s %9s\n' set core tool files in_bytes out_bytes saved unchanged seconds
tools=(velmora optipng)
((zopfli)) && tools+=(zopflipng)
for t in "${tools[@]}"; do run_set icons one "$t"; done
for t in "${tools[@]}"; do run_set large one "$t"; done
for pin in all trials; do
  run_set icons "$pin" velmora
  run_set large "$pin" velmora
done

if ((check)); then
  "$build/bench/png/png_check_tool" "$work"/in/icons/*.png "$work"/in/large/*.png | tail -5
fi
