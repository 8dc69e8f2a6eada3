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
#     entry, both as the package installs them, and that each package holds its own files only,
#   - that the library's exports, its symbols file and its manual pages name exactly the functions
#     of nn_down.h, the icons' sizes, that orvex-headless carries no agreement page, and that no
#     path of this build is inside any installed file.
# The packages are reproducible (scripts/package-repro.sh checks it): dated by the last commit
# (SOURCE_DATE_EPOCH), built with the source and build folders mapped to fixed names, every file's
# time set to that date.
# Build settings are taken from the environment when set: ORVEX_CONFIG, ORVEX_CA_BUNDLE,
# ORVEX_REPORT_URL, ORVEX_REPORT_APP_KEY, ORVEX_REPORT_SECRET, and any further CMake arguments in
# ORVEX_PACKAGE_CMAKE_ARGS; the default configuration without any report setting is built with
# the reports switched off. Prints the packages' paths on its last three lines: orvex,
# libnn-down0, libnn-down-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >&2

build=${ORVEX_PACKAGE_BUILD:-build/package}
mkdir -p "$build"
build_abs=$(realpath "$build")
# Every date the packages carry (manual pages, the files' times in the packages, the archives'
# members) is the last commit's, so two builds of one commit give the same bytes wherever and
# whenever they run.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || true)
  if [ -z "$SOURCE_DATE_EPOCH" ]; then
    echo "package: no git history to date the packages by; set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DORVEX_BUILD_TESTS=OFF -DORVEX_BUILD_BENCH=OFF
  # cpack would otherwise build every target of the tree first; the packages need only their own.
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
  # A program linked against the engine library would carry the build folder as its run path until
  # installation removes it, and the removed path's room stays in the binary, so builds in folders
  # of other names would differ. Linked as installed, it never gets one.
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON)
for setting in ORVEX_CONFIG ORVEX_CA_BUNDLE ORVEX_REPORT_URL ORVEX_REPORT_APP_KEY ORVEX_REPORT_SECRET; do
  if [ -n "${!setting:-}" ]; then
    args+=("-D$setting=${!setting}")
  fi
done
# A product package (the default configuration, not a development build) that is given no report
# settings at all reports nothing: without the service's secret its reports would be refused, and
# the demo's settings would post to a loopback address on the user's machine. Report settings given
# without the secret are a mistake, which CMake names.
development='[[:space:]]-DORVEX_DEVELOPMENT(:BOOL)?=(ON|On|on|1|TRUE|True|true|YES|Yes|yes)[[:space:]]'
if [ "${ORVEX_CONFIG:-default}" = default ] && [ -z "${ORVEX_REPORT_SECRET:-}" ] &&
  [ -z "${ORVEX_REPORT_URL:-}" ] && [ -z "${ORVEX_REPORT_APP_KEY:-}" ] &&
  ! [[ " ${ORVEX_PACKAGE_CMAKE_ARGS:-} " =~ $development ]]; then
  echo "package: no ORVEX_REPORT_SECRET: the packages are built with event reports switched off" \
    "(set ORVEX_REPORT_URL, ORVEX_REPORT_APP_KEY and ORVEX_REPORT_SECRET to have them sent)" >&2
  args+=(-DORVEX_REPORT_URL= -DORVEX_REPORT_APP_KEY= -DORVEX_REPORT_SECRET=)
fi
# Debian's build flags with every hardening feature (fortified functions, stack protector,
# read-only relocations bound at start), as Debian's own packages get them. -g is left out: the
# packages are stripped and no debug-symbol package is made.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=+all"
without_g() { sed -E 's/(^| )-g( |$)/ /g'; }
# dpkg-buildflags maps the source folder to "." in every path the compiler writes (__FILE__ among
# them); the build folder, wherever it is, is mapped to one fixed name as well. The later map wins
# for the build folder, which lies inside the source folder.
build_map="-ffile-prefix-map=$build_abs=build -fdebug-prefix-map=$build_abs=build"
args+=("-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS | without_g) $build_map"
  "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | without_g) $build_map"
  "-DCMAKE_EXE_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)"
  "-DCMAKE_SHARED_LINKER_FLAGS=$(dpkg-buildflags --get LDFLAGS)")
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  # Paths below the base folder reach ccache as relative ones, so a build in another folder (the
  # build folder's own prefix map among its flags) finds the same compiler results.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(pwd)}
fi
args+=("-DORVEX_SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH")
# shellcheck disable=SC2206  # extra arguments are split on blanks on purpose
args+=(${ORVEX_PACKAGE_CMAKE_ARGS:-})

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
  # Every file's time is the commit's: a file installed with its source's time would carry the
  # checkout's, which differs from clone to clone (dpkg-deb only lowers later times).
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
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
expect_only "${debs[2]}" "$doc|$libdir|^/usr/include/?$|^/usr/include/nn_down\.h$|^/usr/lib/$multiarch/libnn_down\.so$|^/usr/lib/$multiarch/pkgconfig/?$|^/usr/lib/$multiarch/pkgconfig/nn_down\.pc$|^/usr/share/man/?$|^/usr/share/man/man3/?$|^/usr/share/man/man3/(NN_Down_n1|NN_Down_nn|NN_Stop|New_Stop|NN_SetRateLimit)\.3\.gz$"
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

if [ "$(dpkg-deb -f "${debs[0]}" Recommends)" != libproxy1-plugin-gsettings ]; then
  echo "package: orvex does not recommend libproxy1-plugin-gsettings (the desktop's proxy settings)" >&2
  status=1
fi

# The library's interface is the header's functions: what it exports, its symbols file and its
# manual pages name the same ones, no more and no fewer.
names() { LC_ALL=C sort -u | tr '\n' ' '; }
public=$(sed -nE 's/^NN_DOWN_API [^(]*[ *]([A-Za-z_0-9]+)\(.*/\1/p' down/include/nn_down.h | names)
exported=$(nm -D --defined-only "$files/usr/lib/$multiarch/libnn_down.so.0" | awk '{ print $NF }' | names)
listed=$(dpkg-deb --ctrl-tarfile "${debs[1]}" | tar -xO ./symbols | sed -nE 's/^ ([^@ ]+)@.*/\1/p' | names)
pages=$(find "$files/usr/share/man/man3" -name '*.3.gz' -printf '%f\n' 2>/dev/null | sed 's/\.3\.gz$//' | names)
if [ -z "$public" ] || [ "$exported" != "$public" ] || [ "$listed" != "$public" ] || [ "$pages" != "$public" ]; then
  echo "package: the library's interface disagrees: nn_down.h declares '$public', the library exports" \
    "'$exported', its symbols file lists '$listed', libnn-down-dev has manual pages for '$pages'" >&2
  status=1
fi

# The icon in each size the desktop entry's theme lookup starts with, each really that size.
for size in 48 64 128 256; do
  icon=$files/usr/share/icons/hicolor/${size}x$size/apps/example.aldmoor.Orvex.png
  if [ "$(file -b "$icon" 2>/dev/null | grep -oE '[0-9]+ x [0-9]+')" != "$size x $size" ]; then
    echo "package: no ${size}x$size icon at ${icon#"$files"}: $(file -b "$icon" 2>&1)" >&2
    status=1
  fi
done

# orvex-headless never shows the agreement page, so it carries none of it; the window does.
has_bytes() { python3 -c 'import sys; sys.exit(0 if open(sys.argv[2], "rb").read().find(open(sys.argv[1], "rb").read()) >= 0 else 1)' "$@"; }
if has_bytes resources/page/agreement.html "$files/usr/bin/orvex-headless"; then
  echo "package: orvex-headless embeds the agreement page" >&2
  status=1
fi
if ! has_bytes resources/page/agreement.html "$files/usr/bin/orvex"; then
  echo "package: orvex lacks the agreement page" >&2
  status=1
fi

# No path of this machine's build in what the packages install: a build elsewhere would differ.
for path in "$(pwd)" "$build_abs"; do
  leaked=$(grep -rlaF "$path" "$files" || true)
  if [ -n "$leaked" ]; then
    echo "package: the build's path $path is inside:" >&2
    echo "${leaked//"$files"/}" >&2
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "package: ${debs[*]} did not pass their checks" >&2
  exit 1
fi
printf '%s\n' "${debs[@]}"
