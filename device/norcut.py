# SPDX-License-Identifier: Apache-2.0
"""Power cuts of jffs2 on SPI NOR flash (run by scripts/device powercut --fs jffs2).

The device is an ASPEED AST2600 evaluation board (qemu-system-arm -M
ast2600-evb, the board's device tree from the kernel package): QEMU backs
its 64 MiB NOR flash with a file here, so stopping the machine is a true
power cut. jffs2 lives on the flash's "rwfs" partition; the workload's
markers go to an SD card in the board's eMMC slot. A case is a chain of
cuts on one flash: each boot mounts jffs2 (its scan of the flash is its
recovery), shows the user file, which must hold the content after the last
operation acknowledged before the last cut (or the one in flight), makes one
more set, then runs the workload until the power goes at a random moment.

QEMU writes the flash's file behind the guest's back (the guest sees a
write done before the file has it), so a cut first stops the machine
through QMP, which finishes every write the guest has made, then kills it.
A failing recovery is checked again on a saved copy of the flash before it
is believed.

Controls: the two faulty writers, reported only: jffs2 writes a file's data
through to the flash at write(), so they are no fault here.
"""

import json
import os
import random
import shutil
import socket
import subprocess
import tempfile
import time
import types

import cutlib as cl
import devicelib as dl

FLASH_BYTES = 64 << 20
RWFS = (0x2A00000, 0x4000000)  # the board's device tree's "rwfs" partition
ERASE_BYTES = 4096  # the kernel uses the flash's 4 KiB sectors
MARKER_BYTES = 4 << 20
CUTS_PER_CASE = 3
CONTROLS = [("nofsync", "nor"), ("nosynctemp", "nor")]
REQUIRED = set()


class Case:
    def __init__(self, seed, writer, mount="nor"):
        self.seed, self.writer, self.mount = seed, writer, mount
        self.fs = types.SimpleNamespace(name="jffs2")
        self.name = f"jffs2-{writer}-{seed}"
        self.control = (writer, mount) in CONTROLS

    def replay_command(self):
        return f"{cl.command()} --fs jffs2 --replay {self.seed} --writer {self.writer}"


def make_flash(path, scratch):
    """The erased flash with jffs2 holding the starting user file in rwfs."""
    tree = cl.starting_tree(scratch, "jffs2-tree")
    image = os.path.join(scratch, "rwfs.img")
    result = dl.run(["mkfs.jffs2", "-l", "-e", str(ERASE_BYTES), f"--pad={RWFS[1] - RWFS[0]}",
                     "-r", tree, "-o", image], timeout=60)
    if result.returncode != 0:
        raise RuntimeError("mkfs.jffs2 failed:\n" + result.stdout)
    with open(path, "wb") as f:
        f.write(b"\xff" * FLASH_BYTES)
        f.seek(RWFS[0])
        with open(image, "rb") as i:
            f.write(i.read())
    shutil.rmtree(tree)
    os.unlink(image)


def qemu_argv(args, append, console, flash, marker, qmp):
    rtc, clock = dl.clock_args()
    return ["qemu-system-arm", "-M", "ast2600-evb", "-m", "1G", "-nodefaults", "-display", "none",
            "-no-reboot", "-kernel", args.kernel, "-dtb", args.dtb, "-initrd", args.initrd,
            "-append", "console=ttyS4,115200 vmalloc=768M quiet loglevel=3 panic=-1 rdinit=/init af.fs=jffs2 "
            "af.suite=nor " + append + clock, *rtc,
            "-serial", f"file:{console}", "-nic", "none", "-qmp", f"unix:{qmp},server=on,wait=off",
            "-drive", f"file={flash},format=raw,if=mtd",
            "-drive", f"file={marker},format=raw,if=sd,index=2"]


def qmp_stop(path):
    """Stops the machine's processors and waits until QEMU has finished
    every write it took (QMP "stop" drains the block layer)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(20)
        s.connect(path)
        f = s.makefile("rw")
        f.readline()  # the greeting
        for command in ("qmp_capabilities", "stop"):
            f.write(json.dumps({"execute": command}) + "\n")
            f.flush()
            while True:
                reply = json.loads(f.readline())
                if "return" in reply or "error" in reply:
                    break


def boot(args, work, flash, writer, seed, cut_after):
    """One boot on flash: its console text, and whether the power was cut
    (False: the guest ended by itself)."""
    console, marker, qmp = (os.path.join(work, n) for n in ("console.log", "marker.img", "qmp.sock"))
    for p in (console, qmp):
        if os.path.exists(p):
            os.unlink(p)
    with open(marker, "wb") as f:
        f.truncate(MARKER_BYTES)
    append = f"af.writer={writer} af.seed={seed} af.password={dl.RECOVER_PASSWORD}"
    with open(os.path.join(work, "qemu.err"), "wb") as err:
        vm = dl.start(qemu_argv(args, append, console, flash, marker, qmp), stdout=subprocess.DEVNULL, stderr=err)
    try:
        def up():
            text = dl.read_text(console)
            return "@@READY" in text or "@@DONE" in text or "@@DIED" in text or vm.poll() is not None
        dl.wait_for(up, cl.BOOT_TIMEOUT)
        text = dl.read_text(console)
        dl.check_clock(text)
        if writer == "none" or "@@READY" not in text:
            dl.wait_for(lambda: vm.poll() is not None, 30)
            return dl.read_text(console).replace("\r\n", "\n"), False
        dl.wait_for(lambda: vm.poll() is not None, cut_after)
        if vm.poll() is not None:
            raise RuntimeError(f"the device stopped by itself:\n{dl.read_text(console)[-1500:]}")
        qmp_stop(qmp)
    finally:
        dl.stop(vm)  # the power cut
    return dl.read_text(console).replace("\r\n", "\n"), True


def judge_boot(text, allowed, versions):
    """Problems of a boot's recovery and set; the content after its set."""
    files, lines = dl.console_sections(text)
    if "before" not in files:
        died = [line for line in lines if line.startswith("DIED")]
        return [f"the device did not show the file: {died[0] if died else text[-800:]}"], None
    problems = []
    why = dl.judge(files["before"][0], files["before"][1], allowed, versions)
    if why:
        problems.append("after the mount scan: " + why)
    rc = next((line[3:].strip() for line in lines if line.startswith("RC ")), "none")
    why = dl.judge_set(files, "", rc)
    if why:
        problems.append(why)
    after = files.get("after")
    return problems, after[1] if after else None


def run_case(case, args):
    result = cl.new_result(case)
    result.update({"fs": "jffs2", "cuts": 0, "replay": case.replay_command()})
    started = time.monotonic()
    rng = random.Random(case.seed)
    work = tempfile.mkdtemp(prefix=case.name + ".", dir=args.tmpfs)
    flash, saved = os.path.join(work, "flash.img"), os.path.join(work, "flash-before.img")
    shutil.copyfile(args.flash, flash)
    allowed, start = [dl.initial_content()], None
    try:
        for k in range(CUTS_PER_CASE + 1):
            last = k == CUTS_PER_CASE
            shutil.copyfile(flash, saved)
            text, cut = boot(args, work, flash, "none" if last else case.writer,
                             rng.randrange(1, 1 << 30), rng.uniform(*cl.CUT_AFTER))
            problems, start = judge_boot(text, allowed, result["versions"])
            if k:
                result["states"] += 1
            if problems:
                problems = recheck(args, work, saved, allowed, problems)
            result["failures"] += [(f"recovery {k}" if k else "first boot", p) for p in problems]
            if start is None or problems:
                break
            if last:
                break
            result["cuts"] += 1 if cut else 0
            markers = cl.read_markers_from_disk(os.path.join(work, "marker.img"), 0)
            result["acked"] += sum(1 for m in markers if m.startswith("A "))
            failed = [m for m in markers if m.startswith("F ")]
            if failed and not case.control:
                result["failures"].append((f"cut {k + 1}", f"an operation failed in the guest: {failed[0]}"))
                break
            _, _, allowed = dl.History(markers, start).allowed(markers)
    except Exception as e:  # an error of the harness or the device fails the case
        result["error"] = str(e)
    result["seconds"] = time.monotonic() - started
    result["detail"] = f"{result['states']} recoveries after {result['cuts']} cuts"
    return cl.keep_failed_work(args, case, result, work, shutil.ignore_patterns("qmp.sock"))


def recheck(args, work, saved, allowed, problems):
    """Boots once more on a copy of the flash as the failing boot found it:
    a failure stands only if the mount scan gives a wrong file again."""
    again = os.path.join(work, "recheck")
    os.makedirs(again, exist_ok=True)
    copy = os.path.join(again, "flash.img")
    shutil.copyfile(saved, copy)
    text, _ = boot(args, again, copy, "none", 1, 0)
    problems_again, _ = judge_boot(text, allowed, None)
    if not problems_again:
        return [f"(not confirmed: a second mount of the same flash gave an allowed file) {p}" for p in problems]
    return [f"{p} (confirmed by a second mount of the same flash)" for p in problems]


def prepare(args):
    if not getattr(args, "flash", None):
        args.flash = os.path.join(args.tmpfs, "flash-base.img")
        make_flash(args.flash, args.tmpfs)


def replay(args):
    prepare(args)
    result = run_case(Case(args.replay, args.writer), args)
    cl.print_case(result)
    return result


def suite(args, seed, minutes):
    prepare(args)
    # Each board takes 1 GiB and a core of its own.
    jobs = max(1, min(args.jobs, 4))
    print(f"== jffs2: power cuts for {minutes:g} min, {jobs} machines, {CUTS_PER_CASE} cuts a flash, "
          f"seed {seed}", flush=True)
    rng = random.Random(seed + 3)

    def make_case(writer, mount):
        return Case(rng.randrange(1, 1 << 30), writer or "library")

    saved_jobs, args.jobs = args.jobs, jobs
    results, caught, seconds = cl.run_cases(args, make_case, [("library", "nor")] + CONTROLS, REQUIRED, minutes,
                                            lambda case: run_case(case, args))
    args.jobs = saved_jobs
    lib, passed, failed, versions = cl.library_tally(results)
    print(f"== jffs2: {sum(r['cuts'] for r in results)} power cuts (QMP stop, then SIGKILL), "
          f"{sum(r['states'] for r in lib)} mount scans of the library's flash checked, "
          f"{sum(r['acked'] for r in lib)} operations acknowledged, "
          f"{sum(1 for r in lib if r['failures'] or r['error'])} cases with a lost or damaged file, {seconds:.0f} s")
    print(f"== jffs2: library recoveries cut during an operation: {versions.get('before', 0)} held the content "
          f"before it, {versions.get('after', 0)} the content after it; every other one the last acknowledged one")
    p, f = cl.control_lines(results, CONTROLS, REQUIRED, caught, "jffs2")
    passed, failed = passed + p, failed + f
    print(f"== jffs2: {passed} passed, {failed} failed", flush=True)
    return passed, failed
