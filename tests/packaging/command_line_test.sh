#!/usr/bin/env bash
# The command-line conventions every shipped program keeps: --help to standard output with exit 0,
# --version with the package's version, and a wrong option or a missing argument answered with the
# usage on standard error and exit 2 (nothing started, nothing written); and every option the help
# names is in the program's manual page.
# Usage: command_line_test.sh VERSION MAN_SOURCES NN_DOWN ORVEX_HEADLESS [ORVEX]
set -uo pipefail
version=${1:?usage: command_line_test.sh VERSION MAN_SOURCES NN_DOWN ORVEX_HEADLESS [ORVEX]}
man_sources=$2
declare -A tool=([nn-down]=$3 [orvex-headless]=$4 [orvex]=${5:-})

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0

# program | arguments | exit status | stream that must hold the text ("-" for neither) | text
# The other stream must stay empty.
rows=(
  "nn-down|--help|0|out|usage: nn-down n1"
  "nn-down|n1 -o /tmp --help|0|out|Exit status:"
  "nn-down|--version|0|out|nn-down (Orvex) $version"
  "nn-down|nn --version http://127.0.0.1:9/x|0|out|nn-down (Orvex) $version"
  "nn-down||2|err|usage: nn-down"
  "nn-down|--bogus|2|err|usage: nn-down"
  "nn-down|n1 -x http://127.0.0.1:9/x|2|err|usage: nn-down"
  "nn-down|n1 -o|2|err|usage: nn-down"
  "nn-down|n1 --proxy|2|err|usage: nn-down"
  "nn-down|n1 --proxy not-a-url http://127.0.0.1:9/x|2|err|usage: nn-down"
  "nn-down|n1|2|err|usage: nn-down"
  "nn-down|fetch http://127.0.0.1:9/x|2|err|usage: nn-down"
  "orvex-headless|--help|0|out|usage: orvex-headless"
  "orvex-headless|config.ini --help|0|out|Exit status:"
  "orvex-headless|--version|0|out|orvex-headless (Orvex) $version"
  "orvex-headless||2|err|usage: orvex-headless"
  "orvex-headless|config.ini|2|err|usage: orvex-headless"
  "orvex-headless|--bogus config.ini|2|err|usage: orvex-headless"
  "orvex-headless|--bogus config.ini /tmp/aldmoor|2|err|usage: orvex-headless"
  "orvex-headless|-x config.ini|2|err|usage: orvex-headless"
  "orvex-headless|--proxy config.ini /tmp/aldmoor|2|err|usage: orvex-headless"
  "orvex-headless|a b c|2|err|usage: orvex-headless"
  "orvex-headless|--verbose config.ini|2|err|usage: orvex-headless"
  "orvex-headless|--verbose --verbos config.ini /tmp/aldmoor|2|err|usage: orvex-headless"
  "orvex-headless|--verbose --help|0|out|--verbose"
  # Unknown options are named as GNU getopt names them; a proxy that cannot be used is refused,
  # named with where it came from, before anything starts.
  "nn-down|--bogus|2|err|nn-down: unrecognized option '--bogus'"
  "nn-down|n1 -x http://127.0.0.1:9/x|2|err|nn-down: invalid option -- 'x'"
  "nn-down|n1 --proxy|2|err|nn-down: option '--proxy' requires an argument"
  "nn-down|n1 --proxy ftp://127.0.0.1:9 http://127.0.0.1:9/x|2|err|nn-down: --proxy 'ftp://127.0.0.1:9' is not a usable proxy"
  "nn-down|nn --proxy=u:secret@proxy.lan http://127.0.0.1:9/x|2|err|--proxy '***@proxy.lan' is not a usable proxy"
  "orvex-headless|--bogus config.ini /tmp/aldmoor|2|err|orvex-headless: unrecognized option '--bogus'"
  "orvex-headless|--proxy socks4://127.0.0.1:9 config.ini /tmp/aldmoor|2|err|orvex-headless: --proxy 'socks4://127.0.0.1:9' is not a usable proxy"
  "orvex-headless|--limit-rate 2X config.ini /tmp/aldmoor|2|err|orvex-headless: '2X' is no rate"
  "orvex-headless|--limit-rate=-5 config.ini /tmp/aldmoor|2|err|orvex-headless: '-5' is no rate"
  "orvex-headless|config.ini /tmp/aldmoor --limit-rate|2|err|orvex-headless: option '--limit-rate' requires an argument"
  "orvex-headless|--limit-rate-file|2|err|orvex-headless: option '--limit-rate-file' requires an argument"
  "orvex|--help|0|out|usage: orvex"
  "orvex|--version|0|out|orvex (Orvex) $version"
)

for row in "${rows[@]}"; do
  IFS='|' read -r name args want stream text <<<"$row"
  program=${tool[$name]}
  if [ -z "$program" ]; then
    continue
  fi
  # shellcheck disable=SC2086  # the arguments of a row are split on blanks on purpose
  timeout 20 "$program" $args >out 2>err </dev/null
  got=$?
  what="$name $args"
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$what' exited $got, expected $want" >&2
    fail=1
  fi
  case $stream in
    out) full=out empty=err ;;
    err) full=err empty=out ;;
  esac
  if ! grep -qF -- "$text" "$full"; then
    echo "FAIL: '$what' printed no '$text' on std$full" >&2
    fail=1
  fi
  if [ -s "$empty" ]; then
    echo "FAIL: '$what' wrote to std$empty:" >&2
    cat "$empty" >&2
    fail=1
  fi
  # A usage error starts nothing: no file of a download or an installation appears.
  if [ -n "$(ls -A)" ] && [ "$(ls -A)" != "$(printf 'err\nout')" ]; then
    echo "FAIL: '$what' left files behind: $(ls -A)" >&2
    fail=1
  fi
done

# ORVEX_PROXY is checked the same way; and --proxy host:port is taken as curl takes it, so a run
# through a proxy that is down fails naming it (nothing goes directly instead).
if [ -n "${tool[orvex-headless]}" ]; then
  ORVEX_PROXY=gopher://127.0.0.1:9 timeout 20 "${tool[orvex-headless]}" config.ini /tmp/aldmoor >out 2>err </dev/null
  got=$?
  if [ "$got" != 2 ] || ! grep -qF "orvex-headless: ORVEX_PROXY 'gopher://127.0.0.1:9' is not a usable proxy" err; then
    echo "FAIL: ORVEX_PROXY=gopher://... orvex-headless exited $got:" >&2
    cat err >&2
    fail=1
  fi
  rm -f out err
fi
if [ -n "${tool[nn-down]}" ]; then
  timeout 60 "${tool[nn-down]}" n1 --proxy 127.0.0.1:9 http://127.0.0.1:9/x >out 2>err </dev/null
  got=$?
  if [ "$got" != 1 ] || ! grep -qF "代理服务器 127.0.0.1:9 无法连接" err; then
    echo "FAIL: nn-down n1 --proxy 127.0.0.1:9 (a proxy that is down) exited $got:" >&2
    cat err >&2
    fail=1
  fi
  rm -f out err ./*.dat
fi

# --version's first line is the whole of what scripts read: exactly one line.
for name in nn-down orvex-headless orvex; do
  [ -n "${tool[$name]}" ] || continue
  lines=$("${tool[$name]}" --version | wc -l)
  if [ "$lines" != 1 ]; then
    echo "FAIL: $name --version printed $lines lines" >&2
    fail=1
  fi
done

# The manual page (its scdoc source) documents each option the help shows, in bold as scdoc marks
# an option.
for name in nn-down orvex-headless orvex; do
  [ -n "${tool[$name]}" ] || continue
  page=$man_sources/$name.1.scd
  for option in $("${tool[$name]}" --help | grep -oE '(^|[ [|])--?[a-z][a-z-]*' | grep -oE -- '--?[a-z-]+' | sort -u); do
    if ! grep -qF -- "*$option*" "$page"; then
      echo "FAIL: $name --help names $option, which $page does not document" >&2
      fail=1
    fi
  done
done

if [ $fail -eq 0 ]; then
  echo "command_line_test: ${#rows[@]} rows passed"
fi
exit $fail
