#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# dpkg-buildpackage run in the checkout, as docs/packaging.md gives it for
# the device profile, builds the packages and leaves git status clean: what
# debhelper leaves in debian/ and the build folder obj-ARCH/ are ignored.
# Built in a clone, without the suite (nocheck), at the default profile,
# whose build dependencies this machine has; the .debs land beside the
# clone.
#   package_tree_test.sh SOURCE_DIR WORK_DIR
# Skips (77) where the source is not the top of a git checkout, or git,
# dpkg-buildpackage or the build dependencies are missing.
set -eu
src=$1 work=$2

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

command -v git >/dev/null && command -v dpkg-buildpackage >/dev/null ||
  { echo "SKIP git or dpkg-buildpackage is missing"; exit 77; }
top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=
[ "$top" = "$(cd "$src" && pwd -P)" ] || { echo "SKIP $src is no git checkout"; exit 77; }

rm -rf "$work"
mkdir -p "$work"
git clone -q "$src" "$work/clone"
cd "$work/clone"
missing=$(dpkg-checkbuilddeps -Pnocheck 2>&1) || { echo "SKIP $missing"; exit 77; }

dpkg-buildpackage -us -uc -b -Pnocheck >"$work/build.log" 2>&1 ||
  { tail -n 30 "$work/build.log"; fail "dpkg-buildpackage failed"; }
for p in libauthfile1 libauthfile-dev authfile libunitinfo2; do
  ls "$work/${p}_"*.deb >/dev/null 2>&1 || fail "no package $p"
done
left=$(git status --porcelain --untracked-files=all)
[ -z "$left" ] || fail "dpkg-buildpackage left the tree changed:
$left"
ok "dpkg-buildpackage -b -Pnocheck: the packages built, git status clean"
echo "PASS package_tree"
