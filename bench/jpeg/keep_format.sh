#!/usr/bin/env bash
# keep_format.sh [OLD_VELMORA] [NEW_VELMORA]: the distinct wallpaper JPEGs of Debian's
# plasma-workspace-wallpapers (not their screenshots) through the command-line mode with "keep format" (quality 90, no
# resize), each output against its source: bytes, the ratio, the chroma sampling libjpeg reads in
# it, and the total over the set. With two programs both run side by side.
# Defaults: NEW_VELMORA build/velmora; no OLD.
set -euo pipefail
cd "$(dirname "$0")/../.."

need=()
dpkg-query -W -f='${Status}' plasma-workspace-wallpapers 2>/dev/null | grep -q 'install ok installed' ||
  need+=(plasma-workspace-wallpapers)
command -v djpeg >/dev/null || need+=(libjpeg-turbo-progs)
if ((${#need[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${need[@]}" \
    </dev/null >/dev/null
fi

programs=()
if (($# == 0)); then
  programs=("$(realpath build/velmora)")
else
  for p in "$@"; do programs+=("$(realpath "$p")"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/in"
# One copy of each distinct picture (the package ships some in several sizes and links).
dpkg -L plasma-workspace-wallpapers | grep -E '\.jpe?g$' | grep -v screenshot | sort | while IFS= read -r path; do
  [ -L "$path" ] && continue
  sum=$(sha256sum "$path" | cut -c1-16)
  [ -e "$scratch/in/$sum.jpg" ] && continue
  theme=$(echo "$path" | cut -d/ -f5)
  cp "$path" "$scratch/in/$sum.jpg"
  echo "$sum $theme-$(basename "$path")" >>"$scratch/names"
done

for i in "${!programs[@]}"; do
  out=$scratch/out$i
  mkdir -p "$out" "$scratch/data$i/pl.halvertin.velmora"
  printf '{"convert":false,"format":"jpeg","quality":90,"resize":false,"crop":false,"maxWidth":8000,"maxHeight":8000,"output":"%s","workers":4}\n' \
    "$out" >"$scratch/pipeline$i.json"
  APPDATA=$scratch/data$i "${programs[$i]}" --cli --pipeline "$scratch/pipeline$i.json" --input "$scratch/in" \
    >/dev/null 2>"$scratch/stderr$i" || { cat "$scratch/stderr$i" >&2; exit 1; }
done

# The sampling of a JPEG: each component's factors from its frame header.
sampling() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 2
while at < len(data):
    marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
    if marker in (0xC0, 0xC1, 0xC2):
        n = data[at + 9]
        print(",".join(f"{data[at + 11 + 3 * i] >> 4}x{data[at + 11 + 3 * i] & 15}" for i in range(n)))
        break
    at += 2 + length
EOF
}

printf '%-44s %10s %-15s' picture source sampling
for i in "${!programs[@]}"; do printf ' %10s %6s %-15s' "out$i" ratio sampling; done
echo
declare -A totals
source_total=0
while read -r sum name; do
  src=$(stat -L -c %s "$scratch/in/$sum.jpg")
  source_total=$((source_total + src))
  printf '%-44s %10d %-15s' "${name:0:44}" "$src" "$(sampling "$scratch/in/$sum.jpg")"
  for i in "${!programs[@]}"; do
    file=$(ls "$scratch/out$i/$sum"* 2>/dev/null | head -1)
    if [ -z "$file" ]; then
      printf ' %10s %6s %-15s' - - -
      continue
    fi
    size=$(stat -c %s "$file")
    totals[$i]=$((${totals[$i]:-0} + size))
    printf ' %10d %6.3f %-15s' "$size" "$(awk -v a="$size" -v b="$src" 'BEGIN { print a / b }')" \
      "$(sampling "$file")"
  done
  echo
done <"$scratch/names"
printf '%-44s %10d %-15s' "all $(wc -l <"$scratch/names")" "$source_total" ""
for i in "${!programs[@]}"; do
  printf ' %10d %6.3f %-15s' "${totals[$i]}" "$(awk -v a="${totals[$i]}" -v b="$source_total" 'BEGIN { print a / b }')" ""
done
echo
