# Sourced by the engine benchmarks: median wall time and median peak memory of RUNS runs of a
# command, with $corpus as their scratch folder.

# Median wall time in seconds of $runs runs of a command (after one warm-up run, which must succeed).
median() {
  if ! "$@" >/dev/null 2>"$corpus/last-error"; then
    echo "failed: $* ($(head -c 300 "$corpus/last-error"))" >&2
    exit 1
  fi
  local times=()
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(awk -v a="$t1" -v b="$t0" 'BEGIN { print a - b }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}

# Median peak resident set in MiB of $runs runs of a command.
peak() {
  local sizes=()
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -o "$corpus/peak" -f %M "$@" >/dev/null 2>&1
    sizes+=("$(tail -1 "$corpus/peak")")
  done
  printf '%s\n' "${sizes[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.0f", a[int((NR+1)/2)] / 1024}'
}
