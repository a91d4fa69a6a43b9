#!/usr/bin/env bash
# Decode → Lanczos-3 fit into 1920 × 1920 → JPEG q80 on 12 and 24 MP photos, against vipsthumbnail
# and ImageMagick on the same files in one run. First checks that reading rows straight into the
# resampler gives the bytes of the whole-image path on the 12 MP files (which are not decoded
# smaller) and prints the SSIM of the others against it; then peak resident memory and time
# on 24 and 100 MP, each image in its own process, then the whole batch in one process, then the
# resize step alone on one core; last, TIFF output before and after compression on the photos, and the
# TIFF predictor's choice on photos and on pages of mixed content against both choices.
# Prints medians of RUNS runs (default 5).
# Settings: RUNS, BUILD_DIR (build-engine), SOURCE_DIR (the checkout), BENCH_CORE (the last core).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${RUNS:-5}
build=${BUILD_DIR:-build-engine}

need=()
command -v vipsthumbnail >/dev/null || need+=(libvips-tools)
[ -x /usr/bin/time ] || need+=(time)
[ -x /usr/bin/convert ] && /usr/bin/convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" </dev/null
fi
convert=/usr/bin/convert
core=${BENCH_CORE:-$(($(nproc) - 1))}  # the core for the one-core runs
mogrify=/usr/bin/mogrify

cmake -S "${SOURCE_DIR:-.}" -B "$build" -G Ninja -DVELMORA_BENCH=ON -DVELMORA_WINDOW=OFF >/dev/null
cmake --build "$build" --target velmora_thumb velmora_ssim engine_bench velmora_tiff >/dev/null

corpus="$(cd "$build" && pwd)/bench-corpus"  # absolute: vipsthumbnail reads -o relative to the input
mkdir -p "$corpus/in" "$corpus/out"
# Photo-like content: a plasma fractal with fine grain, saved as camera-quality JPEG.
make_photo() {  # name size seed
  [ -f "$corpus/in/$1.jpg" ] || "$convert" -size "$2" -seed "$3" plasma:fractal -blur 0x1 \
    -attenuate 0.15 +noise Gaussian -quality 92 "$corpus/in/$1.jpg"
}
make_photo p12a 4000x3000 1
make_photo p12b 4240x2832 2
make_photo p24a 6000x4000 3
make_photo p24b 6048x4024 4
photos=("$corpus"/in/*.jpg)
# 100 MP, outside the batch: the 24 MP photo scaled up.
big100=$corpus/p100.jpg
[ -f "$big100" ] || vips resize "$corpus/in/p24a.jpg" "$big100[Q=92]" 2.04


row() {  # label velmora vips magick
  printf '%-28s velmora %6ss  vipsthumbnail %6ss  ImageMagick %6ss  velmora/vips %.2f  velmora/IM %.2f\n' \
    "$1" "$2" "$3" "$4" "$(awk -v a="$2" -v b="$3" 'BEGIN { print a / b }')" \
    "$(awk -v a="$2" -v b="$4" 'BEGIN { print a / b }')"
}

# shellcheck source=bench/engine/measure.sh
source bench/engine/measure.sh

echo "== the rows read straight into the resampler against the whole decoded image"
mkdir -p "$corpus/whole"
"$build/bench/engine/velmora_thumb" "$corpus/out" "${photos[@]}" "$big100"
"$build/bench/engine/velmora_thumb" --whole "$corpus/whole" "${photos[@]}" "$big100"
for photo in "${photos[@]}" "$big100"; do
  name=$(basename "$photo")
  case $name in
    p12*)
      if ! cmp -s "$corpus/out/$name" "$corpus/whole/$name"; then
        echo "$name: the two paths give different bytes" >&2
        exit 1
      fi
      echo "$name: the same bytes ($(stat -c %s "$corpus/out/$name") bytes)"
      ;;
    *)
      # Decoded at 1/2 or 1/4 in the DCT.
      echo "$name: SSIM of the luma against the whole decode's $("$build/bench/engine/velmora_ssim" \
        "$corpus/out/$name" "$corpus/whole/$name")"
      ;;
  esac
done

echo "== peak resident MiB, one image per process"
for photo in "$corpus/in/p24a.jpg" "$big100"; do
  name=$(basename "$photo")
  v=$(peak "$build/bench/engine/velmora_thumb" "$corpus/out" "$photo")
  t=$(peak vipsthumbnail "$photo" -s 1920x1920 -o "$corpus/out/%s-vips.jpg[Q=80]")
  m=$(peak "$convert" "$photo" -filter Lanczos -resize 1920x1920 -quality 80 "$corpus/out/$name-im.jpg")
  printf '%-28s velmora %5s  vipsthumbnail %5s  ImageMagick %5s  velmora/vips %.2f\n' "$name" "$v" "$t" "$m" \
    "$(awk -v a="$v" -v b="$t" 'BEGIN { print a / b }')"
done
name=$(basename "$big100")
row "$name" "$(median "$build/bench/engine/velmora_thumb" "$corpus/out" "$big100")" \
  "$(median vipsthumbnail "$big100" -s 1920x1920 -o "$corpus/out/%s-vips.jpg[Q=80]")" \
  "$(median "$convert" "$big100" -filter Lanczos -resize 1920x1920 -quality 80 "$corpus/out/$name-im.jpg")"

echo "== one image per process (all cores available to each tool)"
for photo in "${photos[@]}"; do
  name=$(basename "$photo")
  v=$(median "$build/bench/engine/velmora_thumb" "$corpus/out" "$photo")
  t=$(median vipsthumbnail "$photo" -s 1920x1920 -o "$corpus/out/%s-vips.jpg[Q=80]")
  m=$(median "$convert" "$photo" -filter Lanczos -resize 1920x1920 -quality 80 "$corpus/out/$name-im.jpg")
  row "$name" "$v" "$t" "$m"
done

echo "== the batch in one process"
v=$(median "$build/bench/engine/velmora_thumb" "$corpus/out" "${photos[@]}")
t=$(median vipsthumbnail "${photos[@]}" -s 1920x1920 -o "$corpus/out/%s-vips.jpg[Q=80]")
m=$(median "$mogrify" -path "$corpus/out" -filter Lanczos -resize 1920x1920 -quality 80 "${photos[@]}")
row "batch of ${#photos[@]}" "$v" "$t" "$m"

echo "== one core (taskset -c $core, VIPS_CONCURRENCY=1, ImageMagick -limit thread 1)"
v=$(median taskset -c "$core" "$build/bench/engine/velmora_thumb" "$corpus/out" "${photos[@]}")
t=$(VIPS_CONCURRENCY=1 median taskset -c "$core" vipsthumbnail "${photos[@]}" -s 1920x1920 -o "$corpus/out/%s-vips.jpg[Q=80]")
m=$(median taskset -c "$core" "$mogrify" -limit thread 1 -path "$corpus/out" -filter Lanczos -resize 1920x1920 -quality 80 "${photos[@]}")
row "batch of ${#photos[@]}, one core" "$v" "$t" "$m"

echo "== the resize step alone, one core, 24 MP"
big=$corpus/in/p24a.jpg
"$convert" "$big" "$corpus/p24a.ppm"
with=$(median taskset -c "$core" "$convert" -limit thread 1 "$corpus/p24a.ppm" -filter Lanczos -resize 1920x1920 "$corpus/out/im.ppm")
without=$(median taskset -c "$core" "$convert" -limit thread 1 "$corpus/p24a.ppm" "$corpus/out/im.ppm")
echo "ImageMagick resize step (PPM in and out, with minus without -resize): $(awk -v a="$with" -v b="$without" 'BEGIN { printf "%.3f", a - b }')s"
VELMORA_BENCH_PHOTO=$big taskset -c "$core" "$build/bench/engine/engine_bench" --benchmark_repetitions="$runs" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E 'median|Benchmark'

echo "== TIFF output of each photo: uncompressed strips (before) and the encoder now (after)"
"$build/bench/engine/velmora_tiff" "${photos[@]}"

echo "== TIFF predictor: the encoder's file against the whole image written with and without it"
# Pages of 1920 × 4320 of a photo and screenshot-like graphics (a table of text drawn by
# ImageMagick): stacked, in bands at exactly the strips a quarter, a half and three quarters down
# (45 rows of 1920 RGB pixels a strip), and alternating every 90, 270 and 540 rows.
pages=$corpus/pages
mkdir -p "$pages"
if [ ! -f "$pages/.complete" ]; then
  "$convert" -size 1920x1080 -seed 5 plasma:fractal -blur 0x1 -attenuate 0.15 +noise Gaussian -depth 8 "$pages/photo.png"
  draw=()
  for i in $(seq 0 26); do
    y=$((60 + i * 36))
    draw+=(-fill '#333333' -draw "text 240,$((y + 22)) 'IMG_$((1000 + i * 7)).jpg    $((i * 37 % 900)) KB    2026-03-$((i % 28 + 1))'"
      -fill none -stroke '#888888' -draw "rectangle 230,$y 900,$((y + 34))" -stroke none)
  done
  "$convert" -size 1920x1080 xc:'#fafafb' -fill '#2a6db0' -draw 'rectangle 0,0 1920,46' -fill '#eef0f3' \
    -draw 'rectangle 0,46 210,1080' -pointsize 16 "${draw[@]}" -depth 8 "$pages/graphic.png"
  p=$pages/photo.png g=$pages/graphic.png
  "$convert" "$p" "$g" "$g" "$g" -append -depth 8 "$pages/photo-above-graphics.png"
  "$convert" "$g" "$g" "$g" "$p" -append -depth 8 "$pages/graphics-above-photo.png"
  "$convert" "$p" "$p" "$p" "$p" -append "$pages/tall-photo.png"
  "$convert" "$g" "$g" "$g" "$g" -append "$pages/tall-graphic.png"
  for kind in photo graphic; do
    other=$([ $kind = photo ] && echo graphic || echo photo)
    bands=()
    for y in 1080 2160 3240; do
      bands+=(\( "$pages/tall-$other.png" -crop 1920x45+0+$y \) -geometry +0+$y -composite)
    done
    "$convert" "$pages/tall-$kind.png" "${bands[@]}" +repage -depth 8 "$pages/$other-bands-in-$kind.png"
  done
  for b in 90 270 540; do
    bands=()
    for ((y = 0; y < 4320; y += 2 * b)); do
      bands+=(\( "$pages/tall-photo.png" -crop 1920x$b+0+$y \) -geometry +0+$y -composite)
    done
    "$convert" "$pages/tall-graphic.png" "${bands[@]}" +repage -depth 8 "$pages/alternating-$b.png"
  done
  rm "$pages/tall-photo.png" "$pages/tall-graphic.png"
  touch "$pages/.complete"
fi
"$build/bench/engine/velmora_tiff" --predictor "${photos[@]}" "$pages"/*.png
