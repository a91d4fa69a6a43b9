#!/bin/bash
# Runs two builds of storage_bench in turn, each on its own copy of the benchmark databases
# (a build of another layout migrates its copy on first opening), and prints the median real
# time of every case per round side by side, then the load average.
#
#   bench/storage/compare.sh OLD_BENCH OLD_DB NEW_BENCH NEW_DB [FILTER] [REPETITIONS] [ROUNDS]
#
# OLD_DB and NEW_DB are VELMORA_BENCH_DB paths (the 1,000,000-job file is the same name with
# "-1m"); FILTER defaults to the "after" cases, REPETITIONS to 5 and ROUNDS to 3.
set -euo pipefail
if [ $# -lt 4 ]; then
  sed -n '2,9p' "$0"
  exit 2
fi
old_bench=$1 old_db=$2 new_bench=$3 new_db=$4
filter=${5:-/after/} repetitions=${6:-5} rounds=${7:-3}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for round in $(seq 1 "$rounds"); do
  for side in old new; do
    if [ "$side" = old ]; then bench=$old_bench db=$old_db; else bench=$new_bench db=$new_db; fi
    VELMORA_BENCH_DB=$db "$bench" --benchmark_filter="$filter" --benchmark_repetitions="$repetitions" \
      --benchmark_report_aggregates_only=true 2>/dev/null |
      awk -v side="$side" '$1 ~ /_median$/ { sub(/_median$/, "", $1); print side, $1, $2 }' >>"$results"
  done
done
printf "%-40s %s\n" "median ms per round" "old | new"
awk '{ times[$2 " " $1] = times[$2 " " $1] sprintf(" %7.1f", $3); names[$2] = 1 }
     END { for (n in names) printf "%-40s %s |%s\n", n, times[n " old"], times[n " new"] }' "$results" | sort
uptime
