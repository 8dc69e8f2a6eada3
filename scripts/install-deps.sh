#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the demo and the benchmarks need.
# Idempotent: a second run installs nothing new. Needs root (or sudo).
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  libcurl4-openssl-dev libssl-dev openssl libjsoncpp-dev zlib1g-dev
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-svg-dev libgl-dev
  libjs-jquery libjs-jquery-nicescroll fonts-wqy-microhei
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils imagemagick xdotool weston xwayland
  nginx curl aria2 7zip p7zip-full hyperfine
  python3 iproute2 procps
  time
)

# The packages and their checks: dpkg-shlibdeps, lintian, appstreamcli, desktop-file-validate, the
# manual pages' scdoc and man (lintian reads them with it); a private D-Bus daemon for the
# desktop-session tests.
packages+=(dpkg-dev lintian appstream desktop-file-utils scdoc man-db dbus-daemon)

# The proxy for each URL (the environment, the desktop's settings through GSettings); real HTTP and
# SOCKS5 proxies for the tests.
packages+=(libproxy-dev libproxy1-plugin-gsettings tinyproxy microsocks)
# The window as a screen reader hears it: the accessibility bus and its Python client.
packages+=(at-spi2-core python3-pyatspi)
# Qt's own texts in Chinese (dialog buttons, the folder chooser); the X11 activation of the window a
# second start raises; the window a test puts over it.
packages+=(qt6-translations-l10n libxcb1-dev x11-utils)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}" >&2
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
# nginx's package starts a service on port 80; tests start their own servers.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true; fi
$SUDO pkill -x nginx >/dev/null 2>&1 || true
# Likewise tinyproxy's service (port 8888): the tests start their own proxies.
if command -v systemctl >/dev/null 2>&1; then $SUDO systemctl disable --now tinyproxy >/dev/null 2>&1 || true; fi
