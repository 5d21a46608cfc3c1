#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every manual page renders without a warning from groff or man, laid out
# as installed (a link page's ".so man3/OTHER.3" names its target so).
#   man_test.sh DIR PAGE...
set -eu
dir=$1
shift
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for page in "$@"; do
  mkdir -p "$tree/man${page##*.}"
  cp "$dir/$page" "$tree/man${page##*.}/"
done
fail=0
for page in "$@"; do
  warnings=$(cd "$tree" && MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "man${page##*.}/$page" 2>&1 >/dev/null) || true
  if [ -n "$warnings" ]; then
    printf 'FAIL %s\n%s\n' "$page" "$warnings"
    fail=1
  else
    printf 'ok   %s\n' "$page"
  fi
done
exit $fail
