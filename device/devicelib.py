# SPDX-License-Identifier: Apache-2.0
"""Pieces the device suites share: the virtual machine, bounded waits,
cleanup of every process started, the model of the user file and the
judgement of a file found after a power cut."""

import base64
import hashlib
import os
import signal
import socket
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
_clock = {"seconds": None}  # the devices' clock, when set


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


def set_clock(seconds):
    """Every device started from now on boots with its RTC at seconds since
    the epoch (UTC), and its init sets the system clock from it."""
    _clock["seconds"] = seconds


def clock_args():
    """QEMU's arguments and the kernel command line's words for the clock:
    the RTC at the time, and the time for the init, which sets the system
    clock (the kernel takes no RTC time past 2038 at boot)."""
    seconds = _clock["seconds"]
    if seconds is None:
        return [], ""
    return ["-rtc", "base=" + time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds))], f" af.clock={seconds}"


def check_clock(text):
    """Raises when the clock was set and the device's console does not show
    its system clock there (its init's "@@CLOCK SECONDS")."""
    seconds = _clock["seconds"]
    if seconds is None:
        return
    shown = [line.split()[1] for line in text.replace("\r", "").split("\n") if line.startswith("@@CLOCK ")]
    if not shown or not shown[0].isdigit() or abs(int(shown[0]) - seconds) > 600:
        raise RuntimeError(f"the device's clock is not at {seconds}: {shown or 'not shown'}\n{text[-1500:]}")


def qemu_argv(kernel, initrd, append, console, drive_args, nic_args=("-nic", "none")):
    rtc, clock = clock_args()
    return [
        "qemu-system-arm", "-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "512",
        "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=ttyAMA0 quiet loglevel=3 panic=-1 " + append + clock,
        "-serial", f"file:{console}", *rtc, *nic_args, *drive_args,
    ]


def ctl_exchange(port, line, timeout):
    """Sends one command line to the device's command port on 127.0.0.1 and
    returns (status, output) from its answer, "OUTPUT rc=STATUS"; status is
    None when the answer holds no status. Raises OSError as the socket does."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(line.encode() + b"\n")
        s.shutdown(socket.SHUT_WR)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    text = data.decode(errors="replace")
    if "rc=" not in text:
        return None, text
    body, _, rc = text.rpartition("rc=")
    return int(rc.strip() or 1), body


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


# ---- what the user file may hold after a cut -----------------------------------

class History:
    """The operations the markers announce and the contents each leaves,
    from a starting content."""

    def __init__(self, markers, start=None):
        self.ops = {}
        for text in markers:
            words = text.split(" ", 2)
            if words[0] == "B":
                self.ops[int(words[1])] = words[2]
        self.after = {0: initial_content() if start is None else start}
        self.during = {}
        n = 1
        while n in self.ops:
            steps = versions_of(self.after[n - 1], self.ops[n])
            self.during[n] = steps
            self.after[n] = steps[-1]
            n += 1

    def allowed(self, markers):
        """(acknowledged, in flight, allowed contents) once the given markers
        have been written: after "A n" only the content after n; after "B n"
        (or "F n", a failed call) the content before n or any content n
        wrote."""
        if not markers:
            return 0, None, [self.after[0]]
        kind, n = markers[-1].split(" ", 2)[:2]
        n = int(n)
        if kind == "A":
            return n, None, [self.after[n]]
        return n - 1, n, [self.after[n - 1], *self.during.get(n, [])]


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


def judge(rights, content, allowed, versions=None):
    """None when a user file found after a cut (rights "uid gid mode" or
    "missing") is correct, else why not. Counts in versions which of the
    allowed contents it held: "before" or "after" the call in flight."""
    if rights == "missing":
        return "the user file is missing"
    problems = []
    if rights != f"0 {SHADOW_GID} 640":
        problems.append(f"owner and mode {rights}, not 0 {SHADOW_GID} 640")
    if content not in allowed:
        problems.append(describe_mismatch(content, allowed))
    elif versions is not None and len(allowed) > 1:
        which = "before" if allowed.index(content) == 0 else "after"
        versions[which] = versions.get(which, 0) + 1
    return "; ".join(problems) or None


RECOVER_PASSWORD = "after-the-cut"


def console_sections(text):
    """The guest's shown files, by name: {name: (rights, content, folder)},
    and its other "@@" lines, in order."""
    text = text.replace("\r\n", "\n")
    files, lines = {}, []
    rest = text
    while "@@" in rest:
        rest = rest[rest.index("@@") + 2:]
        line, _, after = rest.partition("\n")
        if line.startswith("FILE "):
            words = line.split()
            # "FILE NAME [STEP] RIGHTS...": the rights are "missing" or three numbers
            if words[-1] == "missing":
                name, rights = " ".join(words[1:-1]), "missing"
            else:
                name, rights = " ".join(words[1:-3]), " ".join(words[-3:])
            end = after.find("@@END")
            content = after[:end] if end >= 0 else after
            files[name] = [rights, content, []]
            rest = after[end:] if end >= 0 else ""
        elif line.startswith("DIR "):
            words = line.split()
            for name in files:
                if line.startswith(f"DIR {name} ") or line == f"DIR {name}":
                    files[name][2] = line[len(f"DIR {name}"):].split()
            lines.append(line)
        else:
            lines.append(line)
    return files, lines


def judge_set(files, suffix, rc):
    """Problems of the set the guest made after a recovery ("" when none)."""
    before, after = files.get("before" + suffix), files.get("after" + suffix)
    if before is None or after is None:
        return "the guest did not show the file before and after its set"
    problems = []
    if rc != "0":
        problems.append(f"authfile set after the cut failed with {rc}")
    elif after[1] != apply_set(before[1], "recovered", RECOVER_PASSWORD):
        problems.append("the set after the cut did not give the expected file")
    if after[0] != f"0 {SHADOW_GID} 640":
        problems.append(f"after the set the file is {after[0]}, not 0 {SHADOW_GID} 640")
    if ".tmp_digest_auth_passwd" in after[2]:
        problems.append("a temporary file is left after the set")
    return "; ".join(problems)
