#!/usr/bin/env bash
# Checks the formatting, builds everything and runs every test: the C++ suites (CTest), the page's
# tests (also with Debian 12's own Node.js) and the fuzzers. Every suite runs, whatever an earlier
# one gave; the failed ones are named at the end, and the exit code is then 1. Only a build that
# fails ends it at once.
#
#   scripts/test.sh --sanitize[=address,undefined|thread]
# builds with those sanitizers (address,undefined when none is named) in a build folder of their
# own (build-asan/ or build-tsan/) and runs only the C++ suites there.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
for arg in "$@"; do
  case "$arg" in
    --sanitize) sanitize=address,undefined ;;
    --sanitize=*) sanitize=${arg#--sanitize=} ;;
    *) echo "usage: $0 [--sanitize[=address,undefined|thread]]" >&2; exit 2 ;;
  esac
done

# The suites that failed, by name; each is run whatever the ones before it gave.
failed=()
suite() {
  local name=$1
  shift
  echo "== $name"
  if ! "$@"; then
    echo "== $name: FAILED" >&2
    failed+=("$name")
  fi
}
# CTest over the build in $1 (the rest are its arguments), then each skipped test with its reason:
# CTest's summary names them only, its JUnit report holds what each said.
run_ctest() {
  local dir=$1 junit status=0
  shift
  junit=$(cd "$dir" && pwd)/ctest-junit.xml
  rm -f "$junit"
  ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" "$@" || status=$?
  [ ! -f "$junit" ] || ./scripts/skipped-tests.py "$junit" || true
  return "$status"
}
# The names of the failed suites and exit code 1, or exit code 0 and "$1".
finish() {
  if ((${#failed[@]})); then
    echo "failed: ${failed[*]}" >&2
    exit 1
  fi
  echo "$1"
}

# Every C and C++ source of the project, outside the build folders and the page's packages.
sources() {
  find . \( -path './build*' -o -path ./ui/node_modules -o -path ./.git \) -prune -o -type f \
    \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print0
}
check_format() {
  sources | xargs -0 clang-format --dry-run -Werror || {
    echo "format: run clang-format -i on the files above" >&2
    return 1
  }
}
suite format check_format

if [ -n "$sanitize" ]; then
  case "$sanitize" in
    address,undefined) build_dir=build-asan ;;
    thread) build_dir=build-tsan ;;
    *) echo "--sanitize takes address,undefined or thread, not '$sanitize'" >&2; exit 2 ;;
  esac
  BUILD_DIR=$build_dir ./scripts/build.sh -DVELMORA_SANITIZE="$sanitize" -DVELMORA_AUTOMATION=ON
  # The suppression files say, for each entry, why it is not a fault of ours.
  # An allocation past a test's memory limit fails as it would without the sanitizer, and the
  # code under test reports it, instead of the sanitizer ending the process.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}suppressions=$PWD/scripts/lsan-suppressions.txt
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:suppressions=$PWD/scripts/ubsan-suppressions.txt
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  suite ctest run_ctest "$build_dir" -j"$(nproc)"
  finish "all C++ tests passed under $sanitize"
  exit 0
fi

# The window's end-to-end tests drive it with WebDriver, which only this build tree allows.
./scripts/build.sh -DVELMORA_AUTOMATION=ON
# Each folder includes only its own headers and those of the libraries it declares.
suite includes ./scripts/check-includes.py
suite ctest run_ctest "${BUILD_DIR:-build}" -j"$(nproc)"
if [ -f ui/package.json ]; then
  suite page bash -c 'cd ui && npm test'
  # The page also installs, builds and passes its unit tests with Debian 12's own Node.js and npm.
  suite debian-node ./scripts/test-debian-node.sh
fi
suite fuzz ./scripts/fuzz.sh
finish "all tests passed"
