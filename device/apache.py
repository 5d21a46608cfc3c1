# SPDX-License-Identifier: Apache-2.0
"""Apache on the emulated device (run by scripts/device apache).

Boots the armhf root file system (Apache prefork with mod_auth_digest and
mod_authn_file, workers in group shadow, the project's authfile and
library), changes users through the library on the device and logs in
from this machine with curl --digest through a port forward on loopback:
200 for the right password, 401 for a wrong one, after every kind of
change, and while the device rewrites the file in a loop.

The WS realm is left out: its entries are keyed by the base64 form of the
user name while the hash covers the plain name, which the stock
mod_authn_file cannot look up (it finds a user by the name as sent).
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelib as dl  # noqa: E402

BOOT_TIMEOUT = 240
CHURN_SECONDS = 40


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Device:
    def __init__(self, args, work):
        self.work = work
        self.http, self.ctl_port = free_port(), free_port()
        self.console = os.path.join(work, "console.log")
        disk = os.path.join(work, "root.ext4")
        shutil.copyfile(args.root, disk)
        drives = ["-drive", f"if=none,id=root,format=raw,file={disk}",
                  "-device", "virtio-blk-device,drive=root"]
        nic = ["-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{self.http}-:80,"
                          f"hostfwd=tcp:127.0.0.1:{self.ctl_port}-:81",
               "-device", "virtio-net-device,netdev=net0"]
        with open(os.path.join(work, "qemu.err"), "wb") as err:
            self.vm = dl.start(dl.qemu_argv(args.kernel, args.initrd, "rdinit=/init af.suite=apache",
                                            self.console, drives, nic),
                               stdout=subprocess.DEVNULL, stderr=err)

    def wait_ready(self):
        def ready():
            text = dl.read_text(self.console)
            return "@@READY" in text or "@@DIED" in text or self.vm.poll() is not None
        dl.wait_for(ready, BOOT_TIMEOUT)
        text = dl.read_text(self.console)
        if "@@READY" not in text or "@@DIED" in text:
            raise RuntimeError(f"the device did not start Apache:\n{text[-3000:]}")
        dl.check_clock(text)

    def ctl(self, line, timeout=60):
        """Runs one command on the device; returns (status, output)."""
        end = time.monotonic() + timeout
        while True:
            try:
                rc, body = dl.ctl_exchange(self.ctl_port, line, timeout)
                if rc is not None:
                    return rc, body
            except OSError:
                pass
            if time.monotonic() > end:
                raise RuntimeError(f"no answer from the device to {line.split()[0]!r}")
            time.sleep(0.5)

    def login(self, user, password):
        """The HTTP status of a Digest login as user with password."""
        result = dl.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                         "-u", f"{user}:{password}", "--max-time", "30",
                         f"http://127.0.0.1:{self.http}/private/index.html"], timeout=60)
        return result.stdout.strip() or "none"


def main():
    ap = argparse.ArgumentParser(prog="scripts/device apache")
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--root", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("--clock", type=int, default=None, help="the device's clock, seconds since the epoch")
    args = ap.parse_args()
    if args.clock is not None:
        dl.set_clock(args.clock)
    work = tempfile.mkdtemp(prefix="authfile-apache.")
    keep = [False]

    def cleanup():
        if keep[0]:
            dest = os.path.join(args.cache, "failed", "apache")
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(work, dest)
            print(f"   the device's disk, console log and Apache's error log are kept in {dest}")
        shutil.rmtree(work, ignore_errors=True)

    dl.install_cleanup(cleanup)
    started = time.monotonic()
    passed = failed = 0

    def expect(what, got, want):
        nonlocal passed, failed
        if got == want:
            passed += 1
        else:
            failed += 1
            keep[0] = True
            print(f"   FAILED {what}: {got}, expected {want}", flush=True)

    device = None
    booted = 0.0
    try:
        device = Device(args, work)
        device.wait_ready()
        booted = time.monotonic() - started
        clock = "" if args.clock is None else time.strftime(", its clock at %Y-%m-%d %H:%M:%S UTC",
                                                             time.gmtime(args.clock))
        print(f"== the device serves on 127.0.0.1:{device.http} after {booted:.0f} s{clock}", flush=True)

        def step(name, commands, logins):
            for c in commands:
                rc, out = device.ctl(c)
                expect(f"{name}: device command {c.split()[0]}", rc, 0)
                if rc != 0:
                    print(out)
            for user, password, status in logins:
                expect(f"{name}: login {user} with {'the right' if status == '200' else 'a wrong'} password",
                       device.login(user, password), status)
            print(f"   {name}: {len(logins)} logins as expected" if not keep[0] else f"   {name} done", flush=True)

        step("init", [], [("root", dl.ROOT_PASSWORD, "200"), ("root", "wrong", "401"), ("alice", "a1", "401")])
        step("set", ["set alice a1"], [("alice", "a1", "200"), ("alice", "a2", "401"), ("root", dl.ROOT_PASSWORD, "200")])
        step("change", ["set alice a2"], [("alice", "a2", "200"), ("alice", "a1", "401")])
        step("delete", ["delete alice"], [("alice", "a2", "401"), ("root", dl.ROOT_PASSWORD, "200")])
        step("set list", ["setlist bob:b1 carol:c1 dave:d1"],
             [("bob", "b1", "200"), ("carol", "c1", "200"), ("dave", "d1", "200"), ("carol", "b1", "401")])
        step("delete list", ["deletelist bob dave"],
             [("bob", "b1", "401"), ("dave", "d1", "401"), ("carol", "c1", "200")])
        step("init again", ["set erin e1", "init"],
             [("erin", "e1", "401"), ("carol", "c1", "401"), ("root", dl.ROOT_PASSWORD, "200")])

        # Logins while the device rewrites the file over and over: a missing or
        # torn file would turn a right password into a 401 (or a 500).
        rc, _ = device.ctl("setlist steady:s1 other:o1")
        expect("churn: set the steady users", rc, 0)
        rc, _ = device.ctl(f"churn {CHURN_SECONDS}")
        expect("churn: start", rc, 0)
        end = time.monotonic() + CHURN_SECONDS
        logins = wrong = bad = 0
        while time.monotonic() < end:
            user, password = ("steady", "s1") if logins % 2 == 0 else ("other", "o1")
            got = device.login(user, password)
            logins += 1
            if got != "200":
                bad += 1
                print(f"   FAILED login {user} during the rewrites: {got}", flush=True)
            if logins % 10 == 0:
                wrong += 1
                got = device.login("steady", "not-it")
                if got != "401":
                    bad += 1
                    print(f"   FAILED wrong password during the rewrites: {got}", flush=True)
        expect("churn: logins during the rewrites", bad, 0)
        status = dl.wait_for(lambda: device.ctl("churned")[1].strip(), 120, interval=2)
        rounds, _, churn_rc = (status or "0 1").partition(" ")
        expect("churn: every rewrite succeeded on the device", churn_rc.strip(), "0")
        print(f"   rewrites: {rounds} rounds of 3 rewrites on the device; {logins} right-password logins "
              f"and {wrong} wrong-password logins from the host during them, {bad} unexpected", flush=True)
        rc, out = device.ctl("show")
        lines = out.splitlines()
        expect("final file is root:shadow 0640", lines[0] if lines else "nothing", f"0 {dl.SHADOW_GID} 640")
        step("after the rewrites", [], [("churner", f"churn-{rounds}", "200"), ("steady", "s1", "200")])

    except Exception as e:  # a device that does not start or answer fails the suite
        failed += 1
        keep[0] = True
        print(f"   FAILED: {e}", flush=True)
    if device is None:
        print(f"{passed} passed, {failed} failed", flush=True)
        return 1
    try:
        device.ctl("sync", timeout=10)  # Apache's error log onto the disk, for the record
    except RuntimeError:
        pass
    dl.stop(device.vm)
    errlog = dl.run(["debugfs", "-c", "-R", "cat /var/log/apache2/error.log", os.path.join(work, "root.ext4")]).stdout
    with open(os.path.join(work, "apache-error.log"), "w") as f:
        f.write(errlog)
    print(f"== Apache on the device: boot {booted:.0f} s, whole suite {time.monotonic() - started:.0f} s")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
