#!/usr/bin/env bash
# compare_outputs.sh [OLD [NEW]]: runs the command-line mode of two builds over the same inputs of
# every format with the same pipelines and lists the outputs whose bytes differ (and the files whose
# result, written or failed with which text, differs). OLD and NEW are each a `velmora` binary or a
# git revision, which is checked out and built (without the window) under the work folder; the
# defaults are HEAD^ and HEAD. The inputs are made by the reference tools (ImageMagick, libvips,
# cjpeg, libtiff's tiffcp) once and kept in the work folder, never checked in.
# Exit code 0 when every output is the same, 1 when some differ, 2 on a failure of the script.
# Settings: COMPARE_DIR (work folder, default build/compare-outputs), ONLY (a regular expression:
# only the pipelines whose names match), EXTRA_INPUTS (a folder whose images are inputs too, e.g.
# screenshots and wallpapers of one's own).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
work=${COMPARE_DIR:-$repo/build/compare-outputs}
mkdir -p "$work"
work=$(cd "$work" && pwd)

need=()
command -v vips >/dev/null || need+=(libvips-tools)
command -v cjpeg >/dev/null || need+=(libjpeg-turbo-progs)
command -v tiffcp >/dev/null || need+=(libtiff-tools)
command -v python3 >/dev/null || need+=(python3)
[ -x /usr/bin/convert ] && /usr/bin/convert -version 2>/dev/null | grep -q ImageMagick || need+=(imagemagick)
# Ghostscript's colour profiles: a grey, an RGB and a CMYK one made by another program.
[ -f /usr/share/color/icc/ghostscript/sgray.icc ] || need+=(libgs10-common)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" \
    </dev/null >/dev/null
fi
convert=/usr/bin/convert
icc=/usr/share/color/icc/ghostscript

# A binary as given, or the build of a revision.
binary_of() {  # OLD-or-NEW
  if [ -f "$1" ] && [ -x "$1" ]; then
    (cd "$(dirname "$1")" && echo "$(pwd)/$(basename "$1")")
    return
  fi
  local sha
  sha=$(git -C "$repo" rev-parse --verify "$1^{commit}") || {
    echo "neither a binary nor a revision: $1" >&2
    exit 2
  }
  local tree=$work/src-$sha build=$work/build-$sha
  if [ ! -x "$build/velmora" ]; then
    [ -d "$tree" ] || git -C "$repo" worktree add --detach "$tree" "$sha" >/dev/null 2>&1
    local launcher=()
    command -v ccache >/dev/null &&
      launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_WINDOW=OFF \
      "${launcher[@]}" >"$build.log" 2>&1 || { tail -20 "$build.log" >&2; exit 2; }
    cmake --build "$build" --target velmora >>"$build.log" 2>&1 || { tail -20 "$build.log" >&2; exit 2; }
    git -C "$repo" worktree remove --force "$tree" >/dev/null 2>&1 || true
  fi
  echo "$build/velmora"
}

old=$(binary_of "${1:-HEAD^}")
new=$(binary_of "${2:-HEAD}")

# ---- the inputs ----
in=$work/inputs
# The marker is named anew whenever the inputs change.
if [ ! -f "$in/.complete-2" ]; then
  rm -rf "$in"
  mkdir -p "$in/src"
  s=$in/src
  # Photo-like content (a plasma fractal with grain) and flat graphics (shapes and text on a plain
  # ground), a small and a large size.
  "$convert" -size 640x480 -seed 7 plasma:fractal -blur 0x1 -attenuate 0.2 +noise Gaussian -depth 8 "$s/photo.ppm"
  "$convert" -size 2600x1800 -seed 11 plasma:fractal -blur 0x1.5 -attenuate 0.15 +noise Gaussian -depth 8 "$s/large.ppm"
  "$convert" -size 480x360 xc:'#f4f4f4' -fill '#2a6db0' -draw 'rectangle 20,20 200,120' -fill '#c03030' \
    -draw 'circle 320,200 380,260' -fill black -pointsize 28 -draw "text 30,300 'Velmora 123'" -depth 8 "$s/graphic.ppm"
  "$convert" "$s/photo.ppm" -colorspace Gray -depth 8 "$s/photo-grey.pgm"
  # A window's screenshot (flat panels, lines of small text), the same with a photo in it, and a
  # flat-looking picture (a blurred plasma with grain, scaled up four times: three pixels in four
  # repeat their left neighbour).
  text=()
  for ((line = 0; line < 50; line++)); do
    text+=(-draw "text 40,$((90 + line * 17)) 'Line $line of a window: files, sizes, dates and settings $((line * 37))'")
  done
  "$convert" -size 1600x1000 xc:'#fafafa' -fill '#2c2f36' -draw 'rectangle 0,0 1600,40' -fill '#e8eaed' \
    -draw 'rectangle 1200,60 1580,980' -fill '#0b57d0' -draw 'rectangle 1240,900 1540,950' -fill '#202124' \
    -pointsize 13 "${text[@]}" -depth 8 "$s/screenshot.ppm"
  "$convert" "$s/screenshot.ppm" "$s/photo.ppm" -geometry 320x240+1230+100 -composite "$s/screenshot-photo.ppm"
  "$convert" -size 480x300 -seed 5 plasma:fractal -blur 0x4 -attenuate 0.3 +noise Gaussian -scale 400% -depth 8 \
    "$s/flat-looking.ppm"
  "$convert" "$s/screenshot.ppm" "$in/p-screenshot.png"
  "$convert" "$s/screenshot-photo.ppm" "$in/p-screenshot-photo.png"
  "$convert" "$s/flat-looking.ppm" "$in/p-flat-looking.png"
  # Transparency: the photo with a soft round hole.
  "$convert" "$s/photo.ppm" \( -size 640x480 xc:white -fill black -draw 'circle 320,240 320,60' -blur 0x12 \
    -negate \) -alpha off -compose CopyOpacity -composite "$s/photo-alpha.png"
  # JPEG: libjpeg's own encoder (cjpeg) for the samplings and modes, ImageMagick for CMYK.
  cjpeg -quality 85 -sample 2x2 "$s/photo.ppm" >"$in/j-baseline-420.jpg"
  cjpeg -quality 85 -sample 2x2 -progressive "$s/photo.ppm" >"$in/j-progressive-420.jpg"
  cjpeg -quality 92 -sample 1x1 "$s/photo.ppm" >"$in/j-baseline-444.jpg"
  cjpeg -quality 88 -sample 2x1 -optimize "$s/photo.ppm" >"$in/j-optimized-422.jpg"
  cjpeg -quality 85 -grayscale "$s/photo.ppm" >"$in/j-grey.jpg"
  cjpeg -quality 90 -sample 2x2 "$s/graphic.ppm" >"$in/j-graphic.jpg"
  cjpeg -quality 90 -sample 2x2 "$s/large.ppm" >"$in/j-large-420.jpg"
  cjpeg -quality 90 -sample 1x1 -progressive "$s/large.ppm" >"$in/j-large-444-progressive.jpg"
  cjpeg -quality 85 -grayscale "$s/large.ppm" >"$in/j-large-grey.jpg"
  "$convert" "$s/photo.ppm" -colorspace CMYK -quality 88 "$in/j-cmyk.jpg"
  vips icc_transform "$in/j-baseline-420.jpg" "$in/j-cmyk-icc.jpg[Q=88]" cmyk
  vips icc_transform "$in/j-baseline-420.jpg" "$in/j-srgb-icc.jpg[Q=88]" srgb --embedded
  "$convert" "$in/j-grey.jpg" -profile "$icc/sgray.icc" "$in/j-grey-icc.jpg"
  "$convert" "$in/j-large-420.jpg" -profile "$icc/srgb.icc" "$in/j-large-srgb-icc.jpg"
  # EXIF (orientation 6 and a maker) written byte by byte into an APP1 segment after SOI.
  python3 - "$in/j-baseline-420.jpg" "$in/j-exif-orient6.jpg" "$in/j-large-420.jpg" \
    "$in/j-large-exif-orient6.jpg" <<'EOF'
import struct, sys
def exif_block():
    make = b"Velmora test\0"
    entries = [(0x010F, 2, len(make), 8 + 2 + 2 * 12 + 4), (0x0112, 3, 1, 6 << 16)]
    ifd = struct.pack(">H", len(entries))
    for tag, typ, count, value in entries:
        ifd += struct.pack(">HHII", tag, typ, count, value)
    ifd += struct.pack(">I", 0)
    return b"MM\0\x2a" + struct.pack(">I", 8) + ifd + make
def with_exif(src, dst):
    data = open(src, "rb").read()
    body = b"Exif\0\0" + exif_block()
    open(dst, "wb").write(data[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + data[2:])
args = sys.argv[1:]
for i in range(0, len(args), 2):
    with_exif(args[i], args[i + 1])
EOF
  # PNG of every colour type and depth (ImageMagick), interlaced, with profiles and EXIF (libvips).
  for depth in 1 2 4 8 16; do
    "$convert" "$s/photo-grey.pgm" -define png:color-type=0 -define png:bit-depth=$depth "$in/p-grey-$depth.png"
  done
  "$convert" "$s/photo.ppm" -define png:color-type=2 "$in/p-rgb-8.png"
  "$convert" "$s/photo-alpha.png" -define png:color-type=6 "$in/p-rgba-8.png"
  "$convert" "$s/photo-alpha.png" -colorspace Gray -define png:color-type=4 "$in/p-grey-alpha-8.png"
  # 16 bits whose low bytes are not copies of the high ones.
  "$convert" "$s/photo.ppm" -depth 16 -blur 0x0.7 -define png:color-type=2 "$in/p-rgb-16.png"
  "$convert" "$s/photo-alpha.png" -depth 16 -blur 0x0.7 -define png:color-type=6 "$in/p-rgba-16.png"
  "$convert" "$s/photo-alpha.png" -colorspace Gray -depth 16 -blur 0x0.7 -define png:color-type=4 \
    "$in/p-grey-alpha-16.png"
  for depth in 1 2 4 8; do
    vips copy "$s/graphic.ppm" "$in/p-palette-$depth.png[palette,bitdepth=$depth]"
  done
  "$convert" "$s/photo-alpha.png" -colors 64 -define png:color-type=3 "$in/p-palette-trns.png"
  "$convert" "$s/photo.ppm" -interlace PNG "$in/p-rgb-interlaced.png"
  "$convert" "$s/graphic.ppm" "$in/p-graphic.png"
  vips copy "$in/j-srgb-icc.jpg" "$in/p-srgb-icc.png"
  "$convert" "$in/p-grey-8.png" -profile "$icc/sgray.icc" "$in/p-grey-icc.png"
  vips copy "$in/j-exif-orient6.jpg" "$in/p-exif.png"
  vips copy "$s/large.ppm" "$in/p-large.png"
  # WebP (libvips): lossy, lossless, with alpha, with a profile.
  vips copy "$s/photo.ppm" "$in/w-lossy.webp[Q=80]"
  vips copy "$s/graphic.ppm" "$in/w-lossless.webp[lossless]"
  vips copy "$s/photo-alpha.png" "$in/w-alpha.webp[Q=85]"
  vips copy "$in/j-srgb-icc.jpg" "$in/w-icc.webp[Q=80]"
  # TIFF of several layouts (libvips, ImageMagick, tiffcp).
  vips copy "$s/photo.ppm" "$in/t-rgb-none.tif[compression=none]"
  vips copy "$s/photo.ppm" "$in/t-rgb-lzw-predictor.tif[compression=lzw,predictor=horizontal]"
  vips copy "$s/photo.ppm" "$in/t-rgb-deflate-tiled.tif[compression=deflate,tile,tile-width=128,tile-height=128]"
  vips copy "$s/photo.ppm" "$in/t-rgb-jpeg.tif[compression=jpeg,Q=85]"
  vips copy "$s/photo-alpha.png" "$in/t-rgba-packbits.tif[compression=packbits]"
  vips copy "$s/photo-grey.pgm" "$in/t-grey.tif[compression=deflate]"
  vips copy "$s/photo-grey.pgm" "$in/t-grey-miniswhite.tif[miniswhite]"
  vips copy "$s/graphic.ppm" "$in/t-graphic-deflate.tif[compression=deflate]"
  vips copy "$s/photo-grey.pgm" "$in/t-bilevel.tif[bitdepth=1,compression=ccittfax4]"
  vips cast "$s/photo.ppm" "$work/rgb16.v" ushort --shift
  vips copy "$work/rgb16.v" "$in/t-rgb16.tif[compression=lzw]"
  vips linear "$s/photo.ppm" "$work/rgbf.v" 0.00392157 0
  vips copy "$work/rgbf.v" "$in/t-rgb-float.tif[compression=none]"
  vips linear "$s/photo-grey.pgm" "$work/greyf.v" 0.00392157 0
  vips copy "$work/greyf.v" "$in/t-grey-float.tif[compression=none]"
  rm -f "$work"/*.v
  vips icc_transform "$in/j-baseline-420.jpg" "$in/t-cmyk-icc.tif" cmyk
  "$convert" "$s/photo.ppm" -colorspace CMYK "$in/t-cmyk.tif"
  "$convert" "$s/graphic.ppm" -colors 16 -type Palette "$in/t-palette.tif"
  "$convert" "$s/photo-alpha.png" -colorspace CMYK "$in/t-cmyk-alpha.tif"
  # The same with its extra sample marked "unspecified" (ExtraSamples 0), patched in place.
  python3 - "$in/t-cmyk-alpha.tif" "$in/t-cmyk-extra-unspecified.tif" <<'EOF'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
e = "<" if data[:2] == b"II" else ">"
ifd = struct.unpack(e + "I", data[4:8])[0]
for i in range(struct.unpack(e + "H", data[ifd:ifd + 2])[0]):
    at = ifd + 2 + 12 * i
    tag, typ, count = struct.unpack(e + "HHI", data[at:at + 8])
    if tag == 338 and typ == 3 and count == 1:
        data[at + 8:at + 10] = struct.pack(e + "H", 0)
open(sys.argv[2], "wb").write(data)
EOF
  tiffcp -p separate "$in/t-rgb-none.tif" "$in/t-rgb-planar.tif"
  tiffcp -B -c lzw "$in/t-rgb-none.tif" "$in/t-rgb-bigendian.tif"
  vips copy "$in/j-srgb-icc.jpg" "$in/t-srgb-icc.tif[compression=deflate]"
  vips copy "$s/large.ppm" "$in/t-large.tif[compression=deflate]"
  # Planes of Deflate strips and tiles, with a short last strip or row of tiles and clipped tiles.
  tiffcp -p separate -c zip -r 7 "$in/t-rgb-none.tif" "$in/t-rgb-planar-deflate.tif"
  tiffcp -p separate -c zip -t -w 96 -l 112 "$in/t-rgba-packbits.tif" "$in/t-rgba-planar-tiled.tif"
  tiffcp -p separate -c lzw -t -w 256 -l 208 "$in/t-large.tif" "$in/t-large-planar-tiled.tif"
  rm -rf "$s"
  touch "$in/.complete-2"
fi

# ---- the pipelines ----
pipes=$work/pipelines
rm -rf "$pipes"
mkdir -p "$pipes"
pipeline() {  # name, JSON members that replace or add to the base pipeline's
  python3 -c 'import json, sys
p = {"format": "jpeg", "quality": 80, "maxWidth": 8000, "maxHeight": 8000, "resize": False, "crop": False,
     "output": "OUT", "workers": 4}
p.update(json.loads("{" + sys.argv[1] + "}"))
print(json.dumps(p))' "${2:-}" >"$pipes/$1.json"
}
pipeline formats '"outputFormats":["jpeg","png","webp","tiff"]'
pipeline keep-format '"convert":false'
pipeline jpeg-q95 '"quality":95'
pipeline resize-1000 '"resize":true,"maxWidth":1000,"maxHeight":1000,"outputFormats":["jpeg","png"]'
pipeline resize-300 '"resize":true,"maxWidth":300,"maxHeight":300,"outputFormats":["jpeg","webp","tiff"]'
pipeline resize-cover-bicubic '"resize":true,"maxWidth":400,"maxHeight":400,"resizeFit":"cover","interpolation":"bicubic"'
pipeline operations '"resize":true,"maxWidth":500,"maxHeight":500,"crop":true,"cropRatio":1.5,"rotation":90,"brightness":10,"saturation":20,"sharpen":1,"format":"png"'
pipeline lossless '"convert":false,"losslessOptimize":true'
pipeline lossless-strip '"convert":false,"losslessOptimize":true,"stripMetadata":true'
pipeline target-size '"quality":90,"targetBytes":30000'
pipeline webp '"format":"webp","quality":82'
pipeline webp-target-size '"format":"webp","quality":82,"targetBytes":40000'
pipeline target-size-resized '"quality":90,"targetBytes":12000,"resize":true,"maxWidth":300,"maxHeight":300'
pipeline metadata-basic '"outputFormats":["jpeg","png","webp","tiff"],"runtime":{"metadata":"basic","preserveColorProfile":true}'
pipeline metadata-all '"outputFormats":["jpeg","png","webp"],"runtime":{"metadata":"all","preserveColorProfile":true}'
pipeline metadata-all-upright '"convert":false,"runtime":{"metadata":"all","preserveColorProfile":false,"preserveOrientation":false}'

# ---- the runs ----
run_all() {  # binary, label
  local out=$work/out-$2
  rm -rf "$out"
  mkdir -p "$out/data/pl.halvertin.velmora"
  for p in "$pipes"/*.json; do
    local name
    name=$(basename "$p" .json)
    [[ -z "${ONLY:-}" || "$name" =~ $ONLY ]] || continue
    mkdir -p "$out/$name"
    sed "s|\"OUT\"|\"$out/$name\"|" "$p" >"$out/$name.json"
    APPDATA=$out/data "$1" --cli --pipeline "$out/$name.json" --input "$in" \
      ${EXTRA_INPUTS:+--input "$EXTRA_INPUTS"} >"$out/$name.events" \
      2>"$out/$name.stderr" || true
    if ! grep -q '"type":"result"' "$out/$name.events"; then
      echo "$name: no file was processed ($2: $(head -c 300 "$out/$name.stderr"))" >&2
      exit 2
    fi
    # Each input's result: the output names, or the error text.
    python3 - "$out/$name.events" "$in" "$out/$name" >"$out/$name.results" <<'EOF'
import json, os, sys
events, inputs, outdir = sys.argv[1:]
rows = []
for line in open(events, encoding="utf-8", errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("type") != "result":
        continue
    entry = event["entry"]
    source = os.path.relpath(entry["path"], inputs)
    if entry.get("error"):
        rows.append(f"{source}: error: {entry['error'].replace(outdir, 'OUT')}")
    else:
        rows.append(f"{source}: " + " ".join(os.path.relpath(o, outdir) for o in entry["outputs"]))
print("\n".join(sorted(rows)))
EOF
  done
}
echo "old: $old"
echo "new: $new"
run_all "$old" old
run_all "$new" new

# ---- the comparison ----
same=0
differ=0
compared=0
report=$work/report.txt
: >"$report"
for p in "$pipes"/*.json; do
  name=$(basename "$p" .json)
  [[ -z "${ONLY:-}" || "$name" =~ $ONLY ]] || continue
  compared=$((compared + 1))
  a=$work/out-old/$name
  b=$work/out-new/$name
  if ! cmp -s "$a.results" "$b.results"; then
    echo "$name: results differ:" >>"$report"
    diff "$a.results" "$b.results" | sed -n 's/^[<>] /  &/p' >>"$report" || true
  fi
  while IFS= read -r file; do
    if [ ! -f "$a/$file" ] || [ ! -f "$b/$file" ]; then
      echo "$name/$file: only in $([ -f "$a/$file" ] && echo old || echo new)" >>"$report"
      differ=$((differ + 1))
    elif cmp -s "$a/$file" "$b/$file"; then
      same=$((same + 1))
    else
      echo "$name/$file: bytes differ ($(stat -c %s "$a/$file") → $(stat -c %s "$b/$file"))" >>"$report"
      differ=$((differ + 1))
    fi
  done < <( (cd "$a" && find . -type f -printf '%P\n'; cd "$b" && find . -type f -printf '%P\n') | sort -u)
done
inputs=$(find "$in" -maxdepth 1 -type f ! -name '.*' | wc -l)
cat "$report"
echo "$inputs inputs, $compared pipelines: $same outputs the same, $differ differ"
echo "outputs in $work/out-old and $work/out-new; this list in $report"
[ "$differ" -eq 0 ] && cmp -s <(cat "$work"/out-old/*.results) <(cat "$work"/out-new/*.results)
