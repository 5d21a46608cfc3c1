# SPDX-License-Identifier: Apache-2.0
"""Pieces both device suites share: the virtual machine, bounded waits,
cleanup of every process started, and the model of the user file."""

import base64
import hashlib
import os
import signal
import subprocess
import sys
import threading
import time

BRAND, SERNO = "Acme", "00123"
PLAIN_REALM = f"{BRAND}_{SERNO}"
WS_REALM = f"{BRAND}_WS_{SERNO}"
ROOT_PASSWORD = "lamp"  # initial_root_password of the device's /etc/authfile.conf
SHADOW_GID = 42

_children = {}
_children_lock = threading.Lock()
_stopping = []


def start(argv, **kw):
    """Starts a process in a session of its own and remembers its pid."""
    with _children_lock:
        if _stopping:
            raise RuntimeError("stopping")
        proc = subprocess.Popen(argv, start_new_session=True, **kw)
        _children[proc.pid] = proc
    return proc


def stop(proc, sig=signal.SIGKILL, timeout=10):
    """Sends sig to proc (by its pid) and waits for it, at most timeout s."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
        except ProcessLookupError:
            pass
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=timeout)
    with _children_lock:
        _children.pop(proc.pid, None)


def stopping():
    return bool(_stopping)


def stop_all():
    with _children_lock:
        _stopping.append(1)
        procs = list(_children.values())
    for proc in procs:
        try:
            stop(proc)
        except Exception:  # cleanup goes on for the others
            pass


def install_cleanup(extra):
    """Stops every started process and runs extra() on any exit."""
    done = []

    def cleanup():
        if done:
            return
        done.append(1)
        stop_all()
        extra()

    def on_signal(signum, _frame):
        print(f"== stopped by signal {signum}; every machine stopped, scratch space removed", flush=True)
        cleanup()
        sys.exit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    import atexit

    atexit.register(cleanup)
    return cleanup


def run(argv, timeout=120, **kw):
    """Runs a command to its end, bounded by timeout; returns CompletedProcess."""
    proc = start(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        stop(proc)
        raise RuntimeError(f"{argv[0]} did not finish in {timeout} s")
    with _children_lock:
        _children.pop(proc.pid, None)
    return subprocess.CompletedProcess(argv, proc.returncode, out.decode(errors="replace"), "")


def qemu_argv(kernel, initrd, append, console, drive_args, nic_args=("-nic", "none")):
    return [
        "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "512",
        "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyAMA0 quiet loglevel=3 panic=-1 " + append,
        "-serial", f"file:{console}", *nic_args, *drive_args,
    ]


def wait_for(predicate, timeout, interval=0.1):
    """Polls predicate until it is true or timeout s have passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except FileNotFoundError:
        return ""


# ---- the user file, as the library writes it ---------------------------------

def entry(user, password, ws=False):
    realm = WS_REALM if ws else PLAIN_REALM
    key = base64.b64encode(user.encode()).decode() if ws else user
    digest = hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()
    return f"{key}:{realm}:{digest}\n"


def _matches(line, key, realm):
    if line.startswith("#"):
        return False
    fields = line.split(":", 2)
    return len(fields) >= 2 and fields[0] == key and fields[1] == realm


def apply_set(content, user, password, ws=False):
    """The entry in place of the user's first line in the realm, his other
    lines there dropped; appended when he has none."""
    realm = WS_REALM if ws else PLAIN_REALM
    key = base64.b64encode(user.encode()).decode() if ws else user
    lines = content.splitlines(keepends=True)
    kept, placed = [], False
    for line in lines:
        if not _matches(line, key, realm):
            kept.append(line)
        elif not placed:
            kept.append(entry(user, password, ws))
            placed = True
    return "".join(kept) if placed else content + entry(user, password, ws)


def apply_delete(content, user, ws=False):
    """Every line of the user in the realm removed."""
    realm = WS_REALM if ws else PLAIN_REALM
    key = base64.b64encode(user.encode()).decode() if ws else user
    lines = content.splitlines(keepends=True)
    return "".join(line for line in lines if not _matches(line, key, realm))


def versions_of(content, op):
    """The contents op leaves, one per rewrite of the file: the last is the
    content after op. A list is one rewrite, so it leaves one content too:
    a state holding only some of its items is a fault."""
    words = op.split()
    kind, args = words[0], words[1:]
    out = []
    if kind == "set":
        out.append(apply_set(content, args[0], args[1]))
    elif kind == "wsset":
        out.append(apply_set(content, args[0], args[1], ws=True))
    elif kind == "delete":
        out.append(apply_delete(content, args[0]))
    elif kind == "setlist":
        for item in args:
            user, password = item.split(":", 1)
            content = apply_set(content, user, password)
        out.append(content)
    elif kind == "deletelist":
        for user in args:
            content = apply_delete(content, user)
        out.append(content)
    elif kind == "init":
        out.append(entry("root", ROOT_PASSWORD))
    else:
        raise ValueError(f"unknown operation {op!r}")
    return out


def initial_content():
    """The file every power-cut run starts from: entries of both realms, a
    foreign realm, a comment and an empty line, which must all survive
    every rewrite byte for byte."""
    text = "# users of the device's web interface\n"
    text += entry("root", "initial")
    for i in range(0, 12):
        text += entry(f"user{i:02d}", f"password{i}")
    text += "\n"
    text += "legacy:Other_realm:0123456789abcdef0123456789abcdef\n"
    text += entry("user03", "ws-password", ws=True)
    text += entry("operator", "op-password", ws=True)
    return text
