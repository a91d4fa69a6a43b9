#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address sanitizer) in build-fuzz/ and runs each for
# FUZZ_SECONDS (default 20). Skips quietly when clang is not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
clangxx=$(command -v clang++-16 || true)
clangc=$(command -v clang-16 || true)
if [ -z "$clangxx" ] || [ -z "$clangc" ]; then
  echo "fuzz: clang-16 not found, skipping"
  exit 0
fi
seconds=${FUZZ_SECONDS:-20}
build_dir=build-fuzz
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clangc" -DCMAKE_CXX_COMPILER="$clangxx" \
  -DCMAKE_C_FLAGS="-fsanitize=address,fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=address,fuzzer-no-link" \
  -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_WINDOW=OFF >/dev/null
targets=$(awk '{print $1}' "$build_dir/fuzzers.txt")
[ -n "$targets" ] || { echo "fuzz: no targets"; exit 0; }
# shellcheck disable=SC2086
cmake --build "$build_dir" -j"$(nproc)" --target $targets
status=0
while read -r name seeds; do
  [ -n "$name" ] || continue
  corpus=$(mktemp -d)
  args=("$corpus")
  [ -n "${seeds:-}" ] && [ -d "$seeds" ] && args+=("$seeds")
  echo "fuzz: $name for ${seconds}s"
  if ! "$build_dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=0 "${args[@]}" >"$build_dir/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "$build_dir/$name.log"; status=1
  fi
  rm -rf "$corpus"
done <"$build_dir/fuzzers.txt"
exit $status
