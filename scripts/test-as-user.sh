#!/usr/bin/env bash
# Runs the C++ suites (CTest) of a finished build once more as a normal user, for what passes only
# as root. Run as root, after scripts/test.sh: it creates the user (velmora-test, or $TEST_USER)
# when missing, gives it a copy of the tree (build/ included) and, in a mount namespace of its own,
# shows that copy at the tree's own path, where the build's absolute paths lead; folders above it
# that the user may not enter are replaced there by empty ones it may. Arguments go to CTest
# (e.g. -R shell to run only the window's suites); TEST_JOBS tests run at once (default: the cores).
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
build_dir=${BUILD_DIR:-build}
user=${TEST_USER:-velmora-test}
if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user: runs as root (it creates the user and its view of the tree)" >&2
  exit 2
fi
[ -f "$build_dir/CTestTestfile.cmake" ] || { echo "test-as-user: no build in $build_dir" >&2; exit 2; }
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)

copy=$(mktemp -d /var/tmp/velmora-as-user.XXXXXX)
trap 'rm -rf "$copy"' EXIT
cp -a --reflink=auto "$tree/." "$copy/"
chown -R "$user:" "$copy"
chmod 755 "$copy"

rm -f "$copy/ctest-junit.xml"
status=0
unshare --mount --propagation private bash -euo pipefail -c '
  tree=$1 copy=$2 user=$3 home=$4 build_dir=$5
  # The highest folder above the tree that the user cannot enter gets an empty one in its place.
  dir=$tree
  blocked=
  while [ "$dir" != / ]; do
    dir=$(dirname "$dir")
    runuser -u "$user" -- test -x "$dir" || blocked=$dir
  done
  if [ -n "$blocked" ]; then
    mount -t tmpfs -o mode=755 velmora-as-user "$blocked"
    mkdir -p "$tree"
  fi
  mount --bind "$copy" "$tree"
  cd "$tree"
  exec runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" PATH="$PATH" \
    LANG="${LANG:-C.UTF-8}" ctest --test-dir "$build_dir" --output-on-failure -j"${TEST_JOBS:-$(nproc)}" \
    --output-junit "$tree/ctest-junit.xml" "${@:6}"
' bash "$tree" "$copy" "$user" "$home" "$build_dir" "$@" || status=$?
# Each skipped test with its reason: CTest's summary names them only.
[ ! -f "$copy/ctest-junit.xml" ] || ./scripts/skipped-tests.py "$copy/ctest-junit.xml" || true
exit "$status"
