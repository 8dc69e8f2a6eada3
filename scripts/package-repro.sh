#!/usr/bin/env bash
# The packages are reproducible: scripts/package.sh run in two folders, one after the other, gives
# byte-identical .debs. The first folder may hold an earlier build (CI passes the one
# scripts/ordinary-user.sh made, so its binaries date from another time); the second is made afresh,
# under a name of another length, so a build path or a build time anywhere in the packages shows.
#
# The second build configures, generates, links and packs everything again; its compiler results
# come from ccache when the first build left them there (package.sh sets CCACHE_BASEDIR, and maps
# each build folder to one name in the compiler's output, so the two folders' compiles hash alike).
# A second full compile costs CI more than it has room for; package.sh checks separately that no
# build path is in the packages. ORVEX_REPRO_FULL=1 compiles the second build without ccache.
# Build settings come from the environment, as for package.sh.
# Usage: scripts/package-repro.sh [FIRST_BUILD [SECOND_BUILD]]
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-build/package-repro-a}
second=${2:-build/package-repro-second}
if [ "$(realpath -m "$first")" = "$(realpath -m "$second")" ]; then
  echo "package-repro: the two builds need two folders" >&2
  exit 2
fi

# Both builds date the packages alike even when a commit lands between them.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
# What the sources were at each build's start: packages of two different sources may differ.
sources() {
  [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ] || return 0  # not a checkout of its own
  git rev-parse HEAD
  git status --porcelain=v1 -uall | LC_ALL=C sort | sha1sum
  git diff HEAD | sha1sum
}

run() {  # build folder; prints the three packages' paths
  local made
  made=$(ORVEX_PACKAGE_BUILD=$1 bash scripts/package.sh | tail -n3) || return 1
  printf '%s\n' "$made"
}

echo "package-repro: first build in $first" >&2
before=$(sources)
mapfile -t a < <(run "$first")
rm -rf "$second" "$second.configure.log"
echo "package-repro: second build in $second" >&2
if [ "${ORVEX_REPRO_FULL:-0}" = 1 ]; then
  mapfile -t b < <(CCACHE_DISABLE=1 run "$second")
else
  mapfile -t b < <(run "$second")
fi
if [ ${#a[@]} -ne 3 ] || [ ${#b[@]} -ne 3 ]; then
  echo "package-repro: a package build failed (first: ${a[*]:-none}; second: ${b[*]:-none})" >&2
  exit 1
fi

# Where two packages differ: diffoscope says it best; without it, the archives' members, the
# files' sums and the control data are compared.
explain() {  # deb deb
  if command -v diffoscope >/dev/null 2>&1; then
    diffoscope --text - "$1" "$2" >&2 || true
    return
  fi
  local x y
  x=$(mktemp -d)
  y=$(mktemp -d)
  ar tv "$1" >"$x/members"
  ar tv "$2" >"$y/members"
  dpkg-deb -c "$1" >"$x/contents"
  dpkg-deb -c "$2" >"$y/contents"
  dpkg-deb -e "$1" "$x/control"
  dpkg-deb -e "$2" "$y/control"
  diff -r "$x" "$y" >&2 || true
  rm -rf "$x" "$y"
}

status=0
for i in 0 1 2; do
  if cmp "${a[$i]}" "${b[$i]}" >&2; then
    echo "package-repro: $(basename "${a[$i]}"): the same bytes in both builds" >&2
  else
    echo "package-repro: FAIL: ${a[$i]} and ${b[$i]} differ" >&2
    explain "${a[$i]}" "${b[$i]}"
    status=1
  fi
done
if [ $status -ne 0 ] && [ "$(sources)" != "$before" ]; then
  echo "package-repro: the sources changed while the builds ran, which may explain the difference" >&2
fi
if [ $status -eq 0 ]; then
  rm -rf "$second" "$second.configure.log"
  echo "package-repro: the packages of $first and $second are byte-identical"
fi
exit $status
