#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# README's short table of the benchmark is a copy: each of its figures
# stands in docs/performance.md's tables of the run it names (the builds
# side by side), for the same number of entries, so that a new run written
# there and not here fails.
#   readme_figures_test.sh SOURCE_DIR
set -eu
src=$1
fail() { echo "FAIL $*"; exit 1; }

perf=$src/docs/performance.md
readme=$src/README.md
row() { sed -n "s/^ *| $1 |//p" "$readme"; }
entries=$(row 'a set replacing an entry' | sed 's/ entries//; s/|/ /g')
times=$(row 'time (the floor.s minimal atomic rewrite)' | sed 's/|/\n/g' | sed '/^ *$/d')
native=$(row 'instructions, x86-64 (callgrind)' | sed 's/|/ /g')
armhf=$(row 'instructions, armhf (qemu-user)' | sed 's/|/ /g')
[ -n "$entries" ] && [ -n "$times" ] && [ -n "$native" ] && [ -n "$armhf" ] ||
  fail "README has no table of the benchmark as this test reads it"

set -- $native
n_native=$#
i=0
for n in $entries; do
  i=$((i + 1))
  t=$(echo "$times" | sed -n "${i}p" | sed 's/^ *//; s/ *$//')
  now=${t%% µs*} floor=$(echo "$t" | sed 's/.*(\(.*\))/\1/')
  grep -q "^| set, replace in the middle | $n | $now µs | [^|]* | $floor µs |" "$perf" ||
    fail "README's time at $n entries, $t, is not docs/performance.md's"
  nat=$(echo $native | cut -d' ' -f$i) arm=$(echo $armhf | cut -d' ' -f$i)
  grep -q "^| $n | $nat | [^|]* | $arm | [^|]* |\$" "$perf" ||
    fail "README's instructions at $n entries, $nat and $arm, are not docs/performance.md's"
done
[ "$i" -eq "$n_native" ] || fail "README's table has $i entry counts and $n_native figures a row"
echo "ok   README's benchmark figures at $(echo $entries) entries are docs/performance.md's"
echo "PASS readme_figures"
