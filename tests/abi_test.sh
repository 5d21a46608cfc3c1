#!/usr/bin/env bash
# The library's binary interface: its SONAME, exactly six exports, no C++
# runtime among its dependencies, and a header that compiles as C and C++.
#   abi_test.sh LIBRARY HEADER_DIR
set -euo pipefail
lib=$1
include=$2
fail=0

expect() {  # expect WHAT EXPECTED ACTUAL
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    fail=1
  else
    printf 'ok   %s: %s\n' "$1" "$3"
  fi
}

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
expect SONAME "libauthfile.so.1" "$soname"

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
expect NEEDED "libapr-1.so.0 libaprutil-1.so.0 libc.so.6 libunitinfo.so.2 " "$needed"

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
