#!/usr/bin/env bash
# shrink_on_load.sh [OLD]: JPEG fits that shrink the image 3× or more, which this tree decodes at
# 1/2, 1/4 or 1/8 in the DCT, against the same fits by revision OLD (default HEAD^, built beside)
# and vipsthumbnail, side by side in one run:
#   1. 100 MP (12,500 × 8,000, 4:2:0) to fit 1920 at q80 on one core: median time and peak memory;
#   2. 40 photos of 5120 × 2880 to fit 1920 by the command-line mode with 8 workers: median time,
#      and the resized images of both revisions (PNG output) compared byte for byte (a 2.7× fit is
#      not decoded smaller);
#   3. the SSIM of the luma of this tree's outputs against OLD's for fits of 2× to 40×;
#   4. the 100 MP fit's instruction counts under valgrind, whose CPU has no AVX-512 (the narrower
#      code paths other machines take).
# Settings: RUNS (default 5), BUILD_DIR (build-engine), BENCH_CORE (the last core), SKIP_VALGRIND=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
runs=${RUNS:-5}
build=${BUILD_DIR:-build-engine}
old_rev=${1:-HEAD^}
core=${BENCH_CORE:-$(($(nproc) - 1))}

need=()
command -v vipsthumbnail >/dev/null || need+=(libvips-tools)
command -v valgrind >/dev/null || need+=(valgrind)
[ -x /usr/bin/time ] || need+=(time)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi
convert=/usr/bin/convert

cmake -S . -B "$build" -G Ninja -DVELMORA_BENCH=ON -DVELMORA_WINDOW=OFF >/dev/null
cmake --build "$build" --target velmora velmora_thumb velmora_ssim >/dev/null
build=$(cd "$build" && pwd)
old_sha=$(git rev-parse --verify "$old_rev^{commit}")
old_src=$build/shrink-old-src
old_build=$build/shrink-old-$old_sha
if [ ! -x "$old_build/bench/engine/velmora_thumb" ]; then
  rm -rf "$old_src"
  git worktree prune
  git worktree add --detach "$old_src" "$old_sha" >/dev/null 2>&1
  cmake -S "$old_src" -B "$old_build" -G Ninja -DVELMORA_BENCH=ON -DVELMORA_WINDOW=OFF >/dev/null
  cmake --build "$old_build" --target velmora velmora_thumb >/dev/null
  git worktree remove --force "$old_src"
fi
new_thumb=$build/bench/engine/velmora_thumb
old_thumb=$old_build/bench/engine/velmora_thumb
ssim=$build/bench/engine/velmora_ssim

corpus=$build/shrink-corpus
mkdir -p "$corpus/data/pl.halvertin.velmora" "$corpus/k5"
big=$corpus/p100.jpg
if [ ! -f "$big" ]; then
  "$convert" -size 6000x4000 -seed 3 plasma:fractal -blur 0x1 -attenuate 0.15 +noise Gaussian "$corpus/p24.ppm"
  vips resize "$corpus/p24.ppm" "$corpus/big.v" 2.08334
  vips crop "$corpus/big.v" "$big[Q=92,subsample-mode=on]" 0 0 12500 8000
  vips copy "$corpus/p24.ppm" "$corpus/p24.jpg[Q=92,subsample-mode=on]"
  rm -f "$corpus/big.v" "$corpus/p24.ppm"
fi
if [ ! -f "$corpus/k5/k39.jpg" ]; then
  for s in 0 1 2 3; do
    "$convert" -size 5120x2880 -seed $((20 + s)) plasma:fractal -blur 0x1 -attenuate 0.15 +noise Gaussian \
      -sampling-factor 2x2 -quality 90 "$corpus/k5/k$s.jpg"
  done
  for i in $(seq 4 39); do cp "$corpus/k5/k$((i % 4)).jpg" "$corpus/k5/k$i.jpg"; done
fi

# shellcheck source=bench/engine/measure.sh
source bench/engine/measure.sh
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# A command-line run of `velmora` over $3 with a fit into $4 × $4, $5 workers, into $2, as JPEG at
# q80 (or as format $6).
cli() {  # binary out input box workers [format]
  rm -rf "$2"
  mkdir -p "$2"
  printf '{"format":"%s","quality":80,"maxWidth":%s,"maxHeight":%s,"resize":true,"crop":false,"output":"%s","workers":%s}\n' \
    "${6:-jpeg}" "$4" "$4" "$2" "$5" >"$2.json"
  APPDATA=$corpus/data "$1" --cli --pipeline "$2.json" --input "$3" >/dev/null
}

echo "== 100 MP (12500 x 8000) to fit 1920 at q80, one core (taskset -c $core, VIPS_CONCURRENCY=1)"
mkdir -p "$corpus/one-new" "$corpus/one-old" "$corpus/one-vips"
t_new=$(median taskset -c "$core" "$new_thumb" "$corpus/one-new" "$big")
t_old=$(median taskset -c "$core" "$old_thumb" "$corpus/one-old" "$big")
t_vips=$(VIPS_CONCURRENCY=1 median taskset -c "$core" vipsthumbnail "$big" -s 1920x1920 -o "$corpus/one-vips/%s.jpg[Q=80]")
m_new=$(peak taskset -c "$core" "$new_thumb" "$corpus/one-new" "$big")
m_old=$(peak taskset -c "$core" "$old_thumb" "$corpus/one-old" "$big")
m_vips=$(VIPS_CONCURRENCY=1 peak taskset -c "$core" vipsthumbnail "$big" -s 1920x1920 -o "$corpus/one-vips/%s.jpg[Q=80]")
printf 'time: new %ss  old %ss  vipsthumbnail %ss   new/vips %s  old/vips %s  new/old %s\n' "$t_new" "$t_old" \
  "$t_vips" "$(ratio "$t_new" "$t_vips")" "$(ratio "$t_old" "$t_vips")" "$(ratio "$t_new" "$t_old")"
printf 'peak MiB: new %s  old %s  vipsthumbnail %s\n' "$m_new" "$m_old" "$m_vips"
echo "SSIM of the luma, new against old (their q80 files): $("$ssim" "$corpus/one-new/p100.jpg" "$corpus/one-old/p100.jpg")"

echo "== 40 x 5120 x 2880 to fit 1920 at q80, command-line mode with 8 workers"
t_new=$(median cli "$build/velmora" "$corpus/k5-new" "$corpus/k5" 1920 8)
t_old=$(median cli "$old_build/velmora" "$corpus/k5-old" "$corpus/k5" 1920 8)
printf 'time: new %ss  old %ss  new/old %s\n' "$t_new" "$t_old" "$(ratio "$t_new" "$t_old")"
# The resized pixels, as PNG files: the JPEG encoder itself may differ between the revisions.
cli "$build/velmora" "$corpus/k5-png-new" "$corpus/k5" 1920 8 png
cli "$old_build/velmora" "$corpus/k5-png-old" "$corpus/k5" 1920 8 png
if diff -r "$corpus/k5-png-new" "$corpus/k5-png-old" >/dev/null; then
  echo "the 40 resized images (PNG output) are byte for byte the same"
else
  echo "resized images differ:"
  { diff -rq "$corpus/k5-png-new" "$corpus/k5-png-old" || true; } | head
fi

echo "== SSIM of the luma against the whole decode: the resized images (PNG output) and their q80 JPEG files"
for box in 3000 1920 800 300; do
  for photo in "$big" "$corpus/p24.jpg"; do
    name=$(basename "$photo" .jpg)
    row="$(printf '%-6s fit %-5s' "$name" "$box")"
    for format in png jpeg; do
      cli "$build/velmora" "$corpus/fit-new" "$photo" "$box" 1 $format
      cli "$old_build/velmora" "$corpus/fit-old" "$photo" "$box" 1 $format
      a=$corpus/fit-new/$name-velmora.$format b=$corpus/fit-old/$name-velmora.$format
      same=$(cmp -s "$a" "$b" && echo "same bytes" || echo "bytes differ")
      row+="  $format SSIM $("$ssim" "$a" "$b") ($same)"
      [ "$format$box$name" = png1920p100 ] && scale=$("$ssim" "$corpus/one-old/p100.jpg" "$b")
    done
    echo "$row"
  done
done
echo "(for scale: OLD's q80 JPEG file of the 100 MP fit to 1920 against its own resized image: $scale)"

if [ "${SKIP_VALGRIND:-}" != 1 ]; then
  echo "== instruction counts of the 100 MP fit under valgrind (its CPU has no AVX-512)"
  for which in new old; do
    thumb=$([ $which = new ] && echo "$new_thumb" || echo "$old_thumb")
    valgrind --tool=callgrind --callgrind-out-file="$corpus/callgrind.$which" "$thumb" "$corpus/one-$which" "$big" \
      2>"$corpus/valgrind.$which"
    printf '%s: %s instructions\n' "$which" "$(grep -o 'Collected : [0-9]*' "$corpus/valgrind.$which" | awk '{print $3}')"
  done
fi
