# SPDX-License-Identifier: Apache-2.0
"""Power cuts on the emulated device (run by scripts/device powercut).

Four file systems, each with its own suite, summary and controls:
  ext4, f2fs   on a virtio disk behind QEMU's blklogwrites filter (below);
  ubifs        on simulated raw NAND, cut in the guest (device/nandcut.py);
  jffs2        on SPI NOR flash, the machine killed (device/norcut.py).

The block file systems: each case boots the device with a fresh disk, runs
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
LOG_MAGIC = 0x6A736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
USER_FILE = "/etc/apache2/digest_auth_passwd"
BOOT_TIMEOUT = 180
CUT_AFTER = (0.3, 6.0)  # seconds of workload before the power goes
CONTROL_TRIES = 3


class BlockFs:
    """A file system on the virtio disk: its sizes, mount modes, controls
    and how a crash state is recovered and checked."""

    def __init__(self, name, fs_mib, modes, library_modes, controls, required, states, recover_every):
        self.name = name
        self.fs_bytes = fs_mib << 20
        self.disk_bytes = self.fs_bytes + (8 << 20)
        self.marker_sector = self.fs_bytes // SECTOR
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
        head = f.read(SECTOR)
        if len(head) < 28:
            return entries
        magic, version, _count, sectorsize = struct.unpack_from("<QQQI", head)
        # The log's header is written at the first flush: a disk that was
        # never flushed has none, only its entries.
        if magic != 0 and (magic != LOG_MAGIC or version != 1 or sectorsize != SECTOR):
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
            if sector * SECTOR + count * SECTOR > disk_bytes or offset + SECTOR + data > size:
                break
            entries.append((flags, sector, count, offset + SECTOR if data else 0))
            offset += SECTOR + data
    return entries


def read_markers_from_log(log_path, entries, marker_sector):
    """[(entry index, text)] for every marker write in the log."""
    out = []
    with open(log_path, "rb") as f:
        for i, (flags, sector, count, data) in enumerate(entries):
            if data and sector >= marker_sector:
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


def read_markers_from_disk(image, marker_sector):
    out = []
    with open(image, "rb") as f:
        f.seek(marker_sector * SECTOR)
        while True:
            text = marker_text(f.read(SECTOR))
            if text is None:
                return out
            out.append(text)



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
    dl.run(["debugfs", "-R", f"dump -p {USER_FILE} {dumped}", image], timeout=60)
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
        return (f"scripts/device powercut --fs {self.fs.name} --replay {self.seed} --writer {self.writer} "
                f"--mount {self.mount}")


def make_base_image(fs, path, scratch):
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "etc/apache2"))
    user_file = os.path.join(tree, USER_FILE.lstrip("/"))
    with open(user_file, "w") as f:
        f.write(dl.initial_content())
    os.chown(user_file, 0, dl.SHADOW_GID)
    os.chmod(user_file, 0o640)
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


def boot_once(args, append, drives, console, errfile, timeout, until=("@@DONE", "@@DIED")):
    """Boots the device until its console shows one of until or it powers
    off; returns the console text."""
    with open(errfile, "wb") as err:
        vm = dl.start(dl.qemu_argv(args.kernel, args.initrd, append, console, drives),
                      stdout=subprocess.DEVNULL, stderr=err)
    try:
        dl.wait_for(lambda: vm.poll() is not None or any(u in dl.read_text(console) for u in until), timeout)
    finally:
        dl.stop(vm, timeout=10)
    return dl.read_text(console).replace("\r\n", "\n")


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
    text = boot_once(args, append, drives, console, os.path.join(work, "recover.err"), BOOT_TIMEOUT)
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
            img.seek(offset + sector * SECTOR)
            img.write(log.read(count * SECTOR))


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
    history = dl.History([t for _, t in log_markers] + read_markers_from_disk(disk, fs.marker_sector))
    result["writes"] = sum(1 for e in entries if e[3])
    result["flushes"] = sum(1 for e in entries if e[0] & FLUSH)
    failed_ops = [t for _, t in log_markers if t.startswith("F ")]
    if failed_ops:
        result["failures"].append(("workload", f"an operation failed in the guest: {failed_ops[0]}"))
    _, _, kill_allowed = history.allowed(read_markers_from_disk(disk, fs.marker_sector))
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
    text = boot_once(args, append, drives, console, os.path.join(work, "states.err"),
                     BOOT_TIMEOUT + 5 * len(todo))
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


def new_result(case):
    return {"case": case.name, "fs": case.fs.name, "writer": case.writer, "mount": case.mount,
            "seed": case.seed, "control": case.control, "states": 0, "failures": [], "acked": 0,
            "error": None, "versions": {}, "seconds": 0, "replay": case.replay_command()}


def recheck(args, fs):
    """Checks a kept failing case again from its disk and write log."""
    with open(os.path.join(args.recheck, "failures.json")) as f:
        kept = json.load(f)
    case = Case(fs, kept["seed"], kept["writer"], kept["mount"])
    result = new_result(case)
    result["acked"] = kept["acked"]
    check_states(case, args, args.recheck, os.path.join(args.recheck, "base.img"), result)
    print_case(result)
    return 0 if not result["failures"] else 1


def keep_failed_work(args, case, result, work, ignore=None):
    """Ends a case of the flash suites: a failure of the library keeps its
    whole work folder for a replay, anything else is removed."""
    if not dl.stopping() and not case.control and (result["failures"] or result["error"]):
        keep = os.path.join(args.cache, "failed", case.name)
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(work, keep, ignore=ignore)
        result["kept"] = keep
    shutil.rmtree(work, ignore_errors=True)
    return result


def run_case(case, args):
    """Returns a result dict: states checked, failures (name, why)."""
    result = new_result(case)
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
    shutil.rmtree(work, ignore_errors=True)
    return result


# ---- a block file system's suite -------------------------------------------------------

def run_cases(args, make_case, first, required, minutes, run_one):
    """Runs the (writer, mode) cases of first (one library case of each mode
    and the controls: a short budget still runs them all), then library
    cases of make_case(None, None) on args.jobs machines until minutes have
    passed; a required control that got away (an unlucky cut) is tried
    again, up to CONTROL_TRIES cuts. Returns (results, caught controls,
    seconds)."""
    suite_start = time.monotonic()
    deadline = suite_start + minutes * 60
    lock = threading.Lock()
    results, caught, case_seconds = [], set(), []
    pending = list(first)

    def next_case():
        with lock:
            if pending:
                return make_case(*pending.pop(0))
            estimate = sorted(case_seconds)[len(case_seconds) // 2] if case_seconds else 30
            if time.monotonic() + estimate > deadline:
                return None
            return make_case(None, None)

    def work_cases():
        while True:
            case = next_case()
            if case is None:
                return
            tries = 0
            while True:
                tries += 1
                result = run_one(case)
                if dl.stopping():
                    return  # interrupted: the cleanup has stopped the machines
                with lock:
                    results.append(result)
                    case_seconds.append(result["seconds"])
                    if case.control and result["failures"]:
                        caught.add((case.writer, case.mount))
                print_case(result)
                key = (case.writer, case.mount)
                if not case.control or key in caught or key not in required or tries >= CONTROL_TRIES:
                    break
                case = make_case(*key)

    def worker():
        try:
            work_cases()
        except Exception:
            if not dl.stopping():
                raise

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, caught, time.monotonic() - suite_start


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
    results, caught, seconds = run_cases(args, make_case, first, fs.required, minutes,
                                         lambda case: run_case(case, args))
    return block_report(fs, results, seconds, caught)


def print_case(r):
    if not r["control"]:
        what = "FAILED" if r["failures"] or r["error"] else "ok"
    else:
        what = "caught" if r["failures"] else "error" if r["error"] else "not caught"
    detail = r.get("detail") or f"{r['states']} crash states"
    print(f"   {r['case']}: {what}, {r['acked']} acknowledged, {detail}, {r['seconds']:.0f} s", flush=True)
    if not r["control"]:
        if r["error"]:
            print(f"     error: {r['error']}")
        for name, why in r["failures"]:
            print(f"     {name}: {why}")
        if r.get("kept"):
            recheck = (f"check its states again: scripts/device powercut --fs {r['fs']} --recheck {r['kept']}; "
                       if r["fs"] in FILE_SYSTEMS else "")
            print(f"     kept in {r['kept']}; {recheck}run the case again (seed {r['seed']}): "
                  f"{r['replay']}", flush=True)
    elif r["failures"]:
        name, why = r["failures"][0]
        print(f"     first caught state: {name}: {why.splitlines()[0]}")
    elif r["error"]:
        print(f"     error: {r['error']}")


def control_lines(results, controls, required, caught, tag):
    """Prints each control's line; returns (passed, failed) of the required."""
    passed = failed = 0
    for c in controls:
        runs = [r for r in results if (r["writer"], r["mount"]) == c]
        states_failed = sum(len(r["failures"]) for r in runs)
        ok = c in caught
        print(f"== {tag} control {c[0]} ({c[1]}): {'caught' if ok else 'NOT caught'} "
              f"in {len(runs)} cut(s), {states_failed} failing states or recoveries"
              f"{'' if c in required else ' (reported only)'}")
        if c in required:
            passed, failed = (passed + 1, failed) if ok else (passed, failed + 1)
    return passed, failed


def library_tally(results):
    """The library's own cases of a run: those cases, their passed and
    failed states or recoveries, and how many of them held the content from
    before or after the operation they cut."""
    lib = [r for r in results if not r["control"]]
    passed = failed = 0
    versions = {}
    for r in lib:
        failed += len(r["failures"]) + (1 if r["error"] else 0)
        passed += max(r["states"] - len(r["failures"]), 0)
        for k, v in r["versions"].items():
            versions[k] = versions.get(k, 0) + v
    return lib, passed, failed, versions


def block_report(fs, results, seconds, caught=None, replay=False):
    lib, passed, failed, versions = library_tally(results)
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
        p, f = control_lines(results, fs.controls, fs.required, caught, fs.name)
        passed, failed = passed + p, failed + f
    print(f"== {fs.name}: {passed} passed, {failed} failed", flush=True)
    return passed, failed


# ---- the whole run -----------------------------------------------------------------------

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
    args = ap.parse_args()
    names = [n for n in args.fs.split(",") if n]
    import nandcut
    import norcut
    suites = {"ext4": None, "f2fs": None, "ubifs": nandcut, "jffs2": norcut}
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
        fs = FILE_SYSTEMS.get(names[0])
        if fs is None:
            ap.error("--recheck takes ext4 or f2fs cases")
        return recheck(args, fs)
    if args.replay is not None:
        name = names[0]
        if name in FILE_SYSTEMS:
            fs = FILE_SYSTEMS[name]
            args.base = os.path.join(args.tmpfs, f"base-{fs.name}.img")
            make_base_image(fs, args.base, args.tmpfs)
            result = run_case(Case(fs, args.replay, args.writer, args.mount or fs.library_modes[0]), args)
            print_case(result)
            passed, failed = block_report(fs, [result], time.monotonic() - started, replay=True)
        else:
            result = suites[name].replay(args)
            passed, failed = (0, 1) if result["failures"] or result["error"] else (1, 0)
        if result["control"]:
            return 0 if result["failures"] else 1
        return 0 if failed == 0 else 1

    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1, 1 << 30)
    print(f"== power cuts on {', '.join(names)}: {args.minutes:g} min each, up to {args.jobs} machines, "
          f"seed {seed}", flush=True)
    totals = []
    for name in names:
        if dl.stopping():
            break
        if name in FILE_SYSTEMS:
            totals.append(block_suite(args, FILE_SYSTEMS[name], seed, args.minutes))
        else:
            totals.append(suites[name].suite(args, seed, args.minutes))
    passed, failed = sum(p for p, _ in totals), sum(f for _, f in totals)
    print(f"== all: {', '.join(f'{n} {p} passed, {f} failed' for n, (p, f) in zip(names, totals))}; "
          f"{time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
