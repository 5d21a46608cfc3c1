#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The cross-build, stage and SDK recipe of docs/packaging.md, run as the
# page writes it: its blocks are taken from the page and run in the
# checkout, with a copy of the target's sysroot and this build's stand-in
# installed in it as the platform. Then what the stage and the SDK hold,
# and the programs built against the SDK and the staged tool, run under
# the emulator with the stage's and the platform's libraries.
#   sdk_recipe_test.sh SOURCE_DIR BUILD_DIR WORK_DIR SYSROOT VERSION EMULATOR...
set -eu
src=$1 build=$2 work=$3 sysroot=$4 version=$5
shift 5
doc=$src/docs/packaging.md
libdir=usr/lib/arm-linux-gnueabihf

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

# The fenced block after the line "<!-- sdk-recipe: NAME -->".
block() {
  awk -v mark="<!-- sdk-recipe: $1 -->" '
    $0 == mark { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$doc"
}

rm -rf "$work"
mkdir -p "$work/platform" "$work/app" "$work/recipe"
cp -a "$sysroot/." "$work/platform"
for component in standin standin-dev; do
  DESTDIR=$work/platform cmake --install "$build" --component $component >/dev/null
done
for name in build CMakeLists.txt consume; do
  block "$name" >"$work/$name.block"
  [ -s "$work/$name.block" ] || fail "no block '$name' in $doc"
done
cp "$work/CMakeLists.txt.block" "$work/app/CMakeLists.txt"
cp "$src/tests/install_program.c" "$work/app/app.c"

for name in build consume; do
  (cd "$src" && PLATFORM=$work/platform WORK=$work/recipe APP=$work/app \
     bash -euo pipefail "$work/$name.block") >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log"; fail "the '$name' block"; }
  ok "the '$name' block ran"
done

recipe=$work/recipe
# The stage holds what a device gets, and nothing of the platform's.
for f in $libdir/libauthfile.so.1 usr/sbin/authfile; do
  [ -e "$recipe/stage/$f" ] || fail "the stage lacks $f"
done
for f in $libdir/libauthfile.so $libdir/libunitinfo.so.2 usr/include/authfile.h; do
  [ ! -e "$recipe/stage/$f" ] || fail "the stage holds $f"
done
ok "the stage: libauthfile.so.1 and the tool"
# In the SDK the link-time name leads to the library.
[ -e "$recipe/sdk/$libdir/libauthfile.so" ] || fail "libauthfile.so dangles in the SDK"
[ -e "$recipe/sdk/$libdir/libunitinfo.so.2" ] || fail "the SDK lacks libunitinfo.so.2"
ok "the SDK: libauthfile.so resolves, libunitinfo.so.2 beside it"

run() { LD_LIBRARY_PATH=$recipe/stage/$libdir:$work/platform/$libdir "$@"; }
for program in "$recipe/app/app" "$recipe/app-pc"; do
  out=$(run "$@" "$program" version) || fail "$program version"
  [ "$out" = "$version" ] || fail "$program version printed '$out', not '$version'"
  run "$@" "$program" realm >/dev/null || fail "$program realm"
  ok "$program runs with the stage's library"
done
out=$(run "$@" "$recipe/stage/usr/sbin/authfile" --version) || fail "the staged tool"
[ "$out" = "authfile $version" ] || fail "the staged tool printed '$out'"
ok "the staged tool runs"
