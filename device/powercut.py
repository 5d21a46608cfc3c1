# SPDX-License-Identifier: Apache-2.0
"""Power cuts on the emulated device (run by scripts/device powercut).

Four file systems, each with its own suite, summary and controls:
  ext4, f2fs   on a virtio disk behind QEMU's blklogwrites filter, the
               machine killed, crash states from the write log
               (device/blockcut.py);
  ubifs        on simulated raw NAND, cut in the guest (device/nandcut.py);
  jffs2        on SPI NOR flash, the machine killed (device/norcut.py).
What they share is in device/cutlib.py; this file only parses the command
line, makes the scratch tmpfs and runs the suites named, one after the
other, with one line for all of them at the end.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blockcut  # noqa: E402
import cutlib as cl  # noqa: E402
import devicelib as dl  # noqa: E402
import nandcut  # noqa: E402
import norcut  # noqa: E402


def main():
    ap = argparse.ArgumentParser(prog="scripts/device powercut")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--dtb", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--fs", default="ext4,f2fs,ubifs,jffs2")
    ap.add_argument("--minutes", type=float, default=3, help="the time budget of each file system")
    ap.add_argument("--jobs", type=int, default=min(len(os.sched_getaffinity(0)), 6))
    ap.add_argument("--states", type=int, default=0, help="random crash states per cut (ext4 16, f2fs 40)")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--recover", type=int, default=3,
                    help="ext4: boot again after every n-th library cut (0: never)")
    ap.add_argument("--replay", type=int, default=None)
    ap.add_argument("--recheck", default=None, help="a kept failing case's folder")
    ap.add_argument("--writer", default="library", choices=["library", "nofsync", "nosynctemp"])
    ap.add_argument("--mount", default=None, help="the mount mode or cut of a replayed case")
    ap.add_argument("--clock", type=int, default=None, help="the devices' clock, seconds since the epoch")
    ap.add_argument("--command", default="scripts/device powercut", help="how this run was started")
    args = ap.parse_args()
    cl.set_command(args.command)
    if args.clock is not None:
        dl.set_clock(args.clock)
    names = [n for n in args.fs.split(",") if n]
    suites = {"ext4": blockcut, "f2fs": blockcut, "ubifs": nandcut, "jffs2": norcut}
    unknown = [n for n in names if n not in suites]
    if unknown or not names:
        ap.error(f"--fs takes a list of {', '.join(suites)}")
    if (args.replay is not None or args.recheck) and len(names) != 1:
        ap.error("--replay and --recheck need one --fs")

    args.tmpfs = tempfile.mkdtemp(prefix="authfile-device.")
    mounted = dl.run(["mount", "-t", "tmpfs", "-o", "size=12g,mode=0700", "tmpfs", args.tmpfs]).returncode == 0
    if not mounted:
        print(f"cannot mount a tmpfs on {args.tmpfs}", file=sys.stderr)
        return 1

    def unmount():
        subprocess.run(["umount", "-l", args.tmpfs], check=False)
        os.rmdir(args.tmpfs)

    dl.install_cleanup(unmount)
    started = time.monotonic()

    if args.recheck:
        fs = blockcut.FILE_SYSTEMS.get(names[0])
        if fs is None:
            ap.error("--recheck takes ext4 or f2fs cases")
        return blockcut.recheck(args, fs)
    if args.replay is not None:
        name = names[0]
        if name in blockcut.FILE_SYSTEMS:
            result = blockcut.replay(args, blockcut.FILE_SYSTEMS[name])
        else:
            result = suites[name].replay(args)
        if result["control"]:
            return 0 if result["failures"] else 1
        return 1 if result["failures"] or result["error"] else 0

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 30)
    clock = "" if args.clock is None else time.strftime(", the devices' clock at %Y-%m-%d %H:%M:%S UTC",
                                                         time.gmtime(args.clock))
    print(f"== power cuts on {', '.join(names)}: {args.minutes:g} min each, up to {args.jobs} machines, "
          f"seed {seed}{clock}", flush=True)
    totals = []
    for name in names:
        if dl.stopping():
            break
        if name in blockcut.FILE_SYSTEMS:
            totals.append(blockcut.block_suite(args, blockcut.FILE_SYSTEMS[name], seed, args.minutes))
        else:
            totals.append(suites[name].suite(args, seed, args.minutes))
    passed, failed = sum(p for p, _ in totals), sum(f for _, f in totals)
    print(f"== all: {', '.join(f'{n} {p} passed, {f} failed' for n, (p, f) in zip(names, totals))}; "
          f"{time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
