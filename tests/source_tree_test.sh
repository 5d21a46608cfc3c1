#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The source scripts/package builds the packages from holds what git tracks
# and nothing else: in a clone of the checkout that also holds a root made
# by hand for a try (armhf-root/, which nothing ignores), a stray file, an
# ignored build folder and a change not yet committed, the copy has the
# tracked files only, the change among them.
#   source_tree_test.sh SOURCE_DIR WORK_DIR
# Skips (77) where the source is not the top of a git checkout, or git is
# missing.
set -eu
src=$1 work=$2

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

command -v git >/dev/null && command -v cpio >/dev/null || { echo "SKIP git or cpio is missing"; exit 77; }
# The packages' own build runs the suite in an unpacked source tree, which
# may lie inside the checkout it was made from: that is no checkout.
top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=
[ "$top" = "$(cd "$src" && pwd -P)" ] || { echo "SKIP $src is no git checkout"; exit 77; }
. "$src/scripts/lib/source-tree.sh"

rm -rf "$work"
mkdir -p "$work"
git clone -q "$src" "$work/clone"
cd "$work/clone"
mkdir -p armhf-root/etc build-try
echo "root:x:0:0::/root:/bin/sh" >armhf-root/etc/passwd
echo stray >stray.txt
echo built >build-try/object
echo "a change not yet committed" >>README.md

source_tree "$work/out"
[ -z "$(untracked_in "$work/out")" ] || fail "the copy holds untracked files: $(untracked_in "$work/out")"
for f in armhf-root stray.txt build-try; do
  [ ! -e "$work/out/$f" ] || fail "the copy holds $f"
done
cmp -s README.md "$work/out/README.md" || fail "the copy lacks the change to README.md"
[ "$(cd "$work/out" && find . ! -type d | wc -l)" -eq "$(git ls-files | wc -l)" ] ||
  fail "the copy does not hold every tracked file"
ok "the copy: the $(git ls-files | wc -l) tracked files, the change to one of them, nothing else"

echo stray >"$work/out/left-over"
[ "$(untracked_in "$work/out")" = left-over ] || fail "untracked_in does not name a stray file"
ok "untracked_in names a stray file"
echo "PASS source_tree"
