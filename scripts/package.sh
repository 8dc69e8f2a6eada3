#!/usr/bin/env bash
# Builds the Debian packages and checks them:
#   - a Release build with the default configuration in build/package (ORVEX_PACKAGE_BUILD), with
#     Debian's hardening build flags,
#   - CPack's DEB generator, one package per component (packaging/CMakeLists.txt): orvex,
#     libnn-down0 and libnn-down-dev, with dpkg-shlibdeps for the library dependencies,
#   - a finishing step CPack cannot do: the Multi-Arch field of the library packages, no
#     maintainer scripts of CPack's (ldconfig runs through the library package's trigger), and
#     binaries stripped of the compiler's notes as Debian strips them,
#   - lintian with every tag shown (pedantic and informational ones too): any tag that is not in
#     packaging/lintian-allowed, where each has its reason, fails the packages (so do lintian's
#     own errors, such as a package it cannot read),
#   - appstreamcli validate on the AppStream metadata and desktop-file-validate on the desktop
#     entry, both as the package installs them, and that each package holds its own files only.
# Build settings are taken from the environment when set: ORVEX_CONFIG, ORVEX_CA_BUNDLE,
# ORVEX_REPORT_URL, ORVEX_REPORT_APP_KEY, ORVEX_REPORT_SECRET, and any further CMake arguments in
# ORVEX_PACKAGE_CMAKE_ARGS. Prints the packages' paths on its last three lines: orvex, libnn-down0,
# libnn-down-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2

build=${ORVEX_PACKAGE_BUILD:-build/package}
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF
  # cpack would otherwise build every target of the tree first; the packages need only their own.
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
for setting in ORVEX_CONFIG ORVEX_CA_BUNDLE ORVEX_REPORT_URL ORVEX_REPORT_APP_KEY ORVEX_REPORT_SECRET; do
  if [ -n "${!setting:-}" ]; then
    args+=("-D$setting=${!setting}")
  fi
done
# Debian's build flags with every hardening feature (fortified functions, stack protector,
# read-only relocations bound at start), as Debian's own packages get them. -g is left out: the
# packages are stripped and no debug-symbol package is made.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
without_g() { sed -E 's/(^| )-g( |$)/ /g'; }
args+=("-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS | without_g)"
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | without_g)"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# shellcheck disable=SC2206  # extra arguments are split on blanks on purpose
args+=(${ORVEX_PACKAGE_CMAKE_ARGS:-})

mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -Wno-dev "${args[@]}" >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
ninja -C "$build" orvex nn-down orvex-headless nn_down orvex_package_docs >&2
rm -f "$build"/orvex_*.deb "$build"/libnn-down0_*.deb "$build"/libnn-down-dev_*.deb
(cd "$build" && cpack -G DEB >&2)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packages=(orvex libnn-down0 libnn-down-dev)
debs=()
for p in "${packages[@]}"; do
  found=("$build"/"$p"_*.deb)
  if [ ${#found[@]} -ne 1 ] || [ ! -f "${found[0]}" ]; then
    echo "package: cpack made no single $p package in $build" >&2
    exit 1
  fi
  debs+=("$(realpath "${found[0]}")")
done

# The finishing step, on the package's tree as dpkg-deb unpacks it; the rebuilt package keeps every
# file's mode, and root owns every file as CPack had it.
for i in "${!packages[@]}"; do
  p=${packages[$i]}
  deb=${debs[$i]}
  tree=$work/tree-$p
  dpkg-deb -R "$deb" "$tree"
  control=$tree/DEBIAN/control
  case $p in
    libnn-down0 | libnn-down-dev)
      # Both install only into the architecture's own library folder, or files that are the same on
      # every architecture, so the packages of two architectures can be installed together.
      sed -i '/^Architecture:/a Multi-Arch: same' "$control"
      ;;
  esac
  # CPack writes postinst and postrm scripts that call ldconfig for a package with a shared
  # library; the trigger in libnn-down0's control files does that job.
  for script in postinst postrm; do
    if [ -f "$tree/DEBIAN/$script" ]; then
      if grep -vE '^(#.*|\s*|set -e|\s*ldconfig|if \[ "\$1" = "(configure|remove)" \]; then|fi)$' "$tree/DEBIAN/$script" | grep . >/dev/null; then
        echo "package: $p's $script does more than call ldconfig:" >&2
        cat "$tree/DEBIAN/$script" >&2
        exit 1
      fi
      rm "$tree/DEBIAN/$script"
    fi
  done
  # CPack's strip leaves the compiler's .comment and .note sections; Debian strips them as well
  # (shared libraries down to their dynamic symbols), which changes the files' sums.
  while IFS= read -r -d '' file; do
    case $(file -b "$file") in
      ELF*shared\ object*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file" ;;
      ELF*executable*) strip --remove-section=.comment --remove-section=.note "$file" ;;
    esac
  done < <(find "$tree" -path "$tree/DEBIAN" -prune -o -type f -print0)
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0r md5sum) \
    >"$tree/DEBIAN/md5sums"
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb" >/dev/null
  dpkg-deb --info "$deb" >&2
done

# The checks look at the files as the packages install them.
files=$work/files
mkdir -p "$files"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$files"
done
status=0

# Every tag lintian shows fails the packages unless packaging/lintian-allowed lists it: a line
# "PACKAGE: TAG [DETAILS] # REASON" lets each lintian line that begins with "PACKAGE: TAG [DETAILS]"
# stand. An entry without its reason is refused.
if grep -vE '^\s*(#|$)' packaging/lintian-allowed | grep -vE '^[^#]*[^ #] # .*[^ ]' >&2; then
  echo "package: the entries above in packaging/lintian-allowed lack their reason" >&2
  status=1
fi
lintian --display-info --pedantic --fail-on error "${debs[@]}" >"$work/lintian.log" 2>&1 || status=1
cat "$work/lintian.log" >&2
unlisted=$(grep -E '^[A-Z]: ' "$work/lintian.log" | awk '
  FNR == NR {
    if ($0 ~ /^[ \t]*(#|$)/) next
    sub(/ # .*$/, "")
    allowed[++n] = $0
    next
  }
  {
    line = substr($0, 4)
    for (i = 1; i <= n; ++i) {
      if (index(line, allowed[i]) == 1) next
    }
    print
  }' packaging/lintian-allowed - || true)
if [ -n "$unlisted" ]; then
  echo "package: lintian tags that packaging/lintian-allowed does not list:" >&2
  echo "$unlisted" >&2
  status=1
fi

appstreamcli validate --no-net "$files"/usr/share/metainfo/*.metainfo.xml >&2 || status=1
for entry in "$files"/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry" >&2 || status=1
done

# What lintian cannot know: each package holds what its part of the split says, and nothing else.
expect_only() {  # package, regex of its paths
  local stray
  stray=$(dpkg-deb --fsys-tarfile "$1" | tar -t | sed 's|^\./|/|' | grep -vE "^/?$|$2" || true)
  if [ -n "$stray" ]; then
    echo "package: $(basename "$1") holds files that belong elsewhere:" >&2
    echo "$stray" >&2
    status=1
  fi
}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
doc='^/usr/(share/?|share/doc/?|share/doc/[^/]+/?|share/doc/[^/]+/(copyright|changelog\.gz))$'
libdir="^/usr/?$|^/usr/lib/?$|^/usr/lib/$multiarch/?$"
expect_only "${debs[1]}" "$doc|$libdir|^/usr/lib/$multiarch/libnn_down\.so\.0(\.[0-9.]+)?$"
expect_only "${debs[2]}" "$doc|$libdir|^/usr/include/?$|^/usr/include/nn_down\.h$|^/usr/lib/$multiarch/libnn_down\.so$|^/usr/lib/$multiarch/pkgconfig/?$|^/usr/lib/$multiarch/pkgconfig/nn_down\.pc$"
expect_only "${debs[0]}" '^/usr/?$|^/usr/(bin/?|bin/(orvex|nn-down|orvex-headless)|share/?|share/.*)$'
if ! dpkg-deb -f "${debs[0]}" Depends | grep -E '(^|, )libnn-down0 \(>= ' >/dev/null; then
  echo "package: orvex's Depends lacks libnn-down0, which nn-down needs" >&2
  status=1
fi
for i in 1 2; do
  if [ "$(dpkg-deb -f "${debs[$i]}" Multi-Arch)" != same ]; then
    echo "package: ${packages[$i]} is not Multi-Arch: same" >&2
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "package: ${debs[*]} did not pass their checks" >&2
  exit 1
fi
printf '%s\n' "${debs[@]}"
