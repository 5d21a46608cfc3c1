#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The cross-build, stage and SDK recipe of docs/packaging.md, run as the
# page writes it, in a fresh copy of the checkout that holds no earlier
# build (no build-armhf-sysroot to fall back on): the try without a
# platform (Debian's armhf APR and the stand-in as the platform), the
# device build, the sample program against the SDK. Then what the stage and
# the SDK hold, how each program finds the library, and the programs and
# the staged tool run under the emulator.
#   sdk_recipe_test.sh SOURCE_DIR WORK_DIR EMULATOR...
# Needs what the page's prerequisites install (the cross toolchain, the
# armhf APR runtime) and Debian's archive for scripts/armhf-sysroot.
set -eu
src=$1 work=$2
shift 2
doc=$src/docs/packaging.md
libdir=usr/lib/arm-linux-gnueabihf
app=examples/sdk-app

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

# The fenced block after the line "<!-- sdk-recipe: NAME -->".
block() {
  awk -v mark="<!-- sdk-recipe: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$doc"
}

# The checkout's files as a clone has them: what git tracks and the new
# files it does not ignore, never a build directory.
copy_checkout() {  # SOURCE DEST
  mkdir -p "$2"
  if git -C "$1" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$1" && git ls-files --cached --others --exclude-standard |
       while IFS= read -r f; do [ ! -e "$f" ] || printf '%s\n' "$f"; done) |
      tar -C "$1" -cf - -T - | tar -C "$2" -xf -
  else
    tar -C "$1" --exclude='./build*' -cf - . | tar -C "$2" -xf -
  fi
}

rm -rf "$work"
checkout=$work/checkout
copy_checkout "$src" "$checkout"
[ ! -e "$checkout/build-armhf-sysroot" ] || fail "the copy holds build-armhf-sysroot"
for name in platform build CMakeLists.txt consume; do
  block "$name" >"$work/$name.block"
  [ -s "$work/$name.block" ] || fail "no block '$name' in $doc"
done
cmp -s "$work/CMakeLists.txt.block" "$checkout/$app/CMakeLists.txt" ||
  fail "the page's CMakeLists.txt is not $app/CMakeLists.txt"
ok "the page shows $app/CMakeLists.txt as it is"

# As a new shell has it: no sysroot chosen in the environment.
recipe=$work/recipe
for name in platform build consume; do
  (cd "$checkout" && unset AUTHFILE_ARMHF_SYSROOT &&
     PLATFORM=$recipe/platform WORK=$recipe bash -euo pipefail "$work/$name.block") \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "the '$name' block"; }
  ok "the '$name' block ran"
done
[ ! -e "$checkout/build-armhf-sysroot" ] || fail "the recipe made build-armhf-sysroot in the checkout"

stage=$recipe/stage sdk=$recipe/sdk platform=$recipe/platform
# The stage holds what a device gets, and nothing of the platform's.
for f in $libdir/libauthfile.so.1 usr/sbin/authfile usr/bin/app; do
  [ -e "$stage/$f" ] || fail "the stage lacks $f"
done
for f in $libdir/libauthfile.so $libdir/libunitinfo.so.2 usr/include/authfile.h usr/include/unitinfo.h; do
  [ ! -e "$stage/$f" ] || fail "the stage holds $f"
done
ok "the stage: libauthfile.so.1, the tool and the program"
# In the SDK the link-time name leads to the library.
[ -e "$sdk/$libdir/libauthfile.so" ] || fail "libauthfile.so dangles in the SDK"
[ -e "$sdk/$libdir/libunitinfo.so.2" ] || fail "the SDK lacks libunitinfo.so.2"
ok "the SDK: libauthfile.so resolves, libunitinfo.so.2 beside it"

# The program in CMake's build tree has a RUNPATH into the SDK; the staged
# one and the pkg-config one carry none and take the image's libraries
# (here the stage's and the platform's) like any system library.
# (CMake ends the build tree's with an empty entry.)
runpath() { readelf -d "$1" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p' | sed 's/:$//'; }
[ "$(runpath "$recipe/app/app")" = "$sdk/$libdir" ] ||
  fail "the build tree's program has RUNPATH '$(runpath "$recipe/app/app")', not the SDK's libdir"
for program in "$stage/usr/bin/app" "$recipe/app-pc"; do
  [ -z "$(runpath "$program")" ] || fail "$program has RUNPATH '$(runpath "$program")'"
done
ok "RUNPATH: into the SDK in the build tree, none staged or built with pkg-config"

on_device() { LD_LIBRARY_PATH=$stage/$libdir:$platform/$libdir "$@"; }
want=$(on_device "$@" "$stage/usr/sbin/authfile" realm 2>/dev/null &&
       on_device "$@" "$stage/usr/sbin/authfile" --ws realm 2>/dev/null) || fail "the staged tool"
# Its RUNPATH does not serve libauthfile's own dependency, libunitinfo.so.2.
out=$(LD_LIBRARY_PATH=$sdk/$libdir "$@" "$recipe/app/app") || fail "the build tree's program"
[ "$out" = "$want" ] || fail "the build tree's program printed '$out', not '$want'"
ok "the build tree's program runs with the SDK's libraries"
for program in "$stage/usr/bin/app" "$recipe/app-pc"; do
  out=$(on_device "$@" "$program") || fail "$program"
  [ "$out" = "$want" ] || fail "$program printed '$out', not '$want'"
  ok "$program runs with the stage's library"
done
