#!/usr/bin/env bash
# Installs, lints, unit-tests and builds the page with Debian 12's own Node.js and npm, the ones
# install-deps.sh falls back to on a stock Debian 12, whatever Node.js the machine has.
#
# The nodejs and npm packages, and those apt would install with them here, are fetched with
# apt-get download and unpacked once into <build>/debian-node/root; a private mount namespace lays
# that tree over /usr, so that the machine itself is left as it is (Debian's node reads parts of
# itself from fixed paths under /usr/share/nodejs). npm ci, the lint, the unit tests, the build and
# one end-to-end check in Chromium then run on a copy of ui/, and the page built must equal, byte
# for byte, the page the machine's own Node.js builds from the same packages.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir=$repo/$build_dir
cache=$build_dir/debian-node
mkdir -p "$cache"

fail() {
  echo "debian-node: $*" >&2
  exit 1
}

# Debian 12's nodejs is the 18.x one from Debian's own archive.
debian_nodejs() {
  apt-cache madison nodejs 2>/dev/null | awk -F'|' '$2 ~ /^ *18\./ && $3 ~ /debian/ { gsub(/ /, "", $2); print $2; exit }'
}
version=$(debian_nodejs)
if [ -z "$version" ] && [ "$(id -u)" -eq 0 ]; then
  apt-get update -q >/dev/null
  version=$(debian_nodejs)
fi
[ -n "$version" ] || fail "apt knows no Debian 12 nodejs 18.x package"

# What `apt-get install --no-install-recommends nodejs npm` would add on this machine, as name=version.
apt-get install -s --no-install-recommends "nodejs=$version" npm 2>/dev/null |
  sed -nE 's/^Inst ([^ ]+) (\[[^]]*\] )?\(([^ ]+) .*/\1=\3/p' | sort >"$cache/packages.new"

run_debian() { "$@"; }
if [ -s "$cache/packages.new" ]; then
  if ! cmp -s "$cache/packages.new" "$cache/packages.txt" || [ ! -x "$cache/root/usr/bin/node" ]; then
    echo "debian-node: fetching $(wc -l <"$cache/packages.new") packages (nodejs $version, npm and theirs)"
    rm -rf "$cache/debs" "$cache/root" "$cache/root.new"
    mkdir -p "$cache/debs" "$cache/root.new"
    sandbox=()
    [ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
    # shellcheck disable=SC2046
    (cd "$cache/debs" && apt-get -q "${sandbox[@]}" download $(cat "$cache/packages.new") >/dev/null)
    find "$cache/debs" -name '*.deb' -print0 |
      xargs -0 -P"$(nproc)" -n16 sh -c 'for f; do dpkg-deb -x "$f" "$0" || exit 1; done' "$cache/root.new"
    mv "$cache/root.new" "$cache/root"
    mv "$cache/packages.new" "$cache/packages.txt"
  fi
  rm -f "$cache/packages.new"
  # Root mounts in a namespace of its own; anyone else in a user namespace mapped to root.
  unshare_args=(--mount --propagation private)
  [ "$(id -u)" -eq 0 ] || unshare_args=(--user --map-root-user "${unshare_args[@]}")
  run_debian() {
    unshare "${unshare_args[@]}" sh -c \
      'mount -t overlay debian-node -o "lowerdir=$0/usr:/usr" /usr || exit 97; exec "$@"' "$cache/root" "$@"
  }
else
  # Debian's own nodejs and npm are what this machine has.
  rm -f "$cache/packages.new"
fi

echo "debian-node: copying ui/"
rm -rf "$cache/ui" "$cache/page" "$cache/page-machine"
mkdir -p "$cache/ui"
tar -C ui --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$cache/ui" -xf -

cat >"$cache/steps.sh" <<'EOF'
set -eu
cd "$1"
node_version=$(node --version)
npm_version=$(npm --version)
echo "debian-node: node $node_version, npm $npm_version ($(command -v node))"
case "$node_version" in v18.*) ;; *) echo "debian-node: expected Debian 12's Node.js 18" >&2; exit 1 ;; esac
case "$npm_version" in 9.*) ;; *) echo "debian-node: expected Debian 12's npm 9" >&2; exit 1 ;; esac
npm ci --no-audit --no-fund >npm-ci.log 2>&1 || { cat npm-ci.log; exit 1; }
tail -n 1 npm-ci.log
# A package that declares it needs a newer Node.js is a fault, even where it happens to run.
if grep -q EBADENGINE npm-ci.log; then grep -A3 EBADENGINE npm-ci.log >&2; exit 1; fi
npm run --silent lint
npx vitest run --reporter=dot
npm run --silent build -- --outDir "$2" --logLevel warn
VELMORA_PAGE_DIST=$2 VELMORA_E2E_FILTER='^a browser run of one 1200 × 900 PNG with \{"width":480,"height":480\}' node e2e/run.mjs
EOF
run_debian sh "$cache/steps.sh" "$cache/ui" "$cache/page" || {
  rc=$?
  [ "$rc" -ne 97 ] || fail "cannot lay Debian's packages over /usr (mount namespaces and overlayfs are needed)"
  fail "the page's install, lint, unit tests or build failed with Debian 12's Node.js"
}

# The same packages built by the machine's own Node.js give the same page.
(cd "$cache/ui" && npx --no-install vite build --outDir "$cache/page-machine" --logLevel warn)
diff -r "$cache/page-machine" "$cache/page" >/dev/null ||
  fail "the page built with Debian's Node.js differs from the machine's ($cache/page, $cache/page-machine)"
echo "debian-node: npm ci, lint, unit tests, build and the browser run passed with Debian 12's Node.js"
