# SPDX-License-Identifier: Apache-2.0
"""The fleet suite (run by scripts/fleet): acme.authfile.digest_user from
one inventory over a fleet of hosts and the emulated device.

  - check mode predicts, writing nothing; the first run then makes exactly
    the predicted changes and changes every healthy host;
  - the second run changes nothing and writes nothing (each user file's
    inode, times and content; the device's disk write counters);
  - exclusive mode removes users added by hand, and only there;
  - a host whose storage is full, one without the tool, one without a user
    file and one reached as another user than root fail, saying so, while
    every other host succeeds;
  - no password or hash in any output or log, -vvv included;
  - Apache on the device logs in exactly the inventory's users after each run;
  - every name the library takes (spaces, form feeds and the other line
    breaks Python knows, an escape character; ':' and a line break in the
    WS realm) and every password the tool's set takes (passphrases, ':')
    set, seen and removed, alone and in lists;
  - update_password=on_create leaves a password changed on the device;
  - become with sudo's password, the passwords from a vaulted file;
  - the time of a run with forks 5 and forks at the host count, and the
    share of it the tool (the library) takes on the hosts; with --timings,
    the first and a no-change run at each of the forks given.
Ends with "N passed, M failed"."""

import argparse
import hashlib
import importlib.util
import json
import os
import resource
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetlib as fl  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
TASKS = ("web users", "web-services users", "users who left", "maintenance user, made once")
FAULT_MESSAGES = {  # what each faulty host's failure must say
    "full": "no space left on device",  # the cause, not only the library's failed step
    "notool": "has no authfile tool",
    "nofile": "no user file",
    "notroot": "must run as root",
}

# Every character Python's str.splitlines() breaks a line at that a plain
# name may hold (not "\n" nor "\r"), and the escape character.
LINE_BREAKS = "\v\f\x1c\x1d\x1e\x85\u2028\u2029"

passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"   FAILED {what}{': ' + str(detail) if detail != '' else ''}", flush=True)
    return ok


class Suite:
    def __init__(self, fleet, device, timing_forks=()):
        self.timing_forks = timing_forks
        self.fleet, self.device = fleet, device
        self.work = fleet.work
        pw = lambda: secrets.token_urlsafe(12)  # noqa: E731
        self.web = [dict(name=n, password=pw()) for n in ("alice", "bob", "carol")]
        # a passphrase, a password with colons, a name with a space; a name
        # with each line break Python knows and one with an escape sequence
        self.web += [dict(name="john smith", password="correct horse battery " + pw()),
                     dict(name="dora", password="pa:ss:" + pw())]
        self.web += [dict(name=f"n{i}{c}x", password=pw()) for i, c in enumerate(LINE_BREAKS)]
        self.web.append(dict(name="esc\x1b[31mred", password=pw()))
        self.ws = [dict(name="svc", password=pw()), dict(name="w:x", password="w x:" + pw()),
                   dict(name="line\nbreak", password=pw())]
        self.gone = [dict(name="erin", state="absent"), dict(name="old timer", state="absent")]
        self.maint = pw()
        self.old = {"bob": pw(), "erin": pw(), "intruder": pw(), "mal lory": pw(), "old timer": pw(),
                    "maint": pw()}
        self.vault_password = secrets.token_urlsafe(16)
        self.maint_by_hand = {}  # host: the maintenance user's password set on it by hand
        self.outputs = []
        self.timings = {}
        self.healthy = [h for h in fleet.hosts if h.kind == "healthy"] + ([device] if device else [])
        self.faulty = [h for h in fleet.hosts if h.kind != "healthy"]
        self.inventory = os.path.join(self.work, "inventory.ini")
        self.vars = os.path.join(self.work, "users.json")
        self._write_inventory()

    # ---- inventory and runs --------------------------------------------------

    def _write_inventory(self):
        lines = ["[fleet]"]
        for h in self.fleet.hosts:
            lines.append(f"{h.name} ansible_host={h.addr} ansible_user={h.user}"
                         + (" ansible_become=true" if h.become else "")
                         + (f" ansible_become_password='{{{{ vault_become_{h.name} }}}}'" if h.become_password
                            else ""))
        if self.device:
            lines.append(f"device ansible_host=127.0.0.1 ansible_port={self.device.ssh_port} ansible_user=root")
        with open(self.inventory, "w") as f:
            f.write("\n".join(lines) + "\n")
        # the passwords as an operator keeps them: a file ansible-vault
        # encrypted, its password in a file of its own
        self.vault_file = os.path.join(self.work, "vault-pass")
        fd = os.open(self.vault_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.vault_password + "\n")
        fd = os.open(self.vars, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(dict(web_users=self.web, ws_users=self.ws, gone_users=self.gone, maint_password=self.maint,
                           **{f"vault_become_{h.name}": h.become_password for h in self.fleet.hosts
                              if h.become_password}), f)
        fl.run(["ansible-vault", "encrypt", "--vault-password-file", self.vault_file, self.vars],
               env=dict(os.environ, ANSIBLE_HOME=os.path.join(self.work, "ansible-home")))
        check("the users' passwords are in a vaulted file", b"$ANSIBLE_VAULT" in open(self.vars, "rb").read(64))

    def environment(self, name):
        runs = os.path.join(self.work, "runs")
        os.makedirs(runs, exist_ok=True)
        home = os.path.join(self.work, "ansible-home")
        return dict(os.environ,
                    ANSIBLE_COLLECTIONS_PATH=REPO, ANSIBLE_HOME=home, ANSIBLE_LOCAL_TEMP=os.path.join(home, "tmp"),
                    ANSIBLE_SSH_CONTROL_PATH_DIR=os.path.join(home, "cp"), ANSIBLE_HOST_KEY_CHECKING="False",
                    ANSIBLE_PRIVATE_KEY_FILE=self.fleet.key, ANSIBLE_RETRY_FILES_ENABLED="False",
                    ANSIBLE_NOCOLOR="1", ANSIBLE_CALLBACK_PLUGINS=os.path.join(HERE, "callback_plugins"),
                    ANSIBLE_CALLBACKS_ENABLED="fleet_record", ANSIBLE_TIMEOUT="60",
                    ANSIBLE_SSH_ARGS="-o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile=/dev/null "
                                     "-o StrictHostKeyChecking=no -o LogLevel=ERROR",
                    ANSIBLE_LOG_PATH=os.path.join(runs, f"{name}.log"),
                    FLEET_RECORD=os.path.join(runs, f"{name}.json"))

    def ansible(self, name, forks, check_mode=False, vvv=False, exclusive=False, diff=False):
        env = self.environment(name)
        runs = os.path.join(self.work, "runs")
        argv = ["ansible-playbook", "-i", self.inventory, os.path.join(HERE, "site.yml"), "-f", str(forks),
                "-e", "@" + self.vars, "--vault-password-file", self.vault_file]
        if check_mode:
            argv += ["--check", "--diff"]
        if exclusive:
            argv += ["-e", '{"exclusive": true}']
        if diff and not check_mode:
            argv.append("--diff")
        if vvv:
            argv.append("-vvv")
        out = os.path.join(runs, f"{name}.out")
        start = time.monotonic()
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        with open(out, "wb") as f:
            rc = subprocess.run(argv, env=env, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                timeout=900).returncode
        seconds = time.monotonic() - start
        now = resource.getrusage(resource.RUSAGE_CHILDREN)
        # the controller's processor time: Ansible, its workers, their ssh
        cpu = now.ru_utime + now.ru_stime - used.ru_utime - used.ru_stime
        self.outputs += [out, env["ANSIBLE_LOG_PATH"], env["FLEET_RECORD"]]
        records = {}
        if os.path.exists(env["FLEET_RECORD"]):
            for r in json.load(open(env["FLEET_RECORD"])):
                records[(r["host"], r["task"])] = r
        print(f"   {name}: ansible-playbook exit {rc} in {seconds:.1f} s (forks {forks}), "
              f"{cpu:.1f} s of the controller's processor time", flush=True)
        return dict(name=name, rc=rc, seconds=seconds, records=records, out=out, forks=forks, cpu=cpu)

    # ---- the hosts' files ------------------------------------------------------

    def snapshot(self, host):
        """(inode, mtime, ctime, sha256) of the host's user file."""
        if host is self.device:
            _, out, _ = host.ssh("stat -c '%i %Y %Z' /etc/apache2/digest_auth_passwd; "
                                 "sha256sum /etc/apache2/digest_auth_passwd")
            words = out.split()
            return tuple(words[:4])
        path = host.path(fl.USER_FILE)
        try:
            st = os.stat(path)
        except FileNotFoundError:
            return None
        with open(path, "rb") as f:
            return st.st_ino, st.st_mtime_ns, st.st_ctime_ns, hashlib.sha256(f.read()).hexdigest()

    def snapshots(self, hosts=None):
        return {h.name: self.snapshot(h) for h in (hosts or self.fleet.hosts + ([self.device] if self.device else []))}

    def user_file(self, host):
        if host is self.device:
            return host.ssh("cat /etc/apache2/digest_auth_passwd")[1]
        with open(host.path(fl.USER_FILE)) as f:
            return f.read()

    def set_by_hand(self, host, user, password, ws=False):
        host.tool(*(["--ws"] if ws else []), "set", user, input=f"{password}\n".encode())

    # ---- what a run should do --------------------------------------------------

    def expected_first_run(self, host):
        """{task: (added, updated, removed)} of the first run on a host, from
        what it held before (provision())."""
        pre = self.preset.get(host.name, {})
        web_added = [u["name"] for u in self.web if u["name"] not in pre]
        web_updated = [u["name"] for u in self.web if pre.get(u["name"]) == "old"]
        return {
            "web users": (web_added, web_updated, []),
            "web-services users": ([u["name"] for u in self.ws], [], []),
            "users who left": ([], [], [u["name"] for u in self.gone if u["name"] in pre]),
            "maintenance user, made once": (["maint"], [], []),
        }

    def provision(self, again=False):
        """Each host as a device leaves the factory (authfile init), some
        with users already: alice with her password, bob with an old one,
        erin and an old timer who have left. The device has initialised
        itself at boot; again, it is reset too, and the full host is left
        full as it is."""
        self.preset = {}
        self.maint_by_hand = {}
        if again and self.device:
            self.device.tool("init")
        for h in self.fleet.hosts:
            if h.kind != "nofile" and not (again and h.kind == "full"):
                h.tool("init", input=b"")
            if h.kind != "healthy":
                continue
            pre = {}
            if h.index % 4 == 1:
                self.set_by_hand(h, "alice", self.web[0]["password"])
                pre["alice"] = "same"
            elif h.index % 4 == 2:
                self.set_by_hand(h, "bob", self.old["bob"])
                pre["bob"] = "old"
            elif h.index % 4 == 3:
                self.set_by_hand(h, "erin", self.old["erin"])
                self.set_by_hand(h, "old timer", self.old["old timer"])
                pre["erin"] = pre["old timer"] = "same"
            self.preset[h.name] = pre
        for h in self.fleet.hosts:
            if h.kind == "full" and not again:
                # the rest of its /etc/apache2 filled: the next rewrite has no room
                h.nsenter(["sh", "-c", "dd if=/dev/zero of=/etc/apache2/filler bs=4k 2>/dev/null; true"])

    def changes(self, record):
        return tuple(record.get(k, []) for k in ("added", "updated", "removed"))

    # ---- assertions over one run -------------------------------------------------

    def check_faults(self, run, check_mode=False):
        """The faulty hosts failed at their first task, saying why; no host is
        unreachable; every healthy host succeeded at every task."""
        for h in self.faulty:
            r = run["records"].get((h.name, TASKS[0]))
            if h.kind == "full" and check_mode:
                # a dry run needs no room: it predicts, and the real run fails
                check(f"{run['name']}: {h.name} (storage full) predicted in check mode",
                      r is not None and r["status"] == "ok", r)
                continue
            check(f"{run['name']}: {h.name} ({h.kind}) reported failed", r is not None and r["status"] == "failed", r)
            if r is not None:
                msg = r.get("msg", "")
                check(f"{run['name']}: {h.name} ({h.kind}) says why", FAULT_MESSAGES[h.kind] in msg.lower()
                      or FAULT_MESSAGES[h.kind] in msg, msg)
        for h in self.healthy:
            for t in TASKS:
                r = run["records"].get((h.name, t))
                check(f"{run['name']}: {h.name} {t} succeeded", r is not None and r["status"] == "ok", r)
        check(f"{run['name']}: no host unreachable",
              not any(r["status"] == "unreachable" for r in run["records"].values()))
        check(f"{run['name']}: ansible-playbook reports the failed hosts (exit 2)", run["rc"] == 2, run["rc"])

    def check_no_change(self, run, before):
        for h in self.healthy:
            changed = [t for t in TASKS if run["records"].get((h.name, t), {}).get("changed")]
            check(f"{run['name']}: {h.name} reports no change", not changed, changed)
        after = self.snapshots()
        for name, snap in before.items():
            check(f"{run['name']}: {name}'s user file not written (inode, times, content)", after[name] == snap,
                  f"{snap} then {after[name]}")

    def check_changed_means_written(self, run, before, after):
        """A host reports changed exactly when its user file was rewritten."""
        for h in self.healthy:
            changed = any(run["records"].get((h.name, t), {}).get("changed") for t in TASKS)
            written = before[h.name] != after[h.name]
            check(f"{run['name']}: {h.name} reports changed={changed} and its file was "
                  f"{'' if written else 'not '}rewritten", changed == written)

    def check_users(self, when, hosts):
        """Every inventory user's entry on each host holds the hash of the
        inventory's password in that host's realm; nobody else but root."""
        for h in hosts:
            text = self.user_file(h)
            plain, ws = {}, {}
            for line in text.split("\n"):  # names hold what splitlines() breaks at
                f = line.split(":")
                if len(f) == 3 and f[1] == h.realm:
                    plain.setdefault(f[0], f[2])
                elif len(f) == 3 and f[1] == h.ws_realm:
                    ws.setdefault(f[0], f[2])
            want = {u["name"]: fl.digest(u["name"], h.realm, u["password"]) for u in self.web}
            got = {k: v for k, v in plain.items() if k != "root"}
            check(f"{when}: {h.name}'s plain realm {h.realm} holds exactly the inventory's users",
                  got == want, sorted(got))
            maint = self.maint_by_hand.get(h.name, self.maint)
            want_ws = {fl.ws_key(u["name"]): fl.digest(u["name"], h.ws_realm, u["password"])
                       for u in self.ws + [dict(name="maint", password=maint)]}
            check(f"{when}: {h.name}'s WS realm holds the inventory's users", ws == want_ws, sorted(ws))

    def check_logins(self, when, extra_absent=()):
        """Apache on the device logs in exactly the inventory's users: each
        with the right password, none with a wrong one, and nobody else."""
        if not self.device:
            return
        d = self.device
        # HTTP carries no control character in a header: the names that
        # hold one are checked in the file (check_users)
        for u in [u for u in self.web if u["name"].isprintable()]:
            check(f"{when}: Apache logs {u['name']} in", d.login(u["name"], u["password"]) == "200")
            check(f"{when}: Apache refuses {u['name']} with a wrong password",
                  d.login(u["name"], u["password"] + "x") == "401")
        for name in ["erin", *extra_absent]:
            check(f"{when}: Apache refuses {name}", d.login(name, self.old.get(name, "x")) == "401")
        _, out, _ = d.tool("list")
        want = "".join(f"{fl.shown(n)}\n" for n in ["root"] + [u["name"] for u in self.web])
        check(f"{when}: the device's users are root and the inventory's, one a line", out == want, out)

    def check_refusals(self):
        """Arguments the module refuses, each with a message saying why, on
        one host whose file stays as it was; and a tool that is not there."""
        h = next(x for x in self.healthy if x is not self.device and not x.become)
        cases = [
            ({"name": "dave"}, "needs a password"),
            ({"name": "dave", "password": ["d1"]}, "a password must be a string, not list"),
            ({"users": [{"name": "dave", "password": 1234}]}, "a password must be a string, not int"),
            ({"name": "#dave", "password": "d1"}, "begins with white space or '#'"),
            ({"name": "", "password": "d1"}, "is empty"),
            ({"users": [{"name": "dave", "password": "d1", "state": "gone"}]}, "must be one of"),
            ({"name": "dave", "password": "d1", "update_password": "never"}, "must be one of"),
            ({"name": "dave", "password": "d1", "executable": "/usr/local/sbin/authfile-old"},
             "its authfile tool is too old"),
            ({"users": [{"name": "dave", "password": "d1"}, {"name": "dave", "password": "d2"}]}, "given twice"),
            ({"name": "da:ve", "password": "d1"}, "holds ':'"),
            ({"name": "dave", "password": "d1\nd2"}, "line break"),
            ({"name": "dave", "state": "absent", "exclusive": True}, "exclusive=true needs state=present"),
            ({"name": "dave", "users": []}, "mutually exclusive"),
            ({"name": "dave", "password": "d1", "realm": "other"}, "must be one of"),
            ({"users": []}, "no users given"),
            ({"name": "dave", "password": "d1", "executable": "/nonexistent/authfile"}, "has no authfile tool"),
        ]
        # a tool as it was before it had --porcelain: the real one, refusing
        # the options it did not know yet as it refused any unknown option
        old = os.path.join(h.dir, "bin", "authfile-old")
        with open(old, "w") as f:
            f.write('#!/bin/sh\nfor a; do case $a in --porcelain|-z|--null) '
                    'echo "authfile: unknown option \'$a\' (try \'authfile --help\')" >&2; exit 2;; esac; done\n'
                    'exec /usr/local/sbin/authfile "$@"\n')
        os.chmod(old, 0o755)
        before = self.snapshot(h)
        for n, (args, want) in enumerate(cases):
            env = self.environment(f"refused-{n}")
            out = os.path.join(self.work, "runs", f"refused-{n}.out")
            with open(out, "wb") as f:
                rc = subprocess.run(["ansible", h.name, "-i", self.inventory, "-m", "acme.authfile.digest_user",
                                     "-a", json.dumps(args), "--vault-password-file", self.vault_file], env=env, stdout=f, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, timeout=120).returncode
            self.outputs.append(out)
            text = open(out, errors="replace").read()
            check(f"refused: {json.dumps(args)} fails saying {want!r}", rc != 0 and "FAILED" in text and want in text,
                  text[-400:])
            check(f"refused: {json.dumps(args)}: no shell error in the message", "Syntax error" not in text,
                  text[-400:])
        check(f"refused: {h.name}'s user file untouched by the refused calls", self.snapshot(h) == before)

    def check_name_rule(self):
        """The module refuses exactly the names the device's tool (the
        library's rule) refuses, in both realms: a name the module let
        through would fail on the device, one it refused could never be
        managed."""
        path = os.path.join(REPO, "ansible_collections/acme/authfile/plugins/action/digest_user.py")
        found = importlib.util.spec_from_file_location("digest_user_action", path)
        plugin = importlib.util.module_from_spec(found)
        found.loader.exec_module(plugin)
        h = next(x for x in self.healthy if x is not self.device)
        names = ["", "a", " a", "\ta", "\va", "\fa", "\ra", "\na", "#a", "a#", "a:b", ":a", "a\nb", "a\rb",
                 "a b", "a ", "a\t", "\\", "\\x41", "-a", "--", "\x1ba", "\x85a", "\u2028a", "\x1ca",
                 "a" * 189, "a" * 190, "a" * 255, "a" * 256, "\u00e9" * 94, "\u00e9" * 95, "\u00e9" * 127,
                 "\u00e9" * 128, "a\udcffb"]
        for ws in (False, True):
            realm = ["--ws"] if ws else []
            for name in names:
                raw = name.encode("utf-8", "surrogateescape")
                module = plugin.name_problem(name, ws) is None
                set_rc = h.tool("-z", "--dry-run", "--porcelain", *realm, "set-list", input=raw + b"\0pw\0",
                                check=False)[0]
                delete_rc = h.tool("-z", "--dry-run", "--porcelain", *realm, "delete-list", input=raw + b"\0",
                                   check=False)[0]
                check(f"name rule{' (WS)' if ws else ''}: {name[:12]!r}{'...' if len(name) > 12 else ''} "
                      f"({len(raw)} bytes) {'taken' if module else 'refused'} by the module and the tool alike",
                      module == (set_rc == 0) == (delete_rc == 0), (module, set_rc, delete_rc))

    # ---- the suite ---------------------------------------------------------------

    def check_doc(self):
        """The module's documentation, examples and return values as
        ansible-doc shows them."""
        res = subprocess.run(["ansible-doc", "acme.authfile.digest_user"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, env=dict(os.environ, ANSIBLE_COLLECTIONS_PATH=REPO,
                                                                ANSIBLE_HOME=os.path.join(self.work, "ansible-home")),
                             timeout=120)
        text = res.stdout.decode(errors="replace")
        check("ansible-doc shows the module's options, examples and return values", res.returncode == 0 and
              all(w in text for w in ("OPTIONS", "exclusive", "EXAMPLES", "RETURN VALUES", "check_mode")),
              text[-500:])

    def main(self):
        n = len(self.fleet.hosts) + (1 if self.device else 0)
        self.check_doc()
        self.check_refusals()
        if self.device:
            rc, out, _ = self.device.ssh("command -v python3 python python2", check=False)
            check("the device has no Python (the module needs none there)", rc != 0 and not out.strip(), out)
        self.provision()
        self.check_name_rule()
        before = self.snapshots()

        print(f"== check mode over {n} hosts", flush=True)
        predicted = self.ansible("check", forks=n, check_mode=True)
        self.check_faults(predicted, check_mode=True)
        after = self.snapshots()
        for name, snap in before.items():
            check(f"check mode: {name}'s user file not written", after[name] == snap)
        out = open(predicted["out"], errors="replace").read()
        check("check mode: the diff names the users", "+carol" in out and "+svc" in out)

        print("== first run (forks 5)", flush=True)
        first_writes = self.device.quiet_disk_writes() if self.device else None
        first = self.ansible("first", forks=5)
        self.timings["first run, forks 5"] = first["seconds"]
        self.check_faults(first)
        for h in self.healthy:
            want = self.expected_first_run(h)
            for t in TASKS:
                r = first["records"].get((h.name, t), {})
                p = predicted["records"].get((h.name, t), {})
                check(f"first run: {h.name} {t}: the changes check mode predicted", self.changes(r) ==
                      self.changes(p) and r.get("changed") == p.get("changed"), (self.changes(p), self.changes(r)))
                check(f"first run: {h.name} {t}: the changes its users called for", self.changes(r) ==
                      tuple(want[t]), (want[t], self.changes(r)))
            check(f"first run: {h.name} changed", any(first["records"].get((h.name, t), {}).get("changed")
                                                     for t in TASKS))
        self.check_changed_means_written(first, after, self.snapshots())
        full = [h for h in self.faulty if h.kind == "full"]
        for h in full:
            check(f"first run: {h.name} (storage full) keeps its old file", self.snapshot(h) == before[h.name])
        self.check_users("first run", self.healthy)
        self.check_logins("after the first run")

        print(f"== second run (forks {n}, -vvv)", flush=True)
        writes = self.device.quiet_disk_writes() if self.device else None
        if self.device:
            check("first run: the device's write counters saw its rewrites (the control)",
                  writes[1] > first_writes[1], f"sectors {first_writes[1]} then {writes[1]}")
        before = self.snapshots()
        second = self.ansible("second", forks=n, vvv=True)
        self.timings[f"second run (no change), forks {n}, -vvv"] = second["seconds"]
        self.check_faults(second)
        self.check_no_change(second, before)
        if self.device:
            time.sleep(6)  # ext4's journal commit, had the run left anything to commit
            after_writes = self.device.disk_writes()
            synced = self.device.disk_writes(sync=True)
            check("second run: no write reached the device's disk (/sys/block/vda/stat)",
                  after_writes == writes, f"writes, sectors {writes} then {after_writes}")
            check("second run: nothing left to write on the device either (a sync writes no sector)",
                  synced[1] == writes[1], f"sectors {writes[1]} then {synced[1]} after a sync")
            print(f"   the device's disk: {writes[0]} writes, {writes[1]} sectors before the second run, "
                  f"{after_writes[0]}, {after_writes[1]} after it", flush=True)
        vvv = open(second["out"], errors="replace").read()
        check("-vvv shows the tool's command lines (so the secret search reads them)",
              "-z set-list" in vvv and "EXEC" in vvv)
        check("-vvv: the probe's shell script runs without a syntax error", "Syntax error" not in vvv,
              [line for line in vvv.splitlines() if "Syntax error" in line][:3])
        for h in self.healthy:
            addr = "127.0.0.1" if h is self.device else h.addr
            calls = [line for line in vvv.splitlines() if line.startswith(f"<{addr}> SSH: EXEC") and "set-list" in line]
            check(f"second run: one set-list for each list of users on {h.name} (one rewrite at most)",
                  len(calls) == 2, len(calls))
        self.check_logins("after the second run")

        # three of each, alternating, as the machine's load varies: the median counts
        times = {5: [], n: []}
        for i in range(3):
            for forks in (5, n):
                before = self.snapshots()
                run = self.ansible(f"forks-{forks}-{i + 1}", forks=forks)
                times[forks].append(run["seconds"])
                self.check_faults(run)
                self.check_no_change(run, before)
                self.last = run
        for forks, seconds in times.items():
            self.timings[f"a run with no change, forks {forks} (median of 3)"] = sorted(seconds)[1]

        print("== exclusive mode after users added by hand", flush=True)
        touched = [h for h in self.healthy if h is self.device or h.index % 5 == 0]
        for h in touched:
            # one with a space in the name, which a list of the library cannot carry
            for name in ("intruder", "mal lory"):
                self.set_by_hand(h, name, self.old[name])
        if self.device:
            check("by hand: Apache logs the intruder in", self.device.login("intruder", self.old["intruder"]) == "200")
        before = self.snapshots()
        excl = self.ansible("exclusive", forks=n, exclusive=True)
        self.check_faults(excl)
        after = self.snapshots()
        self.check_changed_means_written(excl, before, after)
        for h in self.healthy:
            r = excl["records"].get((h.name, TASKS[0]), {})
            if h in touched:
                check(f"exclusive: {h.name} removed the user added by hand",
                      self.changes(r) == ([], [], ["intruder", "mal lory"]) and r.get("changed"), self.changes(r))
            else:
                check(f"exclusive: {h.name} unchanged and not written",
                      not r.get("changed") and after[h.name] == before[h.name], self.changes(r))
        self.check_users("exclusive", self.healthy)
        self.check_logins("after the exclusive run", extra_absent=["intruder", "mal lory"])

        print("== update_password=on_create after a password changed on the device", flush=True)
        for h in touched:
            self.maint_by_hand[h.name] = self.old["maint"]
            self.set_by_hand(h, "maint", self.old["maint"], ws=True)
        before = self.snapshots()
        kept = self.ansible("on_create", forks=n)
        self.check_faults(kept)
        self.check_no_change(kept, before)
        self.check_users("on_create", self.healthy)

        print("== a user file whose mode was changed by hand", flush=True)
        loose = next(h for h in self.healthy if h is not self.device)
        os.chmod(loose.path(fl.USER_FILE), 0o644)
        before = self.snapshots()
        mended = self.ansible("mode mended", forks=n, exclusive=True, diff=True)
        self.check_faults(mended)
        after = self.snapshots()
        self.check_changed_means_written(mended, before, after)
        check(f"mode mended: {loose.name} reports changed, with no user changed",
              any(mended["records"].get((loose.name, t), {}).get("changed") for t in TASKS) and
              before[loose.name] != after[loose.name] and
              os.stat(loose.path(fl.USER_FILE)).st_mode & 0o7777 == 0o640)
        text = open(mended["out"], errors="replace").read()
        check("mode mended: the diff says the file was rewritten for its owner, group or mode",
              "+(the user file rewritten with owner root, group shadow, mode 0640)" in text, text[-1500:])

        self.measure_tool(n)
        self.round_trips(second)
        for forks in self.timing_forks:
            self.timed_runs(forks)
        self.search_secrets()

    def round_trips(self, run):
        """The connections a run with no change makes to each host (its
        -vvv output's EXEC lines), a task's share of them."""
        text = open(run["out"], errors="replace").read()
        host = next(x for x in self.healthy if x is not self.device and not x.become)
        execs = sum(1 for line in text.splitlines() if line.startswith(f"<{host.addr}> SSH: EXEC"))
        self.trips = (execs, len(TASKS))
        check(f"{run['name']}: each task is one probe and at most one more round trip on {host.name}",
              len(TASKS) <= execs <= 2 * len(TASKS), execs)

    def timed_runs(self, forks):
        """Every host reset and provisioned again, then a first run and a
        run with no change at these forks, each timed."""
        print(f"== timed: a first run and a run with no change, forks {forks}", flush=True)
        self.provision(again=True)
        first = self.ansible(f"timed-first-{forks}", forks=forks)
        self.timings[f"timed first run, forks {forks}"] = first["seconds"]
        self.check_faults(first)
        for h in self.healthy:
            check(f"timed first run, forks {forks}: {h.name} changed",
                  any(first["records"].get((h.name, t), {}).get("changed") for t in TASKS))
        before = self.snapshots()
        again = self.ansible(f"timed-again-{forks}", forks=forks)
        self.timings[f"timed run with no change, forks {forks}"] = again["seconds"]
        self.check_faults(again)
        self.check_no_change(again, before)

    # ---- the tool's share of a run ---------------------------------------------

    def tool_times(self, host, k):
        """Seconds of one realm+list (the module's probe), one set-list of the
        inventory's web users (unchanged, as the module gives them: -z) and
        one delete-list of an absent user,
        each the mean of k calls on the host, run there in one shell."""
        clock = "cut -d' ' -f1 /proc/uptime" if host is self.device else "date +%s.%N"
        loop = "i=0; while [ $i -lt $1 ]; do {}; i=$((i + 1)); done; {}"
        script = "; ".join([
            "cat >/run/fleet-input", clock,
            loop.format("authfile realm >/dev/null; authfile list >/dev/null", clock),
            loop.format("authfile --porcelain -z set-list </run/fleet-input >/dev/null", clock),
            loop.format("authfile --porcelain delete-list erin >/dev/null", clock),
            "rm -f /run/fleet-input"])
        lines = b"".join(f"{u['name']}\0{u['password']}\0".encode() for u in self.web)
        if host is self.device:
            import shlex
            _, out, _ = host.ssh(f"sh -c {shlex.quote(script)} sh {k}", input=lines)
        else:
            _, out, _ = host.nsenter(["sh", "-c", script, "sh", str(k)], input=lines)
        t = [float(x) for x in out.split()]
        return [(b - a) / k for a, b in zip(t, t[1:])]

    def measure_tool(self, n):
        """The tool's time in one run with no change (three probes, two
        set-lists, one delete-list a host), measured on a host and on the
        device by themselves, against the time of the host's tasks in the
        last such run."""
        run = self.last

        def task_time(hosts):
            return sum(r["seconds"] or 0 for r in run["records"].values()
                       if r["host"] in hosts and r["status"] == "ok") / max(len(hosts), 1)

        names = {r["host"] for r in run["records"].values() if r["status"] == "ok" and r["host"] != "device"}
        host = next(x for x in self.healthy if x is not self.device)
        probe, setlist, dellist = self.tool_times(host, 20)
        per_host = 3 * probe + 2 * setlist + dellist
        self.tool_figures = dict(probe=probe, setlist=setlist, dellist=dellist, per_host=per_host,
                                 per_host_task=task_time(names), hosts=len(names), run=run["seconds"])
        check("the tool's time was measured", per_host > 0)
        if self.device:
            probe, setlist, dellist = self.tool_times(self.device, 10)
            self.tool_figures.update(device=(probe, setlist, dellist), device_tool=3 * probe + 2 * setlist + dellist,
                                     device_task=task_time({"device"}))

    # ---- secrets -------------------------------------------------------------------

    def search_secrets(self):
        """No password, nor any hash of one in any realm of the fleet, in any
        output or log: Ansible's output (-vvv included), its logs and
        records, the hosts' sshd logs and syslog, the device's console."""
        hosts = self.fleet.hosts + ([self.device] if self.device else [])
        passwords = [u["password"] for u in self.web + self.ws] + list(self.old.values())
        passwords += [h.root_password for h in self.fleet.hosts] + ["lamp"]
        passwords += [self.maint, self.vault_password] + [h.become_password for h in self.fleet.hosts
                                                          if h.become_password]
        needles = set(passwords)
        for h in hosts:
            for realm in (h.realm, h.ws_realm):
                for u in self.web + self.ws + [dict(name=k, password=v) for k, v in self.old.items()] + \
                        [dict(name="maint", password=self.maint)]:
                    needles.add(fl.digest(u["name"], realm, u["password"]))
                needles.add(fl.digest("root", realm, getattr(h, "root_password", "lamp")))
        files = list(self.outputs)
        for h in self.fleet.hosts:
            files += [os.path.join(h.dir, "sshd.log"), os.path.join(h.dir, "syslog")]
        if self.device:
            files.append(self.device.console)
        read = 0
        for path in files:
            if not os.path.exists(path):
                continue
            text = open(path, errors="replace").read()
            read += len(text)
            found = [n for n in needles if n in text]
            check(f"no password or hash in {os.path.relpath(path, self.work)}", not found,
                  f"{len(found)} found")
        control = self.user_file(self.healthy[0])
        check("the search finds a hash where there is one (the control: a user file)",
              any(n in control for n in needles))
        syslog = "".join(open(os.path.join(h.dir, "syslog"), errors="replace").read() for h in self.fleet.hosts)
        check("the hosts' syslog was captured (the library logged the full host's failure)", "authfile" in syslog)
        print(f"   searched {len(files)} outputs and logs ({read // 1024} KiB) for {len(needles)} passwords "
              f"and hashes", flush=True)

    def report(self):
        print("== timings", flush=True)
        for what, seconds in self.timings.items():
            print(f"   {what}: {seconds:.1f} s", flush=True)
        if getattr(self, "trips", None):
            print(f"   round trips to a host in a run with no change: {self.trips[0]} for {self.trips[1]} tasks",
                  flush=True)
        t = getattr(self, "tool_figures", None)
        if t:
            print(f"   the tool on a host: realm+list {t['probe'] * 1e3:.2f} ms, set-list of {len(self.web)} "
                  f"{t['setlist'] * 1e3:.2f} ms, delete-list {t['dellist'] * 1e3:.2f} ms; "
                  f"{t['per_host'] * 1e3:.1f} ms a host per run, of {t['per_host_task'] * 1e3:.0f} ms of task "
                  f"time a host ({100 * t['per_host'] / max(t['per_host_task'], 1e-9):.1f} %); over {t['hosts']} hosts "
                  f"{t['per_host'] * t['hosts']:.2f} s of tool time in a {t['run']:.1f} s run", flush=True)
            if "device" in t:
                probe, setlist, dellist = t["device"]
                print(f"   the tool on the emulated device: realm+list {probe * 1e3:.0f} ms, set-list of {len(self.web)} "
                      f"{setlist * 1e3:.0f} ms, delete-list {dellist * 1e3:.0f} ms; {t['device_tool'] * 1e3:.0f} ms "
                      f"a run, of {t['device_task'] * 1e3:.0f} ms of task time there "
                      f"({100 * t['device_tool'] / max(t['device_task'], 1e-9):.0f} %)", flush=True)


def main():
    ap = argparse.ArgumentParser(prog="scripts/fleet")
    ap.add_argument("--hosts", type=int, default=24)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--device-kernel")
    ap.add_argument("--device-initrd")
    ap.add_argument("--device-root")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--timings", type=lambda v: [int(f) for f in v.split(",") if f], default=[],
                    help="forks (comma-separated) at which to time a first run and a run with no change")
    args = ap.parse_args()
    if args.hosts < 8:
        ap.error("--hosts must be at least 8 (four of them are the faulty ones)")
    work = tempfile.mkdtemp(prefix="authfile-fleet.")
    fleet = fl.Fleet(work, args.hosts, args.tool, REPO)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    suite = None
    started = time.monotonic()
    try:
        fleet.up()
        device = None
        if args.device_root:
            device = fl.Device(fleet, args.device_kernel, args.device_initrd, args.device_root)
        print(f"== {args.hosts} hosts up in {time.monotonic() - started:.1f} s", flush=True)
        if device:
            device.wait_ready()
            print(f"== the device is up (ssh on the controller's 127.0.0.1:{device.ssh_port}) after "
                  f"{time.monotonic() - started:.1f} s", flush=True)
        suite = Suite(fleet, device, args.timings)
        suite.main()
    except KeyboardInterrupt as e:
        check("the suite ran to its end", False, f"stopped by {e}")
    except Exception as e:  # a fleet that does not start or answer fails the suite
        check("the suite ran to its end", False, f"{type(e).__name__}: {e}")
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        fleet.down()
        if suite:
            suite.report()
        if failed and args.keep is False:
            kept = os.path.join(REPO, "build-fleet", "failed")
            shutil.rmtree(kept, ignore_errors=True)
            try:
                shutil.copytree(work, kept, ignore=shutil.ignore_patterns(
                    "*.sock", "cp", "root.ext4", "id_ed25519", "users.json", "etc.work", "authfile.conf"),
                    ignore_dangling_symlinks=True)
                print(f"   the runs' outputs and the hosts' logs are kept in {kept}")
            except (OSError, shutil.Error) as e:
                print(f"   could not keep the work folder in {kept}: {e}")
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"   work folder kept: {work}")
    print(f"== fleet suite: {time.monotonic() - started:.0f} s in all")
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
