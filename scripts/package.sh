#!/usr/bin/env bash
# Builds the installer's Debian package and checks it:
#   - a Release build with the default configuration in build/package (ORVEX_PACKAGE_BUILD),
#   - CPack's DEB generator, with dpkg-shlibdeps for the library dependencies,
#   - lintian (no error), appstreamcli validate on the AppStream metadata and desktop-file-validate
#     on the desktop entry, both as the package installs them.
# Build settings are taken from the environment when set: ORVEX_CONFIG, ORVEX_CA_BUNDLE,
# ORVEX_REPORT_URL, ORVEX_REPORT_APP_KEY, ORVEX_REPORT_SECRET, and any further CMake arguments in
# ORVEX_PACKAGE_CMAKE_ARGS. Prints the package's path on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2

build=${ORVEX_PACKAGE_BUILD:-build/package}
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF
  # cpack would otherwise build every target of the tree first; the package needs only its own.
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
for setting in ORVEX_CONFIG ORVEX_CA_BUNDLE ORVEX_REPORT_URL ORVEX_REPORT_APP_KEY ORVEX_REPORT_SECRET; do
  if [ -n "${!setting:-}" ]; then
    args+=("-D$setting=${!setting}")
  fi
done
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2206  # extra arguments are split on blanks on purpose
args+=(${ORVEX_PACKAGE_CMAKE_ARGS:-})

mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -Wno-dev "${args[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
ninja -C "$build" orvex nn-down nn_down orvex_package_docs >&2
rm -f "$build"/orvex_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(realpath "$(ls "$build"/orvex_*.deb)")
dpkg-deb --info "$deb" >&2

# The checks look at the files as the package installs them.
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
dpkg-deb -x "$deb" "$files"
status=0
lintian --fail-on error "$deb" >&2 || status=1
appstreamcli validate --no-net "$files"/usr/share/metainfo/*.metainfo.xml >&2 || status=1
for entry in "$files"/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry" >&2 || status=1
done
if [ $status -ne 0 ]; then
  echo "package: $deb did not pass its checks" >&2
  exit 1
fi
echo "$deb"
