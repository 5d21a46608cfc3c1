# SPDX-License-Identifier: Apache-2.0
"""The fleet of scripts/fleet: hosts in network and mount namespaces of
their own, each running sshd on its own address of a bridge, the
emulated armhf device reached through a QEMU port forward, the syslog
socket of every host, and the teardown of everything started.

Every address lives inside namespaces made here: the bridge and the
controller's side (Ansible, QEMU, curl) are in a controller namespace of
their own, so nothing reaches or leaves the machine's own network."""

import base64
import ctypes
import hashlib
import os
import select
import shutil
import signal
import socket
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUBNET = "10.213"  # inside the fleet's own namespaces only
BRAND = "Acme"
SHADOW_GID = 42
APACHE_SIZE = "4m"
FULL_SIZE = "64k"  # the host whose storage is full
USER_FILE = "etc/apache2/digest_auth_passwd"


def run(argv, timeout=120, check=True, **kw):
    """Runs argv to its end; returns its standard output."""
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({res.returncode}): "
                           f"{res.stderr.decode(errors='replace').strip()}")
    return res.stdout.decode(errors="replace")


def realms(serial):
    return f"{BRAND}_{serial}", f"{BRAND}_WS_{serial}"


def digest(user, realm, password):
    return hashlib.md5(f"{user}:{realm}:{password}".encode()).hexdigest()


def ws_key(user):
    return base64.b64encode(user.encode()).decode()


def shown(name):
    """A name as the authfile tool prints it: printable ASCII as it is, a
    backslash doubled, every other byte as \\xHH."""
    return "".join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else "\\\\" if b == 0x5c else f"\\x{b:02x}"
                   for b in name.encode())


def sha512_crypt(password):
    """password's shadow hash ($6$), by openssl (Python's crypt is gone
    from newer Pythons)."""
    return run(["openssl", "passwd", "-6", "-stdin"], input=password.encode()).strip()


class Host:
    """One host: its namespace, address, directory, sshd process and its
    part in the suite (kind: healthy, full, notool, nofile, notroot; a
    healthy host with become is reached as an operator who becomes root
    through sudo, without a password or, with become="password", with the
    operator's own)."""

    def __init__(self, fleet, index, kind, become=False):
        self.fleet, self.index, self.kind, self.become = fleet, index, kind, become
        self.name = f"h{index:02d}"
        self.netns = f"{fleet.prefix}-{index:02d}"
        self.addr = f"{SUBNET}.{index // 200}.{10 + index % 200}"
        self.serial = f"{5000 + index:05d}"
        self.dir = os.path.join(fleet.work, "hosts", self.name)
        self.proc = None
        self.user = "fleetop" if kind == "notroot" or become else "root"
        self.root_password = f"fleet-root-{index}-{fleet.token}"
        # the operator's password for sudo, where it asks for one
        self.become_password = f"fleet-sudo-{index}-{os.urandom(6).hex()}" if become == "password" else None

    @property
    def realm(self):
        return realms(self.serial)[0]

    @property
    def ws_realm(self):
        return realms(self.serial)[1]

    def path(self, rel):
        """A file of the host as its own processes see it (its mount namespace)."""
        return f"/proc/{self.proc.pid}/root/{rel}"

    def nsenter(self, argv, input=None, timeout=60, check=True):
        """Runs argv inside the host's namespaces; returns (rc, stdout, stderr)."""
        res = subprocess.run(["nsenter", "-t", str(self.proc.pid), "-m", "-n", "--", *argv], input=input,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        out, err = res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")
        if check and res.returncode != 0:
            raise RuntimeError(f"{self.name}: {' '.join(argv)} failed ({res.returncode}): {err.strip()}")
        return res.returncode, out, err

    def tool(self, *args, input=None, check=True):
        """The authfile tool on the host (the fleet's copy where the host has none)."""
        return self.nsenter([self.fleet.tool if self.kind == "notool" else "/usr/local/sbin/authfile", *args],
                            input=input, check=check)

    def write_etc(self, accounts):
        upper = os.path.join(self.dir, "etc.upper")
        os.makedirs(os.path.join(self.dir, "etc.work"), exist_ok=True)
        os.makedirs(os.path.join(upper, "ssh"), exist_ok=True)
        passwd, shadow, group = accounts
        # root's home and shell the host's own, as on a device: the machine's
        # root's dotfiles (a bashrc that runs programs) stay out of the hosts
        home = os.path.join(self.dir, "root")
        os.makedirs(home, mode=0o700, exist_ok=True)
        passwd = "".join(f"root:x:0:0:root:{home}:/bin/sh\n" if line.startswith("root:") else line + "\n"
                         for line in passwd.splitlines())
        if self.user == "fleetop":
            home = os.path.join(self.dir, "home")
            os.makedirs(home, exist_ok=True)
            os.chown(home, 1999, 1999)
            passwd += f"fleetop:x:1999:1999:fleet operator:{home}:/bin/sh\n"
            hashed = sha512_crypt(self.become_password) if self.become_password else "*"
            shadow += f"fleetop:{hashed}:19000:0:99999:7:::\n"
            group += "fleetop:x:1999:\n"
        files = {
            "passwd": (passwd, 0o644, 0),
            "shadow": (shadow, 0o640, SHADOW_GID),
            "group": (group, 0o644, 0),
            "unitinfo": (f"BRAND={BRAND}\nSERNO={self.serial}\n", 0o644, 0),
            "authfile.conf": (f"initial_root_password={self.root_password}\n", 0o600, 0),
            "hostname": (f"{self.name}\n", 0o644, 0),
        }
        if self.become:
            os.makedirs(os.path.join(upper, "sudoers.d"), exist_ok=True)
            rule = "ALL" if self.become_password else "NOPASSWD: ALL"
            files["sudoers.d/fleetop"] = (f"fleetop ALL=(root) {rule}\n", 0o440, 0)
        for name, (text, mode, gid) in files.items():
            p = os.path.join(upper, name)
            with open(p, "w") as f:
                f.write(text)
            os.chown(p, 0, gid)
            os.chmod(p, mode)
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir, exist_ok=True)
        if self.kind != "notool":
            shutil.copy2(self.fleet.tool, os.path.join(bindir, "authfile"))
        with open(os.path.join(self.dir, "sshd_config"), "w") as f:
            f.write(f"""ListenAddress {self.addr}:22
HostKey {self.fleet.work}/ssh_host_ed25519_key
AuthorizedKeysFile {self.fleet.work}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PidFile none
StrictModes no
MaxStartups 200
MaxSessions 100
LogLevel VERBOSE
""")

    def start(self):
        log = open(os.path.join(self.dir, "sshd.log"), "wb")
        size = FULL_SIZE if self.kind == "full" else APACHE_SIZE
        self.proc = self.fleet.start(["ip", "netns", "exec", self.netns, "unshare", "--mount", "--propagation",
                                      "private", os.path.join(HERE, "host-init"), self.dir, size],
                                     stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def ready(self):
        text = open(os.path.join(self.dir, "sshd.log"), errors="replace").read()
        if self.proc.poll() is not None:
            raise RuntimeError(f"{self.name}: sshd ended: {text[-2000:]}")
        return "Server listening" in text


class Fleet:
    def __init__(self, work, count, tool, repo, faults=("full", "notool", "nofile", "notroot")):
        self.work, self.tool, self.repo = work, tool, repo
        self.token = os.urandom(3).hex()
        self.prefix = f"afleet-{self.token}"
        self.controller = f"{self.prefix}-c"
        self.children = []
        self.netns = []
        self.syslog_stop = threading.Event()
        self.syslog_thread = None
        kinds = ["healthy"] * count
        # the faulty hosts among the others, not all at one end
        for n, kind in enumerate(faults):
            kinds[(n * 7 + 3) % count] = kind
        # two healthy hosts reached through become, as operators often do:
        # sudo without a password, and sudo asking for the operator's
        becomes = [i for i in range(1, count) if kinds[i] == "healthy"][:2]
        self.hosts = [Host(self, i + 1, kinds[i], become=i in becomes and ("password" if i == becomes[1] else True))
                      for i in range(count)]
        self.device = None

    # ---- processes -------------------------------------------------------------

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
        self.children.append(proc)
        return proc

    def enter_controller(self):
        """Moves this thread (and so every process it starts from now on:
        Ansible, QEMU, curl, ssh) into the controller's namespace, the one
        network that reaches the hosts; files and unix sockets stay shared."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.controller}", os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                raise OSError(ctypes.get_errno(), "setns into the controller's network namespace")
        finally:
            os.close(fd)

    # ---- up ----------------------------------------------------------------------

    def up(self):
        os.makedirs(os.path.join(self.work, "hosts"), exist_ok=True)
        # readable by every user (the hosts' operator reads its ssh key here);
        # the secrets in it are files of mode 0600
        os.chmod(self.work, 0o755)
        self._keys()
        self._network()
        self.enter_controller()
        accounts = self._accounts()
        for h in self.hosts:
            os.makedirs(h.dir, exist_ok=True)
            h.write_etc(accounts)
        self._syslog()
        for h in self.hosts:
            h.start()
        end = time.monotonic() + 60
        while not all(h.ready() for h in self.hosts):
            if time.monotonic() > end:
                raise RuntimeError("sshd did not start on every host in 60 s: "
                                   + ", ".join(h.name for h in self.hosts if not h.ready()))
            time.sleep(0.1)

    def _keys(self):
        key = os.path.join(self.work, "id_ed25519")
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-controller", "-f", key])
        run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "fleet-host",
             "-f", os.path.join(self.work, "ssh_host_ed25519_key")])
        shutil.copyfile(key + ".pub", os.path.join(self.work, "authorized_keys"))
        os.chmod(os.path.join(self.work, "authorized_keys"), 0o644)
        self.key = key

    def _network(self):
        c = self.controller
        run(["ip", "netns", "add", c])
        self.netns.append(c)
        run(["ip", "-n", c, "link", "set", "lo", "up"])
        run(["ip", "-n", c, "link", "add", "br0", "type", "bridge"])
        run(["ip", "-n", c, "addr", "add", f"{SUBNET}.250.1/16", "dev", "br0"])
        run(["ip", "-n", c, "link", "set", "br0", "up"])
        for h in self.hosts:
            run(["ip", "netns", "add", h.netns])
            self.netns.append(h.netns)
            veth = f"v{h.index:03d}"
            run(["ip", "-n", c, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", h.netns])
            run(["ip", "-n", c, "link", "set", veth, "master", "br0", "up"])
            run(["ip", "-n", h.netns, "link", "set", "lo", "up"])
            run(["ip", "-n", h.netns, "addr", "add", f"{h.addr}/16", "dev", "eth0"])
            run(["ip", "-n", h.netns, "link", "set", "eth0", "up"])

    def _accounts(self):
        """The hosts' /etc/passwd, /etc/shadow and /etc/group: the machine's
        accounts (sshd's own among them) with made-up shadow entries, root's
        usable, so the machine's hashes are not copied anywhere."""
        passwd = open("/etc/passwd").read()
        group = open("/etc/group").read()
        if "\nshadow:" not in "\n" + group:
            group += f"shadow:x:{SHADOW_GID}:\n"
        shadow = ""
        for line in passwd.splitlines():
            name = line.split(":", 1)[0]
            hashed = "$6$fleet$notarealhash" if name == "root" else "*"
            shadow += f"{name}:{hashed}:19000:0:99999:7:::\n"
        return passwd, shadow, group

    # ---- the hosts' syslog: one datagram socket each, kept in a file ------------

    def _syslog(self):
        socks = {}
        for h in self.hosts:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(os.path.join(h.dir, "log.sock"))
            os.chmod(os.path.join(h.dir, "log.sock"), 0o666)
            socks[s.fileno()] = (s, open(os.path.join(h.dir, "syslog"), "ab", buffering=0))

        def keep():
            while not self.syslog_stop.is_set():
                ready, _, _ = select.select(list(socks), [], [], 0.2)
                for fd in ready:
                    s, f = socks[fd]
                    f.write(s.recv(65536) + b"\n")
            for s, f in socks.values():
                s.close()
                f.close()

        self.syslog_thread = threading.Thread(target=keep, daemon=True)
        self.syslog_thread.start()

    # ---- down --------------------------------------------------------------------

    def down(self):
        """Stops every process started here or still running in one of the
        fleet's namespaces (ssh's control masters, sshd's sessions, QEMU),
        by its id, and removes the namespaces."""
        for proc in self.children:
            if proc.poll() is None:
                try:
                    os.kill(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for ns in self.netns:
            pids = run(["ip", "netns", "pids", ns], check=False).split()
            for pid in pids:
                if pid == str(os.getpid()):  # this process is in the controller's namespace too
                    continue
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for proc in self.children:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        for ns in self.netns:
            run(["ip", "netns", "del", ns], check=False)
        self.netns = []
        self.syslog_stop.set()
        if self.syslog_thread:
            self.syslog_thread.join(timeout=5)


class Device:
    """The emulated armhf device of scripts/device (Apache, the authfile tool,
    dropbear), booted in the controller's namespace: QEMU's user network
    forwards 127.0.0.1 ports there to the guest's sshd, Apache and command
    port. Its serial number is the image's, 00123."""

    SERIAL = "00123"
    BOOT_TIMEOUT = 300

    def __init__(self, fleet, kernel, initrd, root):
        import sys
        sys.path.insert(0, os.path.join(fleet.repo, "device"))
        import devicelib
        self.devicelib = devicelib
        self.fleet = fleet
        self.name = "device"
        self.kind = "healthy"
        self.user = "root"
        self.realm, self.ws_realm = realms(self.SERIAL)
        self.dir = os.path.join(fleet.work, "device")
        os.makedirs(self.dir, exist_ok=True)
        self.console = os.path.join(self.dir, "console.log")
        self.disk = os.path.join(self.dir, "root.ext4")
        shutil.copyfile(root, self.disk)
        self.ssh_port, self.http, self.ctl_port = 2222, 8080, 8081  # the controller's own loopback
        nic = ["-netdev", f"user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{self.ssh_port}-:22,"
                          f"hostfwd=tcp:127.0.0.1:{self.http}-:80,hostfwd=tcp:127.0.0.1:{self.ctl_port}-:81",
               "-device", "virtio-net-device,netdev=net0"]
        drives = ["-drive", f"if=none,id=root,format=raw,file={self.disk}", "-device", "virtio-blk-device,drive=root"]
        argv = devicelib.qemu_argv(kernel, initrd, "rdinit=/init af.suite=apache", self.console, drives, nic)
        with open(os.path.join(self.dir, "qemu.err"), "wb") as err:
            self.vm = fleet.start(argv, stdout=subprocess.DEVNULL, stderr=err)

    def text(self):
        try:
            return open(self.console, errors="replace").read()
        except FileNotFoundError:
            return ""

    def wait_ready(self):
        end = time.monotonic() + self.BOOT_TIMEOUT
        while "@@READY" not in self.text():
            if "@@DIED" in self.text() or self.vm.poll() is not None or time.monotonic() > end:
                raise RuntimeError(f"the device did not start:\n{self.text()[-3000:]}")
            time.sleep(0.2)
        with open(self.fleet.key + ".pub") as f:
            self.ctl("authorize " + f.read().strip())
        end = time.monotonic() + 120
        while True:
            rc, _, err = self.ssh("true", check=False)
            if rc == 0:
                return
            if time.monotonic() > end:
                raise RuntimeError(f"no ssh to the device: {err}")
            time.sleep(1)

    def ctl(self, line, timeout=60):
        rc, body = self.devicelib.ctl_exchange(self.ctl_port, line, timeout)
        if rc != 0:
            raise RuntimeError(f"the device's {line.split()[0]} failed: {body}")
        return body

    def ssh(self, command, input=None, check=True, timeout=120):
        argv = ["ssh", "-i", self.fleet.key, "-p", str(self.ssh_port), "-o", "BatchMode=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                "root@127.0.0.1", command]
        res = subprocess.run(argv, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        out, err = res.stdout.decode(errors="replace"), res.stderr.decode(errors="replace")
        if check and res.returncode != 0:
            raise RuntimeError(f"device: {command} failed ({res.returncode}): {err.strip()}")
        return res.returncode, out, err

    def tool(self, *args, input=None, check=True):
        import shlex
        return self.ssh(" ".join(shlex.quote(a) for a in ["authfile", *args]), input=input, check=check)

    def disk_writes(self, sync=False):
        """(writes completed, sectors written) of the root disk, from the
        guest's block layer; with sync, after a sync (whose flush the
        kernel counts as a write of no sectors)."""
        _, out, _ = self.ssh(("sync; " if sync else "") + "cat /sys/block/vda/stat")
        fields = out.split()
        return int(fields[4]), int(fields[6])

    def quiet_disk_writes(self, settle=6, timeout=90):
        """The write counters once everything is on the disk (a sync) and
        they have then stayed the same for settle s (longer than ext4's 5 s
        journal commit)."""
        end = time.monotonic() + timeout
        self.ssh("sync")
        last = self.disk_writes()
        while True:
            time.sleep(settle)
            now = self.disk_writes()
            if now == last:
                return now
            if time.monotonic() > end:
                raise RuntimeError(f"the device's disk kept being written ({last} then {now})")
            last = now

    def user_file(self):
        _, out, _ = self.ssh("cat /etc/apache2/digest_auth_passwd; echo; stat -c '%i %Y' /etc/apache2/digest_auth_passwd")
        return out

    def login(self, user, password):
        # the credentials on curl's stdin, not its command line
        res = subprocess.run(["curl", "-s", "-K", "-", "-o", "/dev/null", "-w", "%{http_code}", "--digest",
                              "--max-time", "30", f"http://127.0.0.1:{self.http}/private/index.html"],
                             input=f'user = "{user}:{password}"\n'.encode(),
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        return res.stdout.decode().strip() or "none"
