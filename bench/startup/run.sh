#!/usr/bin/env bash
# Process start-up of two builds side by side: a worker up to its first read of standard input
# (`--velmora-worker </dev/null`: it reads end of input at once, answers "Brak żądania" and ends)
# and a command-line run over an empty folder. Reports, per build and command, the median and the
# lowest wall time of RUNS runs, the median peak resident set (/usr/bin/time), and the number of
# shared libraries `ldd` lists. /bin/true, timed the same way, shows the floor.
#
#   bench/startup/run.sh OLD_PROGRAM [NEW_PROGRAM]
#
# OLD_PROGRAM  the program of an earlier build, e.g. one built from another commit:
#                git worktree add /tmp/velmora-old <commit>
#                cmake -S /tmp/velmora-old -B /tmp/velmora-old/build -G Ninja -DVELMORA_TESTS=OFF
#                cmake --build /tmp/velmora-old/build --target velmora
# NEW_PROGRAM  default build/velmora
# RUNS=N       runs per command and build (default 40)
set -euo pipefail
cd "$(dirname "$0")/../.."

if (($# < 1 || $# > 2)); then
  sed -n '2,/^set /p' "$0" | sed '$d' >&2
  exit 2
fi
old=$(realpath "$1")
new=$(realpath "${2:-build/velmora}")
runs=${RUNS:-40}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/empty" "$scratch/home/.local/share"
export HOME=$scratch/home XDG_DATA_HOME=$scratch/home/.local/share XDG_CACHE_HOME=$scratch/home/.cache

# The arguments of each command after the program.
worker=(--velmora-worker)
cli=(--cli --pipeline "$PWD/examples/pipeline.json" --input "$scratch/empty")

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# "<median ms> <lowest ms> <median peak RSS in kB>" of RUNS runs of the program with the arguments.
measure() {
  local program=$1 times=() rss=() i start end
  shift
  "$program" "$@" </dev/null >/dev/null 2>&1 || true  # warm the page cache
  for ((i = 0; i < runs; i++)); do
    # The end is read before the arithmetic: a command substitution forks, and that fork is not
    # the program's start-up.
    start=$EPOCHREALTIME
    "$program" "$@" </dev/null >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    times+=("$(echo "($end - $start) * 1000" | bc -l)")
    /usr/bin/time -f %M -o "$scratch/rss" "$program" "$@" </dev/null >/dev/null 2>&1 || true
    rss+=("$(tail -1 "$scratch/rss")")
  done
  printf '%.1f %.1f %s\n' "$(printf '%s\n' "${times[@]}" | median)" \
    "$(printf '%s\n' "${times[@]}" | sort -n | head -1)" "$(printf '%s\n' "${rss[@]}" | median)"
}

printf 'old: %s (%s libraries)\nnew: %s (%s libraries)\nruns: %s\n\n' \
  "$old" "$(ldd "$old" | wc -l)" "$new" "$(ldd "$new" | wc -l)" "$runs"
printf '%-8s %-4s %12s %12s %14s\n' command build 'median ms' 'lowest ms' 'peak RSS kB'
# What starting any program costs here (fork, exec, the shell's own bookkeeping), for scale.
read -r floor_ms floor_low floor_rss < <(measure /bin/true)
printf '%-8s %-4s %12s %12s %14s\n' true - "$floor_ms" "$floor_low" "$floor_rss"
for kind in worker cli; do
  declare -n args=$kind
  read -r old_ms old_low old_rss < <(measure "$old" "${args[@]}")
  read -r new_ms new_low new_rss < <(measure "$new" "${args[@]}")
  printf '%-8s %-4s %12s %12s %14s\n' "$kind" old "$old_ms" "$old_low" "$old_rss"
  printf '%-8s %-4s %12s %12s %14s\n' "$kind" new "$new_ms" "$new_low" "$new_rss"
  printf '%-8s %-4s %12s\n' "$kind" ratio "$(printf "%.1fx" "$(echo "$old_ms / $new_ms" | bc -l)")"
done
