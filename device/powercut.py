# SPDX-License-Identifier: Apache-2.0
"""Power cuts on the emulated device (run by scripts/device powercut).

Each case boots the device with a fresh ext4 disk behind QEMU's blklogwrites
filter, runs the workload (device/workload.c) and cuts the power at a random
moment by killing the virtual machine with SIGKILL. Then it checks crash
states of the disk:
  - kill:       the disk image as the killed machine left it (the guest's
                page cache lost, every write the disk had taken kept);
  - cut-flushed: the write log up to the cut, with every write after the
                last flush dropped (a volatile disk cache lost whole);
  - cut-all:    every logged write kept;
  - random:     a random point of the log, everything up to the flush
                before it and a random subset of the writes after it
                (a cache that wrote back some writes, in any order).
Each state, on tmpfs: e2fsck replays the journal on a copy and must then
find the file system clean; the user file must exist, be owned by root,
group shadow, mode 0640, and hold exactly the content after the last
acknowledged operation, or the one the operation in flight wrote (a list
is one rewrite: a state with some of its items applied is a fault). The workload's marker sectors past the file system's end
tell, at every point of the log, which operations were acknowledged.
Every third library cut the device also boots again on the killed disk, so
the kernel's own journal replay and one more authfile set are checked too.

Controls: the same workload with two faulty writers (never fsyncs; renames
the temporary file without fsyncing it). Each must be caught: some crash
state of its cases must fail the same check.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelib as dl  # noqa: E402

SECTOR = 512
FS_BYTES = 40 << 20
DISK_BYTES = 48 << 20
MARKER_SECTOR = FS_BYTES // SECTOR
LOG_MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
USER_FILE = "/etc/apache2/digest_auth_passwd"
MOUNTS = {"default": "defaults", "writeback": "data=writeback,noauto_da_alloc"}
BOOT_TIMEOUT = 180
CUT_AFTER = (0.3, 6.0)  # seconds of workload before the power goes


# ---- the write log -------------------------------------------------------------

def parse_log(path):
    """Entries of a blklogwrites log: (flags, sector, sectors, data offset).
    A machine killed while logging may leave a torn last entry: the walk
    stops at the first entry that cannot be one."""
    entries = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(SECTOR)
        if len(head) < 28:
            return entries
        magic, version, _count, sectorsize = struct.unpack_from("<QQQI", head)
        if magic != LOG_MAGIC or version != 1 or sectorsize != SECTOR:
            raise RuntimeError(f"{path}: not a blklogwrites log")
        offset = SECTOR
        while offset + SECTOR <= size:
            f.seek(offset)
            sector, count, flags, _dlen = struct.unpack("<QQQQ", f.read(32))
            if flags & ~(FLUSH | FUA | DISCARD | MARK):
                break
            if flags == 0 and count == 0:
                break
            data = count * SECTOR if not flags & (DISCARD | MARK) and not (flags & FLUSH and count == 0) else 0
            if sector * SECTOR + count * SECTOR > DISK_BYTES or offset + SECTOR + data > size:
                break
            entries.append((flags, sector, count, offset + SECTOR if data else 0))
            offset += SECTOR + data
    return entries


def read_markers_from_log(log_path, entries):
    """[(entry index, text)] for every marker write in the log."""
    out = []
    with open(log_path, "rb") as f:
        for i, (flags, sector, count, data) in enumerate(entries):
            if data and sector >= MARKER_SECTOR:
                f.seek(data)
                for k in range(count):
                    text = marker_text(f.read(SECTOR))
                    if text is not None:
                        out.append((i, text))
    return out


def marker_text(block):
    if not block.startswith(b"AFM1 "):
        return None
    return block[5:].split(b"\n", 1)[0].decode(errors="replace")


def read_markers_from_disk(image):
    out = []
    with open(image, "rb") as f:
        f.seek(MARKER_SECTOR * SECTOR)
        while True:
            text = marker_text(f.read(SECTOR))
            if text is None:
                return out
            out.append(text)


# ---- what the user file may hold ---------------------------------------------------

class History:
    """The operations the markers announce and the contents each leaves."""

    def __init__(self, markers):
        self.ops = {}
        for text in markers:
            words = text.split(" ", 2)
            if words[0] == "B":
                self.ops[int(words[1])] = words[2]
        self.after = {0: dl.initial_content()}
        self.during = {}
        n = 1
        while n in self.ops:
            steps = dl.versions_of(self.after[n - 1], self.ops[n])
            self.during[n] = steps
            self.after[n] = steps[-1]
            n += 1

    def allowed(self, markers):
        """The contents allowed once the given markers have been written:
        after "A n" only the content after n; after "B n" (or "F n") the
        content before n or any content n wrote."""
        if not markers:
            return 0, None, [self.after[0]]
        kind, n = markers[-1].split(" ", 2)[:2]
        n = int(n)
        if kind == "A":
            return n, None, [self.after[n]]
        return n - 1, n, [self.after[n - 1], *self.during.get(n, [])]


def check_image(image, allowed, scratch, seen_versions=None):
    """None when the image is a correct crash state, else why not. Counts
    in seen_versions which of the allowed contents it held: "before" or
    "after" the operation in flight."""
    replay = dl.run(["e2fsck", "-y", "-E", "journal_only", image], timeout=120)
    if replay.returncode >= 4:
        return f"journal replay failed (e2fsck {replay.returncode}):\n{replay.stdout}"
    check = dl.run(["e2fsck", "-fn", image], timeout=120)
    if check.returncode != 0:
        return f"file system not clean after the journal replay (e2fsck -fn {check.returncode}):\n{check.stdout}"
    dumped = os.path.join(scratch, "user-file")
    if os.path.lexists(dumped):
        os.unlink(dumped)
    dl.run(["debugfs", "-R", f"dump -p {USER_FILE} {dumped}", image], timeout=60)
    if not os.path.exists(dumped):
        return "the user file is missing"
    st = os.lstat(dumped)
    with open(dumped, "rb") as f:
        content = f.read().decode(errors="replace")
    os.unlink(dumped)
    problems = []
    if (st.st_uid, st.st_gid, st.st_mode & 0o7777) != (0, dl.SHADOW_GID, 0o640):
        problems.append(f"owner {st.st_uid}:{st.st_gid} mode {st.st_mode & 0o7777:o}, not 0:{dl.SHADOW_GID} 640")
    if content not in allowed:
        problems.append(describe_mismatch(content, allowed))
    elif seen_versions is not None and len(allowed) > 1:
        i = allowed.index(content)
        which = "before" if i == 0 else "after"
        seen_versions[which] = seen_versions.get(which, 0) + 1
    return "; ".join(problems) or None


def describe_mismatch(content, allowed):
    if not content:
        return "the user file is empty"
    expected = allowed[0].splitlines()
    got = content.splitlines()
    if not content.endswith("\n"):
        return f"the user file is torn ({len(content)} bytes, no final newline)"
    lost = [line for line in allowed[-1].splitlines() if line not in got]
    extra = [line for line in got if line not in expected and line not in allowed[-1].splitlines()]
    return (f"the user file ({len(got)} lines) is none of the {len(allowed)} allowed versions; "
            f"missing {lost[:3]}{'...' if len(lost) > 3 else ''}, unexpected {extra[:3]}")


# ---- one case ------------------------------------------------------------------------

class Case:
    def __init__(self, seed, writer, mount):
        self.seed, self.writer, self.mount = seed, writer, mount
        self.name = f"{writer}-{mount}-{seed}"

    def replay_command(self):
        return f"scripts/device powercut --replay {self.seed} --writer {self.writer} --mount {self.mount}"


def make_base_image(path, scratch):
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "etc/apache2"))
    user_file = os.path.join(tree, USER_FILE.lstrip("/"))
    with open(user_file, "w") as f:
        f.write(dl.initial_content())
    os.chown(user_file, 0, dl.SHADOW_GID)
    os.chmod(user_file, 0o640)
    result = dl.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-d", tree, path,
                     str(FS_BYTES // 1024) + "k"], timeout=60)
    if result.returncode != 0:
        raise RuntimeError("mkfs.ext4 failed:\n" + result.stdout)
    os.truncate(path, DISK_BYTES)
    shutil.rmtree(tree)


def boot_and_cut(case, args, work):
    """Runs the device until the power is cut; returns (acknowledged ops,
    seconds of workload, console text)."""
    rng = random.Random(case.seed)
    disk, log, console = (os.path.join(work, n) for n in ("disk.img", "write.log", "console.log"))
    shutil.copyfile(args.base, disk)
    open(log, "wb").close()
    append = (f"rdinit=/init af.suite=powercut af.writer={case.writer} af.seed={case.seed} "
              f"af.opts={MOUNTS[case.mount]} af.marker={MARKER_SECTOR}")
    drives = ["-blockdev", f"driver=file,node-name=img,filename={disk}",
              "-blockdev", f"driver=file,node-name=wlog,filename={log}",
              "-blockdev", "driver=blklogwrites,node-name=logged,file=img,log=wlog,log-sector-size=512",
              "-device", "virtio-blk-device,drive=logged"]
    with open(os.path.join(work, "qemu.err"), "wb") as err:
        vm = dl.start(dl.qemu_argv(args.kernel, args.initrd, append, console, drives),
                      stdout=subprocess.DEVNULL, stderr=err)
    try:
        ready = dl.wait_for(lambda: "@@READY" in dl.read_text(console) or "@@DIED" in dl.read_text(console)
                            or vm.poll() is not None, BOOT_TIMEOUT)
        text = dl.read_text(console)
        if not ready or "@@READY" not in text or "@@DIED" in text:
            raise RuntimeError(f"the device did not start its workload:\n{text[-2000:]}")
        cut_after = rng.uniform(*CUT_AFTER)
        began = time.monotonic()
        dl.wait_for(lambda: vm.poll() is not None, cut_after)
        ran = time.monotonic() - began
        if vm.poll() is not None:
            raise RuntimeError(f"the device stopped by itself:\n{dl.read_text(console)[-2000:]}")
    finally:
        dl.stop(vm)  # the power cut: SIGKILL
    text = dl.read_text(console)
    return text.count("@@A "), ran, text


RECOVER_PASSWORD = "after-the-cut"


def recover(case, args, work, allowed):
    """Boots the device again on the killed disk: the kernel's own journal
    replay must give an allowed user file, and one more set through the
    authfile tool must work on it (a stray temporary file removed). None
    when all is well, else why not."""
    disk, console = os.path.join(work, "recover.img"), os.path.join(work, "recover.log")
    shutil.copyfile(os.path.join(work, "disk.img"), disk)
    append = (f"rdinit=/init af.suite=recover af.opts={MOUNTS[case.mount]} "
              f"af.password={RECOVER_PASSWORD}")
    drives = ["-drive", f"if=none,id=d,format=raw,file={disk}", "-device", "virtio-blk-device,drive=d"]
    with open(os.path.join(work, "recover.err"), "wb") as err:
        vm = dl.start(dl.qemu_argv(args.kernel, args.initrd, append, console, drives),
                      stdout=subprocess.DEVNULL, stderr=err)
    try:
        dl.wait_for(lambda: vm.poll() is not None or "@@DONE" in dl.read_text(console)
                    or "@@DIED" in dl.read_text(console), BOOT_TIMEOUT)
    finally:
        dl.stop(vm, timeout=10)
    text = dl.read_text(console).replace("\r\n", "\n")
    if "@@DONE" not in text:
        return f"the device did not come back after the cut:\n{text[-1500:]}"

    def shown(which):
        head = f"@@FILE {which} "
        at = text.index(head) + len(head)
        rights, _, rest = text[at:].partition("\n")
        content = rest[:rest.index("@@END")]
        folder = text[text.index(f"@@DIR {which} "):].split("\n", 1)[0].split()[2:]
        return rights.strip(), content, folder

    rights, before, _ = shown("before")
    if rights == "missing":
        return "after the kernel's journal replay the user file is missing"
    if before not in allowed:
        return "after the kernel's journal replay: " + describe_mismatch(before, allowed)
    rc = text[text.index("@@RC ") + 5:].split("\n", 1)[0].strip()
    rights_after, after, folder = shown("after")
    problems = []
    if rc != "0":
        problems.append(f"authfile set after the cut failed with {rc}")
    elif after != dl.apply_set(before, "recovered", RECOVER_PASSWORD):
        problems.append("the set after the cut did not give the expected file")
    if rights_after != f"0 {dl.SHADOW_GID} 640":
        problems.append(f"after the set the file is {rights_after}, not 0 {dl.SHADOW_GID} 640")
    if ".tmp_digest_auth_passwd" in folder:
        problems.append("a temporary file is left after the set")
    check = dl.run(["e2fsck", "-fn", disk], timeout=120)
    if check.returncode != 0:
        problems.append(f"not clean after the device unmounted it (e2fsck -fn {check.returncode})")
    os.unlink(disk)
    return "; ".join(problems) or None


def crash_states(entries, rng, count):
    """[(name, indices of the writes kept, cut index)]"""
    flushes = [i for i, e in enumerate(entries) if e[0] & (FLUSH | FUA)]
    writes = [i for i, e in enumerate(entries) if e[3]]
    n = len(entries)

    def last_flush_before(p):
        lo = [f for f in flushes if f < p]
        return lo[-1] if lo else -1

    states = []
    f = last_flush_before(n)
    states.append(("cut-flushed", [w for w in writes if w < f or (w == f and entries[w][0] & FUA)], n))
    states.append(("cut-all", writes, n))
    for k in range(count):
        p = rng.randint(0, n)
        f = last_flush_before(p)
        kept = [w for w in writes if w < f or (w == f and entries[w][0] & FUA)]
        kept += [w for w in writes if f < w < p and rng.random() < 0.5]
        states.append((f"random-{k}", sorted(kept), p))
    return states


def build_state(base, log_path, entries, kept, out):
    shutil.copyfile(base, out)
    with open(log_path, "rb") as log, open(out, "r+b") as img:
        for i in kept:
            _flags, sector, count, data = entries[i]
            log.seek(data)
            img.seek(sector * SECTOR)
            img.write(log.read(count * SECTOR))


def check_states(case, args, work, base, result):
    """Checks the killed disk and the states from the write log in work."""
    disk, log = os.path.join(work, "disk.img"), os.path.join(work, "write.log")
    entries = parse_log(log)
    log_markers = read_markers_from_log(log, entries)
    history = History([t for _, t in log_markers] + read_markers_from_disk(disk))
    result["writes"] = sum(1 for e in entries if e[3])
    result["flushes"] = sum(1 for e in entries if e[0] & FLUSH)
    failed_ops = [t for _, t in log_markers if t.startswith("F ")]
    if failed_ops:
        result["failures"].append(("workload", f"an operation failed in the guest: {failed_ops[0]}"))

    # the killed machine's disk
    state = os.path.join(args.tmpfs, f"state-{case.name}.img")
    shutil.copyfile(disk, state)
    _, _, allowed = history.allowed(read_markers_from_disk(disk))
    why = check_image(state, allowed, work, result["versions"])
    result["states"] += 1
    if why:
        result["failures"].append(("kill", why))
    if case.writer == "library" and args.recover and case.seed % args.recover == 0:
        why = recover(case, args, work, allowed)
        result["recovered"] = 1
        if why:
            result["failures"].append(("boot after the cut", why))

    # states replayed from the write log
    rng = random.Random(case.seed * 7919 + 1)
    seen = set()
    for name, kept, cut in crash_states(entries, rng, args.states):
        markers = [t for i, t in log_markers if i < cut]
        acked, in_flight, allowed = history.allowed(markers)
        key = hashlib.sha1(repr((kept, acked, in_flight)).encode()).digest()
        if key in seen:
            continue
        seen.add(key)
        build_state(base, log, entries, kept, state)
        why = check_image(state, allowed, work, result["versions"])
        result["states"] += 1
        if why:
            result["failures"].append((f"{name} (cut at log entry {cut} of {len(entries)}, "
                                       f"{len(kept)} writes kept, acknowledged {acked}"
                                       f"{f', in flight {in_flight}' if in_flight else ''})", why))
            if case.writer != "library" and len(result["failures"]) >= 3:
                break  # a control is caught; no need for more
    os.unlink(state)


def recheck(args):
    """Checks a kept failing case again from its disk and write log."""
    with open(os.path.join(args.recheck, "failures.json")) as f:
        kept = json.load(f)
    case = Case(kept["seed"], kept["writer"], kept["mount"])
    result = {"case": case.name, "writer": case.writer, "mount": case.mount, "seed": case.seed,
              "states": 0, "failures": [], "acked": kept["acked"], "error": None, "seconds": 0,
              "versions": {}}
    check_states(case, args, args.recheck, os.path.join(args.recheck, "base.img"), result)
    print_case(result)
    return 0 if not result["failures"] else 1


def run_case(case, args):
    """Returns a result dict: states checked, failures (name, why)."""
    result = {"case": case.name, "writer": case.writer, "mount": case.mount, "seed": case.seed,
              "states": 0, "failures": [], "acked": 0, "error": None, "versions": {}}
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix=case.name + ".", dir=args.tmpfs)
    try:
        result["acked"], result["ran"], _ = boot_and_cut(case, args, work)
        check_states(case, args, work, args.base, result)
    except Exception as e:  # an error of the harness or the device fails the case
        result["error"] = str(e)
    result["seconds"] = time.monotonic() - started
    if dl.stopping():
        return result
    if case.writer == "library" and (result["failures"] or result["error"]):
        keep = os.path.join(args.cache, "failed", case.name)
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
        for n in ("disk.img", "write.log", "console.log", "qemu.err", "recover.log"):
            if os.path.exists(os.path.join(work, n)):
                shutil.move(os.path.join(work, n), os.path.join(keep, n))
        shutil.copyfile(args.base, os.path.join(keep, "base.img"))
        with open(os.path.join(keep, "failures.json"), "w") as f:
            json.dump(result, f, indent=1)
        result["kept"] = keep
    shutil.rmtree(work, ignore_errors=True)
    return result


# ---- the suite ---------------------------------------------------------------------

CONTROLS = [("nofsync", "default"), ("nofsync", "writeback"), ("nosynctemp", "writeback"),
            ("nosynctemp", "default")]
# A control must be caught with these options; nosynctemp with the default
# options is reported only: auto_da_alloc writes a file's data out before a
# rename over another file commits, which hides that fault.
REQUIRED = {("nofsync", "default"), ("nofsync", "writeback"), ("nosynctemp", "writeback")}
CONTROL_TRIES = 3


def main():
    ap = argparse.ArgumentParser(prog="scripts/device powercut")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--jobs", type=int, default=min(len(os.sched_getaffinity(0)), 6))
    ap.add_argument("--states", type=int, default=16, help="random crash states per cut")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--recover", type=int, default=3,
                    help="boot again after every n-th library cut (0: never)")
    ap.add_argument("--replay", type=int, default=None)
    ap.add_argument("--recheck", default=None, help="a kept failing case's folder")
    ap.add_argument("--writer", default="library", choices=["library", "nofsync", "nosynctemp"])
    ap.add_argument("--mount", default="default", choices=sorted(MOUNTS))
    args = ap.parse_args()

    args.tmpfs = tempfile.mkdtemp(prefix="authfile-device.")
    mounted = dl.run(["mount", "-t", "tmpfs", "-o", "size=8g,mode=0700", "tmpfs", args.tmpfs]).returncode == 0
    if not mounted:
        print(f"cannot mount a tmpfs on {args.tmpfs}", file=sys.stderr)
        return 1

    def unmount():
        subprocess.run(["umount", "-l", args.tmpfs], check=False)
        os.rmdir(args.tmpfs)

    dl.install_cleanup(unmount)
    args.base = os.path.join(args.tmpfs, "base.img")
    make_base_image(args.base, args.tmpfs)

    suite_start = time.monotonic()
    if args.recheck:
        return recheck(args)
    if args.replay is not None:
        result = run_case(Case(args.replay, args.writer, args.mount), args)
        print_case(result)
        report([result], time.monotonic() - suite_start, replay=True)
        if args.writer != "library":
            return 0 if result["failures"] else 1
        return 0 if not result["failures"] and not result["error"] else 1

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 30)
    print(f"== power cuts: {args.minutes:g} min, {args.jobs} jobs, {args.states} random states per cut, "
          f"seed {seed}", flush=True)
    rng = random.Random(seed)
    deadline = suite_start + args.minutes * 60
    lock = threading.Lock()
    results = []
    controls = list(CONTROLS)
    caught = set()
    next_mount = [0]
    case_seconds = []

    def next_case():
        with lock:
            if controls:
                return Case(rng.randrange(1, 1 << 30), *controls.pop(0))
            estimate = sorted(case_seconds)[len(case_seconds) // 2] if case_seconds else 30
            if time.monotonic() + estimate > deadline:
                return None
            mount = sorted(MOUNTS)[next_mount[0] % 2]
            next_mount[0] += 1
            return Case(rng.randrange(1, 1 << 30), "library", mount)

    def worker():
        try:
            work_cases()
        except Exception:
            if not dl.stopping():
                raise

    def work_cases():
        while True:
            case = next_case()
            if case is None:
                return
            tries = 0
            while True:
                tries += 1
                result = run_case(case, args)
                if dl.stopping():
                    return  # interrupted: the cleanup has stopped the machines
                with lock:
                    results.append(result)
                    case_seconds.append(result["seconds"])
                    if case.writer != "library" and result["failures"]:
                        caught.add((case.writer, case.mount))
                print_case(result)
                # a control that got away (an unlucky cut) is tried again
                key = (case.writer, case.mount)
                if case.writer == "library" or key in caught or key not in REQUIRED \
                        or tries >= CONTROL_TRIES:
                    break
                case = Case(rng.randrange(1, 1 << 30), *key)

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return report(results, time.monotonic() - suite_start, caught=caught)


def print_case(r):
    if r["writer"] == "library":
        what = "FAILED" if r["failures"] or r["error"] else "ok"
    else:
        what = "caught" if r["failures"] else "error" if r["error"] else "not caught"
    print(f"   {r['case']}: {what}, {r['acked']} acknowledged, {r['states']} crash states, "
          f"{r['seconds']:.0f} s", flush=True)
    if r["writer"] == "library":
        if r["error"]:
            print(f"     error: {r['error']}")
        for name, why in r["failures"]:
            print(f"     {name}: {why}")
        if r.get("kept"):
            print(f"     kept in {r['kept']}; check its states again: scripts/device powercut --recheck "
                  f"{r['kept']}; run the case again (seed {r['seed']}): "
                  f"{Case(r['seed'], r['writer'], r['mount']).replay_command()}", flush=True)
    elif r["failures"]:
        name, why = r["failures"][0]
        print(f"     first caught state: {name}: {why.splitlines()[0]}")
    elif r["error"]:
        print(f"     error: {r['error']}")


def report(results, seconds, caught=None, replay=False):
    lib = [r for r in results if r["writer"] == "library"]
    passed = failed = 0
    for r in lib:
        bad = len(r["failures"]) + (1 if r["error"] else 0)
        failed += bad
        passed += max(r["states"] - len(r["failures"]), 0)
    kills = len(results)
    states = sum(r["states"] for r in results)
    print(f"== {kills} power cuts (SIGKILL of the VM; {sum(1 for r in lib if r['mount'] == 'default')} "
          f"library cuts with ext4 defaults, {sum(1 for r in lib if r['mount'] == 'writeback')} with "
          f"data=writeback,noauto_da_alloc), {states} crash states checked "
          f"({sum(r['states'] for r in lib)} of the library), "
          f"{sum(r['acked'] for r in lib)} operations acknowledged, "
          f"{sum(1 for r in lib if r['failures'])} cuts with a lost or damaged file, {seconds:.0f} s")
    print(f"== {sum(r.get('recovered', 0) for r in lib)} boots after a cut: the kernel's journal replay "
          f"gave an allowed file and a set through the authfile tool worked on it"
          f"{'' if not any(n == 'boot after the cut' for r in lib for n, _ in r['failures']) else ' (except where FAILED above)'}")
    versions = {}
    for r in lib:
        for k, v in r["versions"].items():
            versions[k] = versions.get(k, 0) + v
    print(f"== library states cut during an operation: {versions.get('before', 0)} held the content "
          f"before it, {versions.get('after', 0)} the content after it (a list's items all or none); "
          f"every other state the last acknowledged one")
    if not replay:
        for c in CONTROLS:
            runs = [r for r in results if (r["writer"], r["mount"]) == c]
            states_failed = sum(len(r["failures"]) for r in runs)
            ok = c in caught
            required = c in REQUIRED
            print(f"== control {c[0]} ({c[1]}): {'caught' if ok else 'NOT caught'} "
                  f"in {len(runs)} cut(s), {states_failed} failing states"
                  f"{'' if required else ' (reported only)'}")
            if required:
                if ok:
                    passed += 1
                else:
                    failed += 1
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
