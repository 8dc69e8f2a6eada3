#!/usr/bin/env bash
# The packages as a user gets them: installs the three .debs that scripts/package.sh made with apt,
# runs the programs' --version and a wrong option, checks that the library exports exactly the
# header's functions, each with its manual page, builds a small C program against the installed
# libnn-down-dev with pkg-config alone (dpkg-shlibdeps finds its dependency by the library's symbols
# file), has it fetch a file with NN_Down_n1 from a loopback nginx over plain HTTP (the
# packaged library trusts only its built-in roots, so HTTPS would need a public certificate), then
# removes the packages and checks that nothing they installed is left: every path of `dpkg -L` that
# did not exist before the installation is gone, and the dynamic linker no longer knows the library.
# Needs root; refuses to run when any of the packages is already installed (it would remove it).
# Usage: scripts/package-install-test.sh ORVEX.deb LIBNN-DOWN0.deb LIBNN-DOWN-DEV.deb
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 ORVEX.deb LIBNN-DOWN0.deb LIBNN-DOWN-DEV.deb" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "package-install-test: run as root (it installs and removes packages)" >&2
  exit 1
fi
debs=()
for deb in "$@"; do
  debs+=("$(realpath "$deb")")
done
packages=(orvex libnn-down0 libnn-down-dev)
for i in 0 1 2; do
  name=$(dpkg-deb -f "${debs[$i]}" Package)
  if [ "$name" != "${packages[$i]}" ]; then
    echo "package-install-test: ${debs[$i]} holds $name, expected ${packages[$i]}" >&2
    exit 2
  fi
done
version=$(dpkg-deb -f "${debs[0]}" Version)
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
for p in "${packages[@]}"; do
  if installed "$p"; then
    echo "package-install-test: $p is installed already; remove it first" >&2
    exit 1
  fi
done

work=$(mktemp -d)
chmod 0755 "$work"
nginx_pid=
apt_options=(-o DPkg::Lock::Timeout=900 -y -q --no-install-recommends)
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  # A failed run must not leave the packages on the machine.
  local still=()
  for p in "${packages[@]}"; do
    installed "$p" && still+=("$p")
  done
  if [ ${#still[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" remove "${still[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
status=0
fail() {
  echo "package-install-test: FAIL: $*" >&2
  status=1
}

# What each package will install, and which of those paths exist already (shared folders such as
# /usr/bin): those may stay; every other one must be gone after the removal.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/\?$'
done | sort -u >"$work/contents"
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$work/contents" >"$work/existed"

echo "package-install-test: apt install ${debs[*]}"
DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install "${debs[@]}" >"$work/apt-install.log" 2>&1 || {
  cat "$work/apt-install.log" >&2
  exit 1
}
for p in "${packages[@]}"; do
  installed "$p" || fail "$p is not installed after apt install"
done
dpkg -L "${packages[@]}" | grep -vxE '(/\.)?' | sort -u >"$work/listed"
# dpkg's own list agrees with the packages' contents.
if ! diff "$work/listed" "$work/contents" >"$work/list-diff"; then
  fail "dpkg -L differs from the packages' contents:"
  cat "$work/list-diff" >&2
fi

# The programs as installed: on the PATH, each with the package's version.
for program in nn-down orvex-headless orvex; do
  line=$(env -i PATH=/usr/bin:/bin "$program" --version 2>&1) || fail "$program --version exited $?"
  [ "$line" = "$program (Orvex) $version" ] || fail "$program --version printed '$line', expected '$program (Orvex) $version'"
  man -w "$program" >/dev/null 2>&1 || fail "no manual page for $program"
done
# A wrong option is named as GNU tools name it, then the usage, on standard error with exit 2.
for program in nn-down orvex-headless; do
  for row in "--no-such-option|unrecognized option '--no-such-option'" "-Z|invalid option -- 'Z'"; do
    option=${row%%|*}
    expected="$program: ${row#*|}"
    code=0
    env -i PATH=/usr/bin:/bin "$program" "$option" >"$work/option.out" 2>"$work/option.err" || code=$?
    [ $code -eq 2 ] || fail "$program $option exited $code, expected 2"
    [ "$(head -n1 "$work/option.err")" = "$expected" ] ||
      fail "$program $option said '$(head -n1 "$work/option.err")', expected '$expected'"
    [ ! -s "$work/option.out" ] || fail "$program $option wrote to standard output: $(head -c 200 "$work/option.out")"
  done
done

# The library's interface as installed: it exports the header's functions and nothing else, each has
# its manual page, and dpkg's symbols file gives a program that uses them its dependency.
functions=$(sed -nE 's/^NN_DOWN_API [^(]*[ *]([A-Za-z_0-9]+)\(.*/\1/p' /usr/include/nn_down.h | LC_ALL=C sort)
exported=$(nm -D --defined-only /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/libnn_down.so.0 | awk '{ print $NF }' | LC_ALL=C sort)
[ -n "$functions" ] || fail "no function found in the installed nn_down.h"
[ "$exported" = "$functions" ] || fail "libnn_down.so.0 exports '$(echo $exported)', nn_down.h declares '$(echo $functions)'"
for function in $functions; do
  man -w 3 "$function" >/dev/null 2>&1 || fail "no manual page for $function(3)"
done

# /lib is /usr/lib on a merged system.
ldd /usr/bin/nn-down | grep -E "libnn_down\.so\.0 => (/usr)?/lib/[^/]+/libnn_down\.so\.0 " >/dev/null ||
  fail "nn-down does not load the installed libnn_down.so.0: $(ldd /usr/bin/nn-down | grep nn_down)"
ldconfig -p | grep 'libnn_down.so.0 ' >/dev/null || fail "the dynamic linker's cache does not list libnn_down.so.0"

# A program built with pkg-config alone, from a clean environment: the header, the link and the
# library all come from the installed packages.
cat >"$work/fetch.c" <<'C'
#include <nn_down.h>
#include <stdio.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: fetch URL DIR\n");
        return 2;
    }
    char list[1024];
    snprintf(list, sizeof list, "%s\r\n", argv[1]);
    int result = NN_Down_n1(list, argv[2], NULL, 7, 0);
    printf("NN_Down_n1: %d\n", result);
    return result == 1 ? 0 : 1;
}
C
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8)
flags=$("${clean_env[@]}" pkg-config --cflags --libs nn_down) || fail "pkg-config knows no nn_down"
echo "package-install-test: cc fetch.c $flags"
# shellcheck disable=SC2086  # pkg-config's flags are split on blanks on purpose
(cd "$work" && "${clean_env[@]}" cc -Wall -Werror -o fetch fetch.c $flags) || fail "fetch.c does not build with pkg-config's flags"

# nginx on a free loopback port, serving a file of random bytes.
# shellcheck source=scripts/nginx-conf.sh
. "$(dirname "$0")/nginx-conf.sh"
mkdir -p "$work/www" "$work/nginx/tmp" "$work/out"
head -c 3000000 /dev/urandom >"$work/www/payload.bin"
chmod -R a+rX "$work/www"
port=
for _ in 1 2 3 4 5; do
  candidate=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  write_nginx_conf "$work/nginx" "$work/nginx/access.log" <<CONF
  server { listen 127.0.0.1:$candidate; root $work/www; }
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >"$work/nginx/console.log" 2>&1 &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -fsS -o /dev/null --noproxy '*' "http://127.0.0.1:$candidate/payload.bin" 2>/dev/null; then
      port=$candidate
      break
    fi
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
if [ -z "$port" ]; then
  fail "nginx did not start: $(cat "$work/nginx/error.log" "$work/nginx/console.log" 2>/dev/null)"
elif [ -x "$work/fetch" ]; then
  ldd "$work/fetch" | grep -E "libnn_down\.so\.0 => (/usr)?/lib/[^/]+/libnn_down\.so\.0 " >/dev/null ||
    fail "fetch does not load the installed library: $(ldd "$work/fetch" | grep nn_down)"
  # dpkg-shlibdeps finds libnn-down0's symbols file for a program that calls NN_Down_n1.
  mkdir -p "$work/debian"
  printf 'Source: fetch\n\nPackage: fetch\nArchitecture: any\n' >"$work/debian/control"
  depends=$(cd "$work" && dpkg-shlibdeps -O fetch 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p')
  [[ ", $depends, " == *", libnn-down0 (>= 0.1), "* ]] ||
    fail "dpkg-shlibdeps gives fetch '$depends', not libnn-down0 (>= 0.1): $(cat "$work/shlibdeps.log")"
  # The engine's diagnostic lines go to standard error; they are shown when the fetch fails.
  if (cd "$work" && timeout 120 "${clean_env[@]}" ./fetch "http://127.0.0.1:$port/payload.bin" "$work/out" 2>"$work/fetch.log"); then
    cmp -s "$work/www/payload.bin" "$work/out/payload.bin" || fail "the fetched file differs from the served one"
    [ ! -e "$work/out/payload.bin.dat" ] || fail "the progress log stayed beside the complete file"
  else
    fail "fetch did not complete the file: $(cat "$work/fetch.log")"
  fi
fi

echo "package-install-test: apt remove ${packages[*]}"
DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" remove "${packages[@]}" >"$work/apt-remove.log" 2>&1 || {
  cat "$work/apt-remove.log" >&2
  fail "apt remove failed"
}
for p in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  # Without conffiles a removal leaves no configuration behind either.
  [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is '$state' after apt remove"
done
left=$(while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done < <(comm -23 "$work/listed" "$work/existed"))
[ -z "$left" ] || fail "left behind after apt remove: $left"
if ldconfig -p | grep 'libnn_down\.so' >/dev/null; then
  fail "the dynamic linker's cache still lists libnn_down after apt remove"
fi

if [ $status -eq 0 ]; then
  echo "package-install-test: installed, ran nn-down, orvex-headless and orvex --version and a wrong option, found the library's exports and manual pages, built and ran a pkg-config program (NN_Down_n1 over HTTP), removed; nothing left behind"
fi
exit $status
