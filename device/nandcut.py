# SPDX-License-Identifier: Apache-2.0
"""Power cuts of UBIFS on raw NAND (run by scripts/device powercut --fs ubifs).

The guest simulates a 64 MiB NAND chip (nandsim) in its own memory, so the
power cannot be cut from outside: each boot cuts it several times from the
inside, with the flash stack's own emulation, as the flash stack's own
tests do (device/nand has the guest's side):
  ubi    UBI's tst_emulate_power_cut: the flash is cut off at a random
         erase counter or volume header write (the cut's range chosen here);
  ubifs  UBIFS's tst_recovery: UBIFS picks the moment and the erase block,
         and tears the write it cuts.
Either way the file system turns read-only at the cut; the workload's next
write fails and it stops. The guest then recovers as a device would at its
next boot (unmount, detach, attach, mount: UBI's and UBIFS's recovery), and
shows the user file, which must be root:shadow 0640 and hold the content
after the last acknowledged operation or the one in flight wrote, then
makes one more set on it. UBI's and UBIFS's debugfs self-checks (chk_*) are
on throughout; an error logged after the recovery mount fails the step (the
mount itself logs the torn nodes it repairs; a recovery that fails does not
mount, which fails the step too).

Controls: the two faulty writers, in both cut modes: each must be caught.
"""

import os
import random
import tempfile
import time
import types

import cutlib as cl
import devicelib as dl

MODES = ["ubi", "ubifs"]
CONTROLS = [("nofsync", "ubi"), ("nofsync", "ubifs"), ("nosynctemp", "ubi"), ("nosynctemp", "ubifs")]
REQUIRED = set(CONTROLS)
STEPS = {"ubi": 6, "ubifs": 3}      # cuts per boot
# A step whose cut never came ends cleanly; UBIFS waits up to a minute
# before it cuts.
STEP_SECONDS = {"ubi": 15, "ubifs": 60}


class Case:
    def __init__(self, seed, writer, mount):
        self.seed, self.writer, self.mount = seed, writer, mount
        self.fs = types.SimpleNamespace(name="ubifs")
        self.name = f"ubifs-{writer}-{mount}-{seed}"
        self.control = (writer, mount) in CONTROLS
        rng = random.Random(seed)
        self.plan = []
        # a control needs one caught step, not a whole boot's
        for _ in range(STEPS[mount] if not self.control else 2):
            low = rng.randint(1, 20)
            self.plan.append((rng.randrange(1, 1 << 30), low, low + rng.randint(0, 40)))

    def replay_command(self):
        return f"{cl.command()} --fs ubifs --replay {self.seed} --writer {self.writer} --mount {self.mount}"


def steps_of(text):
    """The console cut at its "@@STEP" lines: [(step, its text)]."""
    out = []
    parts = text.split("@@STEP ")
    for part in parts[1:]:
        step = int(part.split(None, 1)[0])
        out.append((step, part))
    return out


def judge_step(case, step, part, start, result):
    """Problems of one step (a list), and the content the next step starts
    from (None when the device could not go on)."""
    files, lines = dl.console_sections("@@STEP " + part)
    markers = [line for line in lines if line[:2] in ("B ", "A ", "F ")]
    result["acked"] += sum(1 for m in markers if m.startswith("A "))
    cut = "CUT yes" in lines
    result["cuts"] += 1 if cut else 0
    nomount = [line for line in lines if line.startswith("NOMOUNT")]
    if nomount:
        return [f"the recovery mount failed: {nomount[0]}"], None
    if f"before {step}" not in files:
        died = [line for line in lines if line.startswith("DIED")]
        return [f"the device stopped: {died[0] if died else 'no file shown'}"], None
    history = dl.History(markers, start)
    acked, in_flight, allowed = history.allowed(markers)
    problems = []
    rights, content, _ = files[f"before {step}"]
    why = dl.judge(rights, content, allowed, result["versions"])
    if why:
        problems.append(f"after the recovery (acknowledged {acked}"
                        f"{f', in flight {in_flight}' if in_flight else ''}, "
                        f"{'cut' if cut else 'no cut'}): {why}")
    failed = [m for m in markers if m.startswith("F ")]
    if failed and not cut and not case.control:
        problems.append(f"an operation failed with no cut: {failed[0]}")
    rc = next((line.split()[2] for line in lines if line.startswith(f"RC {step} ")), "none")
    why = dl.judge_set(files, f" {step}", rc)
    if why:
        problems.append(why)
    errors = next((line for line in lines if line.startswith(f"ERRORS {step} ")), "")
    if errors.split(None, 2)[2:]:
        problems.append(f"the recovery logged {errors.split(None, 2)[2]}")
    repaired = next((line.split() for line in lines if line.startswith(f"REPAIRED {step} ")), [])
    if len(repaired) > 2 and repaired[2] != "0":
        result["repaired"] = result.get("repaired", 0) + 1
    result["states"] += 1
    after = files.get(f"after {step}")
    return problems, after[1] if after else None


def run_case(case, args):
    result = cl.new_result(case)
    result.update({"fs": "ubifs", "cuts": 0, "replay": case.replay_command()})
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix=case.name + ".", dir=args.tmpfs)
    console = os.path.join(work, "console.log")
    plan = "/".join(f"{s}:{lo}:{hi}" for s, lo, hi in case.plan)
    secs = STEP_SECONDS[case.mount]
    append = (f"rdinit=/init af.fs=ubifs af.suite=nand af.mode={case.mount} af.writer={case.writer} "
              f"af.plan={plan} af.secs={secs} af.password={dl.RECOVER_PASSWORD}")
    try:
        text = cl.boot_once(args, append, [], console, os.path.join(work, "qemu.err"),
                            cl.BOOT_TIMEOUT + len(case.plan) * (secs + 60),
                            until=("@@DONE",))  # a faulty writer's "@@DIED" is not the guest's
        start = dl.initial_content()
        for step, part in steps_of(text):
            problems, start = judge_step(case, step, part, start, result)
            result["failures"] += [(f"step {step}", p) for p in problems]
            if start is None:
                break
        if "@@DONE" not in text and not result["failures"]:
            result["failures"].append(("boot", "the device did not finish:\n" + text[-1500:]))
    except Exception as e:  # an error of the harness or the device fails the case
        result["error"] = str(e)
    result["seconds"] = time.monotonic() - started
    result["detail"] = f"{result['states']} recoveries after {result['cuts']} cuts"
    return cl.keep_failed_work(args, case, result, work)


def replay(args):
    case = Case(args.replay, args.writer, args.mount or "ubi")
    result = run_case(case, args)
    cl.print_case(result)
    return result


def suite(args, seed, minutes):
    print(f"== ubifs: emulated power cuts for {minutes:g} min, {args.jobs} machines, "
          f"{STEPS['ubi']} UBI or {STEPS['ubifs']} UBIFS cuts a boot, seed {seed}", flush=True)
    rng = random.Random(seed + 2)
    turn = [0]

    def make_case(writer, mount):
        if writer is None:
            mount = MODES[turn[0] % 2]
            writer = "library"
            turn[0] += 1
        return Case(rng.randrange(1, 1 << 30), writer, mount)

    results, caught, seconds = cl.run_cases(args, make_case, [("library", m) for m in MODES] + CONTROLS,
                                            REQUIRED, minutes,
                                            lambda case: run_case(case, args))
    lib, passed, failed, versions = cl.library_tally(results)
    by_mode = ", ".join(f"{sum(r['cuts'] for r in lib if r['mount'] == m)} by {m}" for m in MODES)
    print(f"== ubifs: {len(results)} boots, {sum(r['cuts'] for r in results)} emulated cuts "
          f"(of the library {by_mode}), {sum(r['states'] for r in lib)} recoveries of the library checked, "
          f"{sum(r['acked'] for r in lib)} operations acknowledged, "
          f"{sum(1 for r in lib if r['failures'] or r['error'])} boots with a lost or damaged file, {seconds:.0f} s")
    print(f"== ubifs: {sum(r.get('repaired', 0) for r in lib)} of the library's recovery mounts logged torn nodes "
          f"they repaired (UBIFS's cut tears the write it cuts)")
    print(f"== ubifs: library recoveries cut during an operation: {versions.get('before', 0)} held the content "
          f"before it, {versions.get('after', 0)} the content after it; every other one the last acknowledged one")
    p, f = cl.control_lines(results, CONTROLS, REQUIRED, caught, "ubifs")
    passed, failed = passed + p, failed + f
    print(f"== ubifs: {passed} passed, {failed} failed", flush=True)
    return passed, failed
