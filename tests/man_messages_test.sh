#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Every message the library logs stands word for word in the manual pages,
# which promise to list them all: a message added or reworded in the source
# without its page fails here. A message is the format of a syslog call in
# the library's sources, or, for those put together from parts, a string
# literal there that begins with a capital and a small letter and holds a
# space, or one of the "a FIFO" kind the lock messages name; in a format,
# %s stands for any text, %d and %m stand as the pages print them. A
# message must be a whole quoted text of a page, or the first or last part
# of one (a message logged in parts). The other way round, every quoted
# text of the DIAGNOSTICS sections of the library's pages (sections 3 and
# 5) is made of messages of the sources: one the code no longer logs must
# leave its page too. The tool's page, authfile(8), lists every message as
# well, since the library's pages ship with the development files and the
# tool's users see the messages on standard error.
#   man_messages_test.sh SRCDIR MANDIR
set -eu
src=$1
man=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Roff text as plain text on one line: comment lines (the first line's
# '\" t for tbl among them) dropped, continuations joined, the escapes the
# pages use in messages undone, white space folded.
plain() {
  sed -e "/^['.]\\\\\"/d" |
    sed -e ':a' -e '/[^\\]\\$/{N;s/\\\n//;ba' -e '}' |
    sed -e "s/\\\\(aq/'/g" -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\e/\\/g' |
    tr '\n\t' '  ' | tr -s ' '
}
# The quoted texts of roff text, one a line.
quoted() {
  plain | grep -o '"[^"]*"' | sed 's/^"//; s/"$//' | sort -u
}
cat "$man"/*.[0-9] | quoted >"$tmp/pages"
quoted <"$man/authfile.8" >"$tmp/tool"
for page in "$man"/*.3 "$man"/*.5; do
  sed -n '/^\.SH DIAGNOSTICS/,/^\.SH /p' "$page"
done | quoted >"$tmp/diagnostics"

# The literals of the sources, comments left out: those of the syslog
# calls (but a bare "%s"), and the parts of the others' messages.
literals() {
  grep -o '"[^"\\]*\(\\.[^"\\]*\)*"' | sed 's/^"//; s/"$//; s/ *$//'
}
sed 's://.*$::' "$src"/*.cc >"$tmp/code"
{
  grep 'syslog(' "$tmp/code" | literals | grep -vE '^(%s)+$'
  literals <"$tmp/code" | grep -E '^([A-Z][a-z][^ ]* .*|an? [A-Za-z].*)$'
} | sort -u >"$tmp/messages"
[ -s "$tmp/messages" ] || { echo "FAIL no message found in $src"; exit 1; }

# A message as an extended regular expression.
pattern() {
  printf '%s\n' "$1" | sed -e 's/[][\.*^$+?(){}|]/\\&/g' -e 's/%s/.*/g'
}

fail=0
any=""
while IFS= read -r message; do
  p=$(pattern "$message")
  any="${any:+$any|}$p"
  if ! grep -qE -- "^$p\$|^$p |.* $p\$" "$tmp/pages"; then
    printf 'FAIL %s: in no manual page\n' "$message"
    fail=1
  elif ! grep -qE -- "^$p\$|^$p |.* $p\$" "$tmp/tool"; then
    printf 'FAIL %s: not among the library messages of authfile(8)\n' "$message"
    fail=1
  else
    printf 'ok   %s\n' "$message"
  fi
done <"$tmp/messages"

while IFS= read -r text; do
  if ! printf '%s\n' "$text" | grep -qE -- "^($any)( ($any))*\$"; then
    printf 'FAIL "%s": in a DIAGNOSTICS section, logged by no source\n' "$text"
    fail=1
  fi
done <"$tmp/diagnostics"
exit $fail
