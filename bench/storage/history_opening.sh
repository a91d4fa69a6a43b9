#!/usr/bin/env bash
# What the start of a job costs the command-line mode's host on a large history: one small photo
# on a history of 100,000 jobs × 10 files (every 50th job interrupted, every 10th an error one),
# made once by SQL into the schema the first PROGRAM lays down, at $VELMORA_BENCH_OPENING (default
# /tmp/velmora-opening-bench). Each round runs each program in turn on the history as a clean end
# leaves it, then as a kill leaves it (the last job's rows still in its log), and prints for each
# host_cpu's line (the host's CPU time) and, from a second run under strace, the bytes the host
# process itself (not its worker) read from the history and its side files.
#
#   bench/storage/history_opening.sh HOST_CPU PROGRAM [OTHER_PROGRAM]
#
# HOST_CPU is bench/storage/host_cpu built; ROUNDS (default 3) rounds.
set -euo pipefail
if (($# < 2)); then
  sed -n '2,11p' "$0" >&2
  exit 2
fi
host_cpu=$(realpath "$1")
shift
rounds=${ROUNDS:-3}
root=${VELMORA_BENCH_OPENING:-/tmp/velmora-opening-bench}
data=$root/home/.local/share/pl.halvertin.velmora
history=$data/vantaloop.sqlite3
mkdir -p "$root/in" "$data"
[ -f "$root/in/0.jpg" ] || convert -size 32x24 gradient:red-blue "$root/in/0.jpg"
printf '{"format":"jpeg","quality":70,"maxWidth":1920,"maxHeight":1920,"resize":false,"crop":false,"workers":1,"output":"%s","filename":"{name}-out"}\n' \
  "$root/out" >"$root/p.json"

# PROGRAM's command line under `$2…` (host_cpu, strace…).
in_data() {
  local program=$1
  shift
  rm -rf "$root/out"
  env -u APPDATA HOME=$root/home XDG_DATA_HOME=$root/home/.local/share XDG_CACHE_HOME=$root/home/.cache \
    "$@" "$program" --cli --pipeline "$root/p.json" --input "$root/in"
}

run() {
  in_data "$1" "$host_cpu" | tail -1
}

# The bytes the host read from the history's files, in MB.
host_reads() {
  in_data "$1" strace -o "$root/trace" -y -e trace=read,pread64 >/dev/null
  awk '/vantaloop\.sqlite3/ && $NF ~ /^[0-9]+$/ { bytes += $NF } END { printf "%.2f MB", bytes / 1e6 }' "$root/trace"
}

if [ ! -f "$history" ]; then
  echo "== making $history"
  run "$(realpath "$1")" >/dev/null
  sqlite3 "$history" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i+1 FROM n WHERE i<100001)
INSERT INTO jobs(id,status,pipeline,title,error,finished_at)
SELECT i, CASE WHEN i%50=0 THEN 'interrupted' WHEN i%10=0 THEN 'error' ELSE 'completed' END,
  '{"format":"webp","quality":82,"maxWidth":3840,"maxHeight":2160,"resize":true,"crop":false,'
  || '"output":"/home/user/Pictures/Velmora/out-' || (i%97) || '","filename":"{name}_{operation}",'
  || '"runtime":{"collision":"suffix","copyTimestamps":true,"cpuLimit":75,"memoryMb":2048},'
  || '"presetName":"Web optimized","padding":"' || hex(randomblob(300)) || '"}',
  'Batch ' || i, CASE WHEN i%10=0 AND i%50<>0 THEN 'one file failed' ELSE '' END,
  strftime('%Y-%m-%dT%H:%M:%fZ','now')
FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<999999)
INSERT INTO files(job_id,path,original,result,status)
SELECT 2+i/10, '/home/user/Pictures/session-' || (i/10000) || '/IMG_' || i || '.jpg',
  '{"height":3000,"name":"IMG_' || i || '.jpg","path":"/home/user/Pictures/session-' || (i/10000)
  || '/IMG_' || i || '.jpg","size":' || (2400000+i) || ',"width":4000}',
  CASE WHEN i%100=7 THEN NULL ELSE '{"path":"/home/user/Pictures/session-' || (i/10000) || '/IMG_' || i
  || '.jpg","output":"/home/user/Pictures/Velmora/out/IMG_' || i || '.webp","size":' || (400000+i)
  || ',"error":null,"outputs":["/home/user/Pictures/Velmora/out/IMG_' || i || '.webp"]}' END,
  CASE WHEN i%100=7 THEN 'error' ELSE 'done' END
FROM n;
COMMIT;
PRAGMA wal_checkpoint(TRUNCATE);
SQL
  run "$(realpath "$1")" >/dev/null
  ls -l "$history"
fi

# The rows of a job that a kill left in the log, not yet in the file.
leave_log() {
  python3 - "$history" <<'PY'
import os, sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("PRAGMA wal_autocheckpoint=0")
db.execute("BEGIN")
job = db.execute("INSERT INTO jobs(status,pipeline) VALUES('running','{}')").lastrowid
for i in range(10):
    db.execute("INSERT INTO files(job_id,path,original,result,status) VALUES(?,?,'{}',NULL,'pending')",
               (job, "/killed/%d/%d.jpg" % (job, i)))
db.execute("COMMIT")
os._exit(0)
PY
}

for ((round = 1; round <= rounds; round++)); do
  for program in "$@"; do
    program=$(realpath "$program")
    echo "== round $round, $program"
    echo "clean: $(run "$program")"
    echo "clean: the host read $(host_reads "$program") of the history"
    leave_log
    echo "after a kill (log $(stat -c %s "$history-wal") bytes): $(run "$program")"
    leave_log
    echo "after a kill: the host read $(host_reads "$program") of the history"
  done
done
uptime
