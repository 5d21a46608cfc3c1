# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
"""acme.authfile.digest_user: the device's HTTP Digest users through its
authfile tool, driven over the connection from the controller.

Every call is a plain shell command line on the device: nothing is copied
there and no Python runs there. Passwords travel only on the tool's
standard input (the connection's stdin), never in a command line, which the
connection logs at -vvv and every local user of the device can read in
/proc; nothing the plugin returns or raises holds one."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import secrets
import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes, to_text
from ansible.plugins.action import ActionBase

ARGUMENT_SPEC = dict(
    name=dict(type="str", aliases=["user"]),
    password=dict(type="str", no_log=True),
    users=dict(type="list", elements="dict", options=dict(
        name=dict(type="str", required=True),
        password=dict(type="str", no_log=True),
        state=dict(type="str", choices=["present", "absent"]),
    )),
    state=dict(type="str", choices=["present", "absent"], default="present"),
    update_password=dict(type="str", choices=["always", "on_create"], default="always"),
    realm=dict(type="str", choices=["plain", "ws"], default="plain"),
    exclusive=dict(type="bool", default=False),
    executable=dict(type="str", default="authfile"),
)

# The tool's exit statuses (authfile(8)).
EXIT_USAGE = 2
EXIT_NO_USER_FILE = 3
# Its --porcelain states, one line "STATE USER" per user named.
WRITING_STATES = ("added", "changed", "removed")
KNOWN_STATES = WRITING_STATES + ("unchanged", "absent")
# The line after them when the file was rewritten though no user changed.
REWRITTEN = "file rewritten"
# The web server's first user, whom exclusive mode never removes.
ROOT = "root"
# What the module needs of the tool: list, and these options (-z came with
# the escaped names of list and --porcelain).
NEEDED = "list, --porcelain, --dry-run and -z"
# The library's limits on a name: a key of 255 bytes, in the WS realm the
# base64 form of the name.
KEY_MAX = 255
WS_NAME_MAX = KEY_MAX // 4 * 3

# One round trip checks the user, finds the tool and reads the realm and its
# users. Each answer is a line starting with a mark that no user name can
# fake (a fresh token per call; the tool prints every name on one line).
# No newline at the end: the connection may append " && sleep 0" to it.
PROBE = """\
uid=$(id -u 2>/dev/null)
if [ "$uid" != 0 ]; then echo "{mark} notroot $(id -un 2>/dev/null || echo "$uid")"; exit 0; fi
exe={exe}
path=$(command -v "$exe" 2>/dev/null)
if [ -z "$path" ]; then echo "{mark} notool $PATH"; exit 0; fi
echo "{mark} path $path"
realm=$("$path"{ws} realm) && echo "{mark} realm $realm"
"$path"{ws} --porcelain --dry-run -z list
echo "{mark} list $?\""""


def name_problem(name, ws):
    """Why the library would refuse the name (its own rule, as the tool
    applies it), or None."""
    raw = name.encode("utf-8", "surrogateescape")
    if not raw:
        return "is empty"
    if b"\0" in raw:
        return "holds a NUL"
    if len(raw) > (WS_NAME_MAX if ws else KEY_MAX):
        return "is longer than the file can hold"
    if not ws and any(c in raw for c in b"\n\r:"):
        return "holds ':' or a line break"
    if not ws and raw[:1] in (b" ", b"\t", b"\v", b"\f", b"#"):
        return "begins with white space or '#'"
    return None


def unescape(text):
    """A name as the tool prints it (a backslash doubled, other bytes than
    printable ASCII as \\xHH) back to the name, as a str that holds bytes
    that are no UTF-8 as surrogates."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("ascii", "surrogateescape")
            i += 1
        elif text[i + 1:i + 2] == "\\":
            out += b"\\"
            i += 2
        elif text[i + 1:i + 2] == "x" and len(text[i + 2:i + 4]) == 2:
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError(text)
    return out.decode("utf-8", "surrogateescape")


def raw(text):
    return text.encode("utf-8", "surrogateescape")


def shown(name):
    """A name as the tool prints it, for a diff a terminal shows."""
    return "".join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else "\\\\" if b == 0x5c else f"\\x{b:02x}"
                   for b in raw(name))


def is_text(value):
    # a vaulted value (!vault) is decrypted to a str on validation
    return isinstance(value, str) or getattr(value, "__ENCRYPTED__", False)


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _requires_connection = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        # the device as the inventory names it, for the messages
        self._hostname = self._task.delegate_to or (task_vars or {}).get("inventory_hostname") or "the device"
        # set once a call of the tool has changed the file: an exclusive task
        # whose removal fails after its set has still changed it
        self._changed = False
        # set when a call rewrote the file though no user changed
        self._rewritten = False
        try:
            args = self._arguments()
            result.update(self._apply(args))
        except AnsibleActionFail as e:
            result.update(failed=True, changed=self._changed, msg=to_text(e))
        return result

    # ---- arguments ---------------------------------------------------------

    def _check_types(self):
        """A name or password that is not a string is refused: validation
        would turn [x] into "['x']", and YAML turns 0123 into 83."""
        items = [self._task.args]
        if isinstance(self._task.args.get("users"), list):
            items += [u for u in self._task.args["users"] if isinstance(u, dict)]
        for item in items:
            for key in ("name", "user", "password"):
                value = item.get(key)
                if value is not None and not is_text(value):
                    what = "a password" if key == "password" else "a user name"
                    raise AnsibleActionFail(f"{what} must be a string, not {type(value).__name__}; quote it "
                                            "in YAML (\"...\")")

    def _arguments(self):
        self._check_types()
        _, args = self.validate_argument_spec(
            argument_spec=ARGUMENT_SPEC,
            mutually_exclusive=[("name", "users")],
            required_one_of=[("name", "users")],
            required_by={"password": "name"},
        )
        if args["name"] is not None:
            wanted = [dict(name=args["name"], password=args["password"], state=args["state"])]
        else:
            wanted = [dict(u, state=u.get("state") or args["state"]) for u in args["users"]]
        if args["exclusive"] and args["state"] != "present":
            raise AnsibleActionFail("exclusive=true needs state=present: it keeps exactly the users given")
        if not wanted and not args["exclusive"]:
            raise AnsibleActionFail("no users given")
        ws = args["realm"] == "ws"
        seen = set()
        for user in wanted:
            name = user["name"]
            problem = name_problem(name, ws)
            if problem:
                raise AnsibleActionFail(f"user name {name!r} {problem}, which the device's library refuses"
                                        f"{'' if ws else ' in the plain realm'}")
            if name in seen:
                raise AnsibleActionFail(f"user {name!r} is given twice")
            seen.add(name)
            if user["state"] == "present":
                password = user.get("password")
                if not password:
                    raise AnsibleActionFail(f"state=present needs a password for user {name!r}")
                if any(c in password for c in "\n\0"):
                    raise AnsibleActionFail(f"the password of user {name!r} holds a line break or NUL")
        args["wanted"] = wanted
        return args

    # ---- on the device -------------------------------------------------------

    def _shell(self, command, in_data=b"\n"):
        # Always some input: ssh runs a command that has none under a
        # terminal (-tt), which would mix the tool's stderr into its stdout,
        # where list and --porcelain answer.
        res = self._low_level_execute_command(command, in_data=in_data)
        return res["rc"], to_text(res.get("stdout", "")), to_text(res.get("stderr", "")).strip()

    @staticmethod
    def _lines(out):
        # The tool ends every line with "\n" and prints no other line break
        # (names are escaped): splitlines() would break at \v, \f, \x1c-\x1e,
        # \x85, U+2028 and U+2029 as well.
        lines = out.split("\n")
        return lines[:-1] if lines and lines[-1] == "" else lines

    def _probe(self, args):
        mark = "@@authfile-" + secrets.token_hex(8)
        ws = " --ws" if args["realm"] == "ws" else ""
        rc, out, err = self._shell(PROBE.format(exe=shlex.quote(args["executable"]), mark=mark, ws=ws))
        host = self._hostname
        answers, listed, listing = {}, [], False
        for line in self._lines(out):
            if line.startswith(mark + " "):
                word, _, rest = line[len(mark) + 1:].partition(" ")
                answers[word] = rest
                listing = word == "realm"
            elif listing:
                listed.append(line)
        if "notool" in answers:
            exe = args["executable"]
            where = "is not there or not executable" if "/" in exe else f"is not in its PATH ({answers['notool']})"
            raise AnsibleActionFail(f"{host} has no authfile tool: {exe!r} {where}; install libauthfile's tool "
                                    "there, or name it with executable=")
        if "notroot" in answers:
            raise AnsibleActionFail(f"{host}: the authfile tool must run as root, and the connection's user is "
                                    f"{answers['notroot']!r}; connect as root or use become")
        if "list" not in answers or "path" not in answers:
            raise AnsibleActionFail(f"{host}: could not run the authfile tool through the shell "
                                    f"(status {rc}): {err or out.strip()}")
        status = int(answers["list"] or 1)
        if status == EXIT_NO_USER_FILE:
            raise AnsibleActionFail(f"{host} has no user file yet: run 'authfile init' there first (it creates "
                                    f"the file with root's entry){'; the tool said: ' + err if err else ''}")
        if status == EXIT_USAGE:
            raise AnsibleActionFail(f"{host}: its authfile tool is too old: this module needs {NEEDED}; the "
                                    f"tool said: {err}")
        if status != 0 or "realm" not in answers:
            raise AnsibleActionFail(f"{host}: 'authfile list' failed (status {status}): {err}")
        try:
            users = [unescape(u) for u in listed]
        except ValueError as e:
            raise AnsibleActionFail(f"{host}: 'authfile list' printed {to_text(e)!r}, not a name as the tool "
                                    "prints one")
        return answers["path"], answers["realm"], users

    def _tool(self, path, args, command, fields):
        """Runs one changing command of the tool with --porcelain (and
        --dry-run in check mode), its names and passwords NUL-ended on its
        standard input; returns {user: state} in input order."""
        words = [path, "--porcelain", "-z"]
        if self._task.check_mode:
            words.append("--dry-run")
        if args["realm"] == "ws":
            words.append("--ws")
        words.append(command)
        in_data = b"".join(raw(f) + b"\0" for f in fields)
        rc, out, err = self._shell(" ".join(shlex.quote(w) for w in words), in_data=in_data)
        # read also after a failure: the calls before the failing one may
        # have changed the file
        states = {}
        for line in self._lines(out):
            if line == REWRITTEN:
                # No user changed, but the file's owner, group or mode were mended.
                self._changed = self._rewritten = True
                continue
            state, _, user = line.partition(" ")
            try:
                user = unescape(user)
            except ValueError:
                user = ""
            if state not in KNOWN_STATES or not user:
                raise AnsibleActionFail(f"{self._hostname}: 'authfile {command}' answered {line!r}, not "
                                        "'STATE USER'")
            states[user] = state
        self._changed = self._changed or any(s in WRITING_STATES for s in states.values())
        if rc == EXIT_USAGE:
            raise AnsibleActionFail(f"{self._hostname}: 'authfile {command}' refused its options: the tool is "
                                    f"too old, this module needs {NEEDED}: {err}")
        if rc != 0:
            what = "no user file (run 'authfile init' there first)" if rc == EXIT_NO_USER_FILE else f"status {rc}"
            raise AnsibleActionFail(f"{self._hostname}: 'authfile {command}' failed, {what}: {err}")
        return states

    # ---- the task ------------------------------------------------------------

    def _apply(self, args):
        path, realm, before = self._probe(args)
        wanted = args["wanted"]
        names = [u["name"] for u in wanted]
        on_create = args["update_password"] == "on_create"
        present = [u for u in wanted if u["state"] == "present"]
        # update_password=on_create: a user already there keeps the password
        # set on the device
        kept = [u["name"] for u in present if on_create and u["name"] in before]
        to_set = [u for u in present if u["name"] not in kept]
        states = {n: "unchanged" for n in kept}
        if to_set:
            states.update(self._tool(path, args, "set-list",
                                     [f for u in to_set for f in (u["name"], u["password"])]))
        removals = [u["name"] for u in wanted if u["state"] == "absent"]
        if args["exclusive"]:
            removals += [u for u in before if u not in names and u != ROOT]
        if removals:
            states.update(self._tool(path, args, "delete-list", removals))
        missing = [n for n in names if n not in states]
        if missing:
            raise AnsibleActionFail(f"{self._hostname}: the tool reported nothing for "
                                    f"{', '.join(shown(n) for n in missing)}")

        def having(*wanted):
            return [u for u, s in states.items() if s in wanted]

        added, updated, removed = having("added"), having("changed"), having("removed")
        after = [u for u in before if u not in removed] + [u for u in added if u not in before]
        result = dict(changed=self._changed, realm=realm, added=added,
                      updated=updated, removed=removed, unchanged=having("unchanged", "absent"), users=after)
        if self._task.diff:
            before_text = "".join(f"{shown(u)}\n" for u in before)
            after_text = "".join(f"{shown(u)} (password changed)\n" if u in updated else f"{shown(u)}\n"
                                 for u in after)
            if self._rewritten:
                # the users are the same: the lines say what changed
                before_text += "(the user file's owner, group or mode not root, shadow, 0640)\n"
                after_text += (f"(the user file {'would be ' if self._task.check_mode else ''}rewritten with "
                               "owner root, group shadow, mode 0640)\n")
            result["diff"] = dict(before_header=f"{realm} users", after_header=f"{realm} users",
                                  before=before_text, after=after_text)
        return result
