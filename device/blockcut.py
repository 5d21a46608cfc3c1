# SPDX-License-Identifier: Apache-2.0
"""Power cuts of ext4 and f2fs on a virtio disk behind QEMU's blklogwrites
filter (run by scripts/device powercut --fs ext4,f2fs).

Each case boots the device with a fresh disk, runs
the workload (device/workload.c) and cuts the power at a random moment by
killing the virtual machine with SIGKILL. Then it checks crash states of
the disk:
  - kill:       the disk image as the killed machine left it (the guest's
                page cache lost, every write the disk had taken kept);
  - cut-flushed: the write log up to the cut, with every write after the
                last flush dropped (a volatile disk cache lost whole);
  - cut-all:    every logged write kept;
  - random:     a random point of the log, everything up to the flush
                before it and a random subset of the writes after it
                (a cache that wrote back some writes, in any order).
Each state is first recovered as a device would: ext4's journal replayed by
e2fsck on a copy; f2fs mounted by the device's kernel, which rolls fsynced
data forward (all of a cut's states in one boot, on loop devices). Then the
file system's checker must find it clean (e2fsck -fn, fsck.f2fs -f
--dry-run) and the user file must exist, be owned by root, group shadow,
mode 0640, and hold exactly the content after the last acknowledged
operation, or the one the operation in flight wrote (a list is one rewrite:
a state with some of its items applied is a fault). The workload's marker
sectors past the file system's end tell, at every point of the log, which
operations were acknowledged. After some library cuts the device also uses
the killed disk again (ext4: boots on it every third cut; f2fs: the killed
disk's state, every cut): the kernel's own recovery and one more authfile
set are checked too.

Controls: the same workload with two faulty writers (never fsyncs; renames
the temporary file without fsyncing it), and on f2fs the library on a disk
mounted nobarrier (flushes never reach the disk). Each must be caught: some
crash state of its cases must fail the same check.
"""

import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import time

import cutlib as cl
import devicelib as dl

LOG_MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8


class BlockFs:
    """A file system on the virtio disk: its sizes, mount modes, controls
    and how a crash state is recovered and checked."""

    def __init__(self, name, fs_mib, modes, library_modes, controls, required, states, recover_every):
        self.name = name
        self.fs_bytes = fs_mib << 20
        self.disk_bytes = self.fs_bytes + (8 << 20)
        self.marker_sector = self.fs_bytes // cl.SECTOR
        self.modes, self.library_modes = modes, library_modes
        self.controls, self.required = controls, required
        self.states, self.recover_every = states, recover_every


FILE_SYSTEMS = {
    # nosynctemp with ext4's default options is reported only:
    # auto_da_alloc writes a file's data out before a rename over another
    # file commits, which hides that fault.
    "ext4": BlockFs("ext4", 40, {"default": "defaults", "writeback": "data=writeback,noauto_da_alloc"},
                    ["default", "writeback"],
                    [("nofsync", "default"), ("nofsync", "writeback"), ("nosynctemp", "writeback"),
                     ("nosynctemp", "default")],
                    {("nofsync", "default"), ("nofsync", "writeback"), ("nosynctemp", "writeback")},
                    16, 3),
    # f2fs needs 96 MiB: smaller images fail at mkfs or run out of blocks.
    "f2fs": BlockFs("f2fs", 96, {"default": "defaults", "strict": "fsync_mode=strict", "nobarrier": "nobarrier"},
                    ["default", "strict"],
                    [("nofsync", "default"), ("nofsync", "strict"), ("nosynctemp", "default"),
                     ("nosynctemp", "strict"), ("library", "nobarrier")],
                    {("nofsync", "default"), ("nofsync", "strict"), ("nosynctemp", "default"),
                     ("nosynctemp", "strict"), ("library", "nobarrier")},
                    40, 1),
}


# ---- the write log -------------------------------------------------------------


def parse_log(path, disk_bytes):
    """Entries of a blklogwrites log: (flags, sector, sectors, data offset).
    A machine killed while logging may leave a torn last entry: the walk
    stops at the first entry that cannot be one."""
    entries = []
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = f.read(cl.SECTOR)
        if len(head) < 28:
            return entries
        magic, version, _count, sectorsize = struct.unpack_from("<QQQI", head)
        # The log's header is written at the first flush: a disk that was
        # never flushed has none, only its entries.
        if magic != 0 and (magic != LOG_MAGIC or version != 1 or sectorsize != cl.SECTOR):
            raise RuntimeError(f"{path}: not a blklogwrites log")
        offset = cl.SECTOR
        while offset + cl.SECTOR <= size:
            f.seek(offset)
            sector, count, flags, _dlen = struct.unpack("<QQQQ", f.read(32))
            if flags & ~(FLUSH | FUA | DISCARD | MARK):
                break
            if flags == 0 and count == 0:
                break
            data = count * cl.SECTOR if not flags & (DISCARD | MARK) and not (flags & FLUSH and count == 0) else 0
            if sector * cl.SECTOR + count * cl.SECTOR > disk_bytes or offset + cl.SECTOR + data > size:
                break
            entries.append((flags, sector, count, offset + cl.SECTOR if data else 0))
            offset += cl.SECTOR + data
    return entries


def read_markers_from_log(log_path, entries, marker_sector):
    """[(entry index, text)] for every marker write in the log."""
    out = []
    with open(log_path, "rb") as f:
        for i, (flags, sector, count, data) in enumerate(entries):
            if data and sector >= marker_sector:
                f.seek(data)
                for k in range(count):
                    text = cl.marker_text(f.read(cl.SECTOR))
                    if text is not None:
                        out.append((i, text))
    return out


# ---- checking crash states -----------------------------------------------------


def fsck_failure(fs, image):
    """None when the file system checker finds image clean, else its report."""
    if fs.name == "ext4":
        check = dl.run(["e2fsck", "-fn", image], timeout=120)
        if check.returncode != 0:
            return f"file system not clean (e2fsck -fn {check.returncode}):\n{check.stdout}"
        return None
    check = dl.run(["fsck.f2fs", "-f", "--dry-run", image], timeout=120)
    bad = [line for line in check.stdout.splitlines() if any(w in line for w in ("[Fail]", "[ASSERT]", "[FIX]"))]
    if check.returncode != 0 or bad:
        return f"file system not clean (fsck.f2fs -f --dry-run {check.returncode}):\n" + "\n".join(
            bad or check.stdout.splitlines()[-15:])
    return None


def check_ext4_image(image, allowed, scratch, versions):
    """None when the ext4 image is a correct crash state, else why not."""
    replay = dl.run(["e2fsck", "-y", "-E", "journal_only", image], timeout=120)
    if replay.returncode >= 4:
        return f"journal replay failed (e2fsck {replay.returncode}):\n{replay.stdout}"
    why = fsck_failure(FILE_SYSTEMS["ext4"], image)
    if why:
        return "after the journal replay: " + why
    dumped = os.path.join(scratch, "user-file")
    if os.path.lexists(dumped):
        os.unlink(dumped)
    dl.run(["debugfs", "-R", f"dump -p {cl.USER_FILE} {dumped}", image], timeout=60)
    if not os.path.exists(dumped):
        return "the user file is missing"
    st = os.lstat(dumped)
    with open(dumped, "rb") as f:
        content = f.read().decode(errors="replace")
    os.unlink(dumped)
    return dl.judge(f"{st.st_uid} {st.st_gid} {st.st_mode & 0o7777:o}", content, allowed, versions)


# ---- one case ------------------------------------------------------------------------


class Case:
    def __init__(self, fs, seed, writer, mount):
        self.fs, self.seed, self.writer, self.mount = fs, seed, writer, mount
        self.name = f"{fs.name}-{writer}-{mount}-{seed}"
        self.control = (writer, mount) in fs.controls

    def replay_command(self):
        return (f"{cl.command()} --fs {self.fs.name} --replay {self.seed} --writer {self.writer} "
                f"--mount {self.mount}")


def make_base_image(fs, path, scratch):
    tree = cl.starting_tree(scratch, "tree")
    if fs.name == "ext4":
        steps = [["mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "256", "-d", tree, path,
                  str(fs.fs_bytes // 1024) + "k"]]
    else:
        with open(path, "wb") as f:
            f.truncate(fs.fs_bytes)
        # sload -P keeps the tree's owners and modes (root:shadow 0640)
        steps = [["mkfs.f2fs", "-q", "-f", "-l", "device", path], ["sload.f2fs", "-P", "-f", tree, "-t", "/", path]]
    for argv in steps:
        result = dl.run(argv, timeout=60)
        if result.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed:\n" + result.stdout)
    os.truncate(path, fs.disk_bytes)
    shutil.rmtree(tree)


def boot_and_cut(case, args, work):
    """Runs the device until the power is cut; returns (acknowledged ops,
    seconds of workload, console text)."""
    fs = case.fs
    rng = random.Random(case.seed)
    disk, log, console = (os.path.join(work, n) for n in ("disk.img", "write.log", "console.log"))
    shutil.copyfile(args.base, disk)
    open(log, "wb").close()
    append = (f"rdinit=/init af.fs={fs.name} af.suite=powercut af.writer={case.writer} af.seed={case.seed} "
              f"af.opts={fs.modes[case.mount]} af.marker={fs.marker_sector}")
    drives = ["-blockdev", f"driver=file,node-name=img,filename={disk}",
              "-blockdev", f"driver=file,node-name=wlog,filename={log}",
              "-blockdev", "driver=blklogwrites,node-name=logged,file=img,log=wlog,log-sector-size=512",
              "-device", "virtio-blk-device,drive=logged"]
    with open(os.path.join(work, "qemu.err"), "wb") as err:
        vm = dl.start(dl.qemu_argv(args.kernel, args.initrd, append, console, drives),
                      stdout=subprocess.DEVNULL, stderr=err)
    try:
        ready = dl.wait_for(lambda: "@@READY" in dl.read_text(console) or "@@DIED" in dl.read_text(console)
                            or vm.poll() is not None, cl.BOOT_TIMEOUT)
        text = dl.read_text(console)
        if not ready or "@@READY" not in text or "@@DIED" in text:
            raise RuntimeError(f"the device did not start its workload:\n{text[-2000:]}")
        dl.check_clock(text)
        cut_after = rng.uniform(*cl.CUT_AFTER)
        began = time.monotonic()
        dl.wait_for(lambda: vm.poll() is not None, cut_after)
        ran = time.monotonic() - began
        if vm.poll() is not None:
            raise RuntimeError(f"the device stopped by itself:\n{dl.read_text(console)[-2000:]}")
    finally:
        dl.stop(vm)  # the power cut: SIGKILL
    text = dl.read_text(console)
    return text.count("@@A "), ran, text


def recover(case, args, work, allowed):
    """Boots the device again on the killed disk: the kernel's own journal
    replay must give an allowed user file, and one more set through the
    authfile tool must work on it (a stray temporary file removed). None
    when all is well, else why not."""
    disk, console = os.path.join(work, "recover.img"), os.path.join(work, "recover.log")
    shutil.copyfile(os.path.join(work, "disk.img"), disk)
    append = (f"rdinit=/init af.fs={case.fs.name} af.suite=recover af.opts={case.fs.modes[case.mount]} "
              f"af.password={dl.RECOVER_PASSWORD}")
    drives = ["-drive", f"if=none,id=d,format=raw,file={disk}", "-device", "virtio-blk-device,drive=d"]
    text = cl.boot_once(args, append, drives, console, os.path.join(work, "recover.err"), cl.BOOT_TIMEOUT)
    if "@@DONE" not in text:
        return f"the device did not come back after the cut:\n{text[-1500:]}"
    files, lines = dl.console_sections(text)
    rights, before, _ = files["before"]
    why = dl.judge(rights, before, allowed)
    if why:
        return "after the kernel's journal replay: " + why
    rc = next(line[3:].strip() for line in lines if line.startswith("RC"))
    problems = [p for p in [dl.judge_set(files, "", rc), fsck_failure(case.fs, disk)] if p]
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


def copy_sparse(src, dst, dst_offset, length, src_offset=0):
    """length bytes of src from src_offset into dst at dst_offset, only
    where src has data (both sparse files on tmpfs)."""
    with open(src, "rb") as i, open(dst, "r+b") as o:
        pos, end = src_offset, src_offset + length
        while pos < end:
            try:
                pos = os.lseek(i.fileno(), pos, os.SEEK_DATA)
            except OSError:
                return  # no more data
            if pos >= end:
                return
            hole = min(os.lseek(i.fileno(), pos, os.SEEK_HOLE), end)
            i.seek(pos)
            while pos < hole:
                chunk = i.read(min(1 << 20, hole - pos))
                o.seek(dst_offset + pos - src_offset)
                o.write(chunk)
                pos += len(chunk)


def build_state(fs, base, log_path, entries, kept, out, offset=0):
    """The base image with the kept writes of the file system's area, at
    offset in out."""
    if offset == 0:
        shutil.copyfile(base, out)
    else:
        copy_sparse(base, out, offset, fs.fs_bytes)
    with open(log_path, "rb") as log, open(out, "r+b") as img:
        for i in kept:
            _flags, sector, count, data = entries[i]
            if offset and sector >= fs.marker_sector:
                continue  # the next state's area
            log.seek(data)
            img.seek(offset + sector * cl.SECTOR)
            img.write(log.read(count * cl.SECTOR))


def log_states(case, args, entries, log_markers, history):
    """The write-log states of a cut, each judged once: [(name, kept,
    allowed, description)]."""
    out, seen = [], set()
    rng = random.Random(case.seed * 7919 + 1)
    count = args.states or case.fs.states
    if case.control and case.fs.name == "f2fs":
        count //= 2  # a control needs one failing state; an unlucky cut is tried again
    for name, kept, cut in crash_states(entries, rng, count):
        markers = [t for i, t in log_markers if i < cut]
        acked, in_flight, allowed = history.allowed(markers)
        key = hashlib.sha1(repr((kept, acked, in_flight)).encode()).digest()
        if key in seen:
            continue
        seen.add(key)
        out.append((name, kept, allowed, f"{name} (cut at log entry {cut} of {len(entries)}, "
                    f"{len(kept)} writes kept, acknowledged {acked}"
                    f"{f', in flight {in_flight}' if in_flight else ''})"))
    return out


def check_states(case, args, work, base, result):
    """Checks the killed disk and the states from the write log in work."""
    fs = case.fs
    disk, log = os.path.join(work, "disk.img"), os.path.join(work, "write.log")
    entries = parse_log(log, fs.disk_bytes)
    log_markers = read_markers_from_log(log, entries, fs.marker_sector)
    history = dl.History([t for _, t in log_markers] + cl.read_markers_from_disk(disk, fs.marker_sector))
    result["writes"] = sum(1 for e in entries if e[3])
    result["flushes"] = sum(1 for e in entries if e[0] & FLUSH)
    failed_ops = [t for _, t in log_markers if t.startswith("F ")]
    if failed_ops:
        result["failures"].append(("workload", f"an operation failed in the guest: {failed_ops[0]}"))
    _, _, kill_allowed = history.allowed(cl.read_markers_from_disk(disk, fs.marker_sector))
    states = log_states(case, args, entries, log_markers, history)
    if fs.name == "f2fs":
        check_f2fs_states(case, args, work, base, result, entries, kill_allowed, states)
    else:
        check_ext4_states(case, args, work, base, result, entries, kill_allowed, states)


def check_ext4_states(case, args, work, base, result, entries, kill_allowed, states):
    disk, log = os.path.join(work, "disk.img"), os.path.join(work, "write.log")
    state = os.path.join(args.tmpfs, f"state-{case.name}.img")
    shutil.copyfile(disk, state)
    why = check_ext4_image(state, kill_allowed, work, result["versions"])
    result["states"] += 1
    if why:
        result["failures"].append(("kill", why))
    if not case.control and args.recover and case.seed % args.recover == 0:
        why = recover(case, args, work, kill_allowed)
        result["recovered"] = 1
        if why:
            result["failures"].append(("boot after the cut", why))
    for _name, kept, allowed, description in states:
        build_state(case.fs, base, log, entries, kept, state)
        why = check_ext4_image(state, allowed, work, result["versions"])
        result["states"] += 1
        if why:
            result["failures"].append((description, why))
            if case.control and len(result["failures"]) >= 3:
                break  # a control is caught; no need for more
    os.unlink(state)


def check_f2fs_states(case, args, work, base, result, entries, kill_allowed, states):
    """All of a cut's states in one boot: each on its own stretch of one
    disk, mounted in the guest through a loop device (the kernel's roll
    forward), then checked here by fsck.f2fs."""
    fs = case.fs
    disk, log = os.path.join(work, "disk.img"), os.path.join(work, "write.log")
    batch = os.path.join(work, "states.img")
    todo = [("kill", None, kill_allowed, "kill")] + states
    with open(batch, "wb") as f:
        f.truncate(fs.fs_bytes * len(todo))
    copy_sparse(disk, batch, 0, fs.fs_bytes)
    for i, (_name, kept, _allowed, _d) in enumerate(todo[1:], 1):
        build_state(fs, base, log, entries, kept, batch, offset=i * fs.fs_bytes)
    console = os.path.join(work, "states.log")
    append = (f"rdinit=/init af.fs=f2fs af.suite=states af.count={len(todo)} af.stride={fs.fs_bytes} "
              f"af.password={dl.RECOVER_PASSWORD}")
    drives = ["-drive", f"if=none,id=d,format=raw,file={batch}", "-device", "virtio-blk-device,drive=d"]
    text = cl.boot_once(args, append, drives, console, os.path.join(work, "states.err"),
                        cl.BOOT_TIMEOUT + 5 * len(todo))
    if "@@DONE" not in text:
        raise RuntimeError(f"the device did not check the crash states:\n{text[-1500:]}")
    files, lines = dl.console_sections(text)
    nomount = {int(line.split()[1]): line for line in lines if line.startswith("NOMOUNT ")}
    one = os.path.join(work, "state.img")
    for i, (name, _kept, allowed, description) in enumerate(todo):
        result["states"] += 1
        if i in nomount:
            why = "the kernel did not mount it: " + nomount[i]
        elif f"before {i}" not in files:
            why = "the guest did not show its user file"
        else:
            rights, content, _ = files[f"before {i}"]
            why = dl.judge(rights, content, allowed, result["versions"])
            if not why:
                with open(one, "wb") as f:
                    f.truncate(fs.fs_bytes)
                copy_sparse(batch, one, 0, fs.fs_bytes, src_offset=i * fs.fs_bytes)
                why = fsck_failure(fs, one)
                if why:
                    why = "after the kernel's mount: " + why
        if not why and i == 0 and not case.control:
            rc = next((line.split()[2] for line in lines if line.startswith("RC 0 ")), "none")
            why = dl.judge_set(files, " 0", rc) or None
            result["recovered"] = 1
        if why:
            result["failures"].append((description, why))
    os.unlink(batch)


def recheck(args, fs):
    """Checks a kept failing case again from its disk and write log."""
    with open(os.path.join(args.recheck, "failures.json")) as f:
        kept = json.load(f)
    case = Case(fs, kept["seed"], kept["writer"], kept["mount"])
    result = cl.new_result(case)
    result["acked"] = kept["acked"]
    check_states(case, args, args.recheck, os.path.join(args.recheck, "base.img"), result)
    cl.print_case(result)
    return 0 if not result["failures"] else 1


def run_case(case, args):
    """Returns a result dict: states checked, failures (name, why)."""
    result = cl.new_result(case)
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
    if not case.control and (result["failures"] or result["error"]):
        keep = os.path.join(args.cache, "failed", case.name)
        shutil.rmtree(keep, ignore_errors=True)
        os.makedirs(keep)
        for n in ("disk.img", "write.log", "console.log", "qemu.err", "recover.log", "states.log"):
            if os.path.exists(os.path.join(work, n)):
                shutil.move(os.path.join(work, n), os.path.join(keep, n))
        shutil.copyfile(args.base, os.path.join(keep, "base.img"))
        with open(os.path.join(keep, "failures.json"), "w") as f:
            json.dump(result, f, indent=1)
        result["kept"] = keep
        result["recheck"] = f"{cl.command()} --fs {case.fs.name} --recheck {keep}"
    shutil.rmtree(work, ignore_errors=True)
    return result


def replay(args, fs):
    """One case again with its seed; returns its result."""
    started = time.monotonic()
    args.base = os.path.join(args.tmpfs, f"base-{fs.name}.img")
    make_base_image(fs, args.base, args.tmpfs)
    result = run_case(Case(fs, args.replay, args.writer, args.mount or fs.library_modes[0]), args)
    cl.print_case(result)
    block_report(fs, [result], time.monotonic() - started, replay=True)
    return result


# ---- a block file system's suite -------------------------------------------------------

def block_suite(args, fs, seed, minutes):
    """One block file system's run; returns (passed, failed)."""
    args.base = os.path.join(args.tmpfs, f"base-{fs.name}.img")
    make_base_image(fs, args.base, args.tmpfs)
    states = args.states or fs.states
    print(f"== {fs.name}: power cuts for {minutes:g} min, {args.jobs} machines, {states} random states per cut, "
          f"seed {seed}", flush=True)
    rng = random.Random(seed)
    turn = [0]

    def make_case(writer, mount):
        if writer is None:
            mount = fs.library_modes[turn[0] % len(fs.library_modes)]
            turn[0] += 1
            writer = "library"
        return Case(fs, rng.randrange(1, 1 << 30), writer, mount)

    first = [("library", m) for m in fs.library_modes] + fs.controls
    results, caught, seconds = cl.run_cases(args, make_case, first, fs.required, minutes,
                                            lambda case: run_case(case, args))
    return block_report(fs, results, seconds, caught)


def block_report(fs, results, seconds, caught=None, replay=False):
    lib, passed, failed, versions = cl.library_tally(results)
    modes = ", ".join(f"{sum(1 for r in lib if r['mount'] == m)} {fs.modes[m]}" for m in fs.library_modes)
    print(f"== {fs.name}: {len(results)} power cuts (SIGKILL of the VM; library cuts: {modes}), "
          f"{sum(r['states'] for r in results)} crash states checked "
          f"({sum(r['states'] for r in lib)} of the library), "
          f"{sum(r['acked'] for r in lib)} operations acknowledged, "
          f"{sum(1 for r in lib if r['failures'] or r['error'])} cuts with a lost or damaged file, {seconds:.0f} s")
    how = "boots after a cut: the kernel's journal replay" if fs.name == "ext4" else \
        "killed disks mounted by the kernel: its roll forward"
    print(f"== {fs.name}: {sum(r.get('recovered', 0) for r in lib)} {how} gave an allowed file and a set "
          f"through the authfile tool worked on it"
          f"{' (except where FAILED above)' if failed else ''}")
    print(f"== {fs.name}: library states cut during an operation: {versions.get('before', 0)} held the content "
          f"before it, {versions.get('after', 0)} the content after it (a list's items all or none); "
          f"every other state the last acknowledged one")
    if not replay:
        p, f = cl.control_lines(results, fs.controls, fs.required, caught, fs.name)
        passed, failed = passed + p, failed + f
    print(f"== {fs.name}: {passed} passed, {failed} failed", flush=True)
    return passed, failed
