# SPDX-License-Identifier: Apache-2.0
"""What every file system's power cuts share (device/blockcut.py for ext4
and f2fs, device/nandcut.py for UBIFS, device/norcut.py for jffs2): the
workload's markers, one boot of the device, a case's result and its
report, and the loop that runs a suite's cases on several machines until
its budget is spent, the controls first."""

import os
import shutil
import subprocess
import threading
import time

import devicelib as dl

SECTOR = 512
USER_FILE = "/etc/apache2/digest_auth_passwd"
BOOT_TIMEOUT = 180
CUT_AFTER = (0.3, 6.0)  # seconds of workload before the power goes
CONTROL_TRIES = 3
# How this run was started, for the commands a failing case prints: with
# the device's release and clock when they were given.
_command = {"powercut": "scripts/device powercut"}


def starting_tree(scratch, name):
    """A folder tree under scratch holding the starting user file, as the
    device has it (root:shadow 0640), for a file system image made from it."""
    tree = os.path.join(scratch, name)
    os.makedirs(os.path.join(tree, "etc/apache2"))
    user_file = os.path.join(tree, USER_FILE.lstrip("/"))
    with open(user_file, "w") as f:
        f.write(dl.initial_content())
    os.chown(user_file, 0, dl.SHADOW_GID)
    os.chmod(user_file, 0o640)
    return tree


def set_command(text):
    _command["powercut"] = text


def command():
    return _command["powercut"]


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
    text = dl.read_text(console).replace("\r\n", "\n")
    dl.check_clock(text)
    return text


def new_result(case):
    return {"case": case.name, "fs": case.fs.name, "writer": case.writer, "mount": case.mount,
            "seed": case.seed, "control": case.control, "states": 0, "failures": [], "acked": 0,
            "error": None, "versions": {}, "seconds": 0, "replay": case.replay_command()}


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
            recheck = f"check its states again: {r['recheck']}; " if r.get("recheck") else ""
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
