#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The library's binary interface: its SONAME, exactly six exports, no C++
# runtime among its dependencies, and a header that compiles as C and C++.
# The library and the stand-in, when built, must be built for the compiler's
# target ($CC -dumpmachine): the same interface natively and on the device.
#   abi_test.sh LIBRARY HEADER_DIR [STAND-IN]
set -euo pipefail
lib=$1
include=$2
standin=${3:-}
fail=0

expect() {  # expect WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    fail=1
  else
    printf 'ok   %s: %s\n' "$1" "$3"
  fi
}

# What readelf -h says of each target's objects: class, machine, ABI flag;
# and the NEEDED entries a target adds to the common ones. On 32-bit Arm the
# stack protector's canary is the loader's __stack_chk_guard (x86-64 keeps
# it in thread-local storage), so glibc's loader is a dependency there.
target=$(${CC:-cc} -dumpmachine)
case $target in
  x86_64-*linux-gnu) elf="ELF64 Advanced Micro Devices X86-64"; needed_extra="" ;;
  arm*-linux-gnueabihf) elf="ELF32 ARM hard-float ABI"; needed_extra="ld-linux-armhf.so.3 " ;;
  *) echo "FAIL no expectations for target $target"; exit 1 ;;
esac
elf_header() {  # class, machine and float ABI of an ELF object
  readelf -h "$1" | awk -F': *' '
    $1 ~ /Class/ { class = $2 } $1 ~ /Machine/ { machine = $2 }
    $1 ~ /Flags/ && $2 ~ /hard-float ABI/ { abi = " hard-float ABI" }
    END { print class " " machine abi }'
}
expect "ELF header ($target)" "$elf" "$(elf_header "$lib")"
if [ -n "$standin" ]; then
  expect "stand-in ELF header ($target)" "$elf" "$(elf_header "$standin")"
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect SONAME "libauthfile.so.1" "$soname"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
expect NEEDED "${needed_extra}libapr-1.so.0 libaprutil-1.so.0 libc.so.6 libunitinfo.so.2 " "$needed"

exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRW]$/ {print $3}' | sort | tr '\n' ' ')
expect exports "digest_realm_get digest_user_delete digest_user_delete_list digest_user_init digest_user_set digest_user_set_list " "$exports"

cxx_symbols=$(nm -D "$lib" | grep -c -E 'GLIBCXX|CXXABI|_Z' || true)
expect "C++ runtime symbols" 0 "$cxx_symbols"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include <authfile.h>\nint main(void) { char b[64]; return digest_realm_get(b, sizeof b, 0) == 0 ? 0 : 1; }\n' >"$tmp/c.c"
cp "$tmp/c.c" "$tmp/cxx.cc"
if ${CC:-cc} -std=c99 -Wall -Wextra -Werror -pedantic -I"$include" -c "$tmp/c.c" -o "$tmp/c.o" &&
   ${CXX:-c++} -std=c++17 -Wall -Wextra -Werror -pedantic -I"$include" -c "$tmp/cxx.cc" -o "$tmp/cxx.o"; then
  echo "ok   header compiles as C99 and C++17"
else
  echo "FAIL header does not compile as C99 or C++17"
  fail=1
fi
exit $fail
