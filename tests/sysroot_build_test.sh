#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The library built as Yocto and Buildroot build it: a toolchain file that
# names the cross compilers and the sysroot and nothing else, the sysroot a
# whole armhf target root holding libc, libstdc++ and APR with their
# development files (scripts/armhf-sysroot --target-root), and pkg-config
# pointed into it, as those builds' environments do. Built at the default
# options (the stand-in), then with the platform's library
# (-DAUTHFILE_UNITINFO=system): the stand-in installed into the root's
# /usr/lib, where such a platform keeps its libraries. Each build's tool
# and library must link, and the tool runs against the root's libraries
# under the emulator.
#   sysroot_build_test.sh SOURCE_DIR WORK_DIR EMULATOR
# Needs the cross compilers, mmdebstrap and Debian's archive (for the root).
set -eu
src=$1 work=$2 emulator=$3
root=$work/root

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

rm -rf "$work"
mkdir -p "$work"
"$src/scripts/armhf-sysroot" --target-root "$root" >"$work/root.log" 2>&1 ||
  { cat "$work/root.log"; fail "making the target root"; }
for f in usr/include/stdio.h usr/include/apr-1.0/apr.h usr/lib/arm-linux-gnueabihf/libapr-1.so \
         usr/lib/arm-linux-gnueabihf/libstdc++.so.6; do
  [ -e "$root/$f" ] || fail "the target root lacks $f"
done
ok "the target root: libc, libstdc++ and APR"

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<END
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_SYSROOT $root)
END
export PKG_CONFIG_SYSROOT_DIR="$root"
export PKG_CONFIG_LIBDIR="$root/usr/lib/arm-linux-gnueabihf/pkgconfig:$root/usr/lib/pkgconfig:$root/usr/share/pkgconfig"
unset PKG_CONFIG_PATH AUTHFILE_ARMHF_SYSROOT

# build NAME [CMAKE ARGS...]: configures and builds in $work/NAME, the
# source tree's own build folders and toolchain file left aside.
build() {
  name=$1
  shift
  cmake -S "$src" -B "$work/$name" -DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@" \
    >"$work/$name.log" 2>&1 || { cat "$work/$name.log"; fail "$name: configuring"; }
  cmake --build "$work/$name" -j4 >>"$work/$name.log" 2>&1 ||
    { tail -n 40 "$work/$name.log"; fail "$name: building"; }
  [ -x "$work/$name/bin/authfile" ] || fail "$name: no tool built"
  version=$($emulator -L "$root" "$work/$name/bin/authfile" --version 2>&1) ||
    fail "$name: the tool does not run: $version"
  case $version in
    authfile*) ;;
    *) fail "$name: the tool printed '$version'" ;;
  esac
  ok "$name: the library and the tool link; the tool runs: $version"
}

build default
readelf -d "$work/default/lib/libauthfile.so.1" | grep -q 'NEEDED.*libunitinfo.so.2' ||
  fail "default: libauthfile.so.1 does not need libunitinfo.so.2"

# The platform's library: the stand-in, in the root's /usr/lib.
for component in standin standin-dev; do
  DESTDIR=$root cmake --install "$work/default" --prefix /usr --component "$component" \
    >>"$work/default.log" 2>&1 || fail "installing the stand-in into the root"
done
[ -e "$root/usr/lib/libunitinfo.so.2" ] || fail "the stand-in is not in the root's /usr/lib"
build platform -DAUTHFILE_UNITINFO=system
[ ! -e "$work/platform/lib/libunitinfo.so.2" ] || fail "platform: the stand-in was built"
grep -q "^Unitinfo_LIBRARY:FILEPATH=$root/usr/lib/libunitinfo.so" "$work/platform/CMakeCache.txt" ||
  fail "platform: not the root's libunitinfo.so: $(grep '^Unitinfo_LIBRARY' "$work/platform/CMakeCache.txt")"
ok "platform: built against the root's libunitinfo.so.2"
echo "PASS sysroot_build"
