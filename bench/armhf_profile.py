#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A profile by function of an armhf program run under qemu-arm with
# bench/qemu_insns.c's profile=FILE, from that file and the program's own
# memory map (authfile_count writes it with AUTHFILE_COUNT_MAPS=FILE):
#
#   bench/armhf_profile.py PROFILE MAPS [TOP]
#   bench/armhf_profile.py PROFILE MAPS BASE_PROFILE BASE_MAPS RUNS [TOP]
#
# Prints the TOP (30) functions by guest instructions, each with its share;
# in the second form per run: the first profile less the base (the same
# program with no runs), divided by RUNS, as scripts/bench counts a set.
# Addresses are mapped to an object by the map's executable mappings, and to
# the function whose symbol (static or dynamic, from arm-linux-gnueabihf-nm)
# starts last before them; where an object has only dynamic symbols (the C
# library) an internal function counts under the exported one before it.
import bisect
import collections
import subprocess
import sys


def mappings(path):
    out = []
    for line in open(path):
        f = line.split()
        if len(f) >= 6 and 'x' in f[1] and f[5].startswith('/'):
            start, end = (int(x, 16) for x in f[0].split('-'))
            out.append((start, end, int(f[2], 16), f[5]))
    return sorted(out)


def symbols(obj, cache={}):
    if obj not in cache:
        found = {}
        for flags in (['--defined-only'], ['-D', '--defined-only']):
            run = subprocess.run(['arm-linux-gnueabihf-nm'] + flags + [obj], capture_output=True, text=True)
            for line in run.stdout.splitlines():
                f = line.split()
                if len(f) == 3 and f[1] in 'tTwWiI':
                    found.setdefault(int(f[0], 16) & ~1, f[2])  # Thumb functions have bit 0 set
        cache[obj] = sorted(found.items())
    return cache[obj]


def profile_by_function(profile, maps):
    regions = mappings(maps)
    starts = [r[0] for r in regions]
    by_function = collections.Counter()
    for line in open(profile):
        vaddr, insns, runs = line.split()
        addr, n = int(vaddr, 16), int(insns) * int(runs)
        i = bisect.bisect_right(starts, addr) - 1
        if i < 0 or addr >= regions[i][1]:
            by_function['?'] += n
            continue
        start, _, offset, obj = regions[i]
        elf = addr - start + offset  # text segments here are loaded at their file offset
        syms = symbols(obj)
        j = bisect.bisect_right([s[0] for s in syms], elf) - 1
        name = syms[j][1] if j >= 0 else '?'
        by_function['%s (%s)' % (name, obj.rsplit('/', 1)[-1])] += n
    return by_function


def main():
    args = sys.argv[1:]
    by_function = profile_by_function(args[0], args[1])
    runs = 1
    if len(args) >= 5:
        base = profile_by_function(args[2], args[3])
        runs = int(args[4])
        for name in set(by_function) | set(base):
            by_function[name] = (by_function[name] - base[name]) / runs
        args = args[5:]
    else:
        args = args[2:]
    top = int(args[0]) if args else 30
    total = sum(by_function.values())
    print('%14s %6s  %s' % ('instructions', 'share', 'function (object)'))
    for name, n in sorted(by_function.items(), key=lambda kv: -kv[1])[:top]:
        print('%14d %5.1f%%  %s' % (n, 100.0 * n / total, name))
    print('%14d %5.1f%%  total' % (total, 100.0))


main()
