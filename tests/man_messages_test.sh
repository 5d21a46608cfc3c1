#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every message the library logs stands word for word in the manual pages,
# which promise to list them all: a message added or reworded in the source
# without its page fails here. A message is a string literal in the
# library's sources that begins with a capital and a small letter and holds
# a space, or one of the "a FIFO" kind the lock messages name; in a format,
# %s stands for any quoted text, %d and %m stand as the pages print them.
#   man_messages_test.sh SRCDIR MANDIR
set -eu
src=$1
man=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The pages' text on one line: roff continuations joined, the escapes the
# pages use in messages undone, white space folded.
cat "$man"/*.[0-9] |
  sed -e ':a' -e '/[^\\]\\$/{N;s/\\\n//;ba' -e '}' |
  sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' |
  tr '\n\t' '  ' | tr -s ' ' >"$tmp/pages"

# The literals of the sources, comments left out.
sed 's://.*$::' "$src"/*.cc |
  grep -o '"[^"\\]*\(\\.[^"\\]*\)*"' |
  sed 's/^"//; s/"$//; s/ *$//' |
  grep -E '^([A-Z][a-z][^ ]* .*|an? [A-Za-z].*)$' |
  sort -u >"$tmp/messages"

[ -s "$tmp/messages" ] || { echo "FAIL no message found in $src"; exit 1; }
fail=0
while IFS= read -r message; do
  pattern=$(printf '%s\n' "$message" | sed -e 's/[][\.*^$+?(){}|]/\\&/g' -e 's/%s/[^"]*/g')
  if grep -qE -- "$pattern" "$tmp/pages"; then
    printf 'ok   %s\n' "$message"
  else
    printf 'FAIL %s: in no manual page\n' "$message"
    fail=1
  fi
done <"$tmp/messages"
exit $fail
