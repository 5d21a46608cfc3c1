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
    )),
    state=dict(type="str", choices=["present", "absent"], default="present"),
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

# One round trip checks the user, finds the tool and reads the realm and its
# users. Each answer is a line starting with a mark that no user name can
# fake (a fresh token per call).
PROBE = """\
uid=$(id -u 2>/dev/null)
if [ "$uid" != 0 ]; then echo "{mark} notroot $(id -un 2>/dev/null || echo "$uid")"; exit 0; fi
exe={exe}
path=$(command -v "$exe" 2>/dev/null)
if [ -z "$path" ]; then echo "{mark} notool $PATH"; exit 0; fi
echo "{mark} path $path"
realm=$("$path"{ws} realm) && echo "{mark} realm $realm"
"$path"{ws} list
echo "{mark} list $?"
"""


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
        try:
            args = self._arguments()
            result.update(self._apply(args))
        except AnsibleActionFail as e:
            result.update(failed=True, changed=self._changed, msg=to_text(e))
        return result

    # ---- arguments ---------------------------------------------------------

    def _arguments(self):
        _, args = self.validate_argument_spec(
            argument_spec=ARGUMENT_SPEC,
            mutually_exclusive=[("name", "users")],
            required_one_of=[("name", "users")],
            required_by={"password": "name"},
        )
        present = args["state"] == "present"
        if args["name"] is not None:
            wanted = [dict(name=args["name"], password=args["password"])]
        else:
            wanted = args["users"]
        if args["exclusive"] and not present:
            raise AnsibleActionFail("exclusive=true needs state=present: it keeps exactly the users given")
        if not wanted and not args["exclusive"]:
            raise AnsibleActionFail("no users given")
        seen = set()
        for user in wanted:
            name = user["name"]
            if not name or any(c in name for c in ":\n\r\0"):
                raise AnsibleActionFail(f"user name {name!r} is empty or holds ':', a line break or NUL")
            if name in seen:
                raise AnsibleActionFail(f"user {name!r} is given twice")
            seen.add(name)
            if present:
                password = user.get("password")
                if not password:
                    raise AnsibleActionFail(f"state=present needs a password for user {name!r}")
                if any(c in password for c in "\n\r\0"):
                    raise AnsibleActionFail(f"the password of user {name!r} holds a line break or NUL")
        args["wanted"] = wanted
        return args

    # ---- on the device -------------------------------------------------------

    def _shell(self, command, in_data="\n"):
        # Always some input: ssh runs a command that has none under a
        # terminal (-tt), which would mix the tool's stderr into its stdout,
        # where list and --porcelain answer.
        res = self._low_level_execute_command(command, in_data=to_bytes(in_data))
        return res["rc"], to_text(res.get("stdout", "")), to_text(res.get("stderr", "")).strip()

    def _probe(self, args):
        mark = "@@authfile-" + secrets.token_hex(8)
        ws = " --ws" if args["realm"] == "ws" else ""
        rc, out, err = self._shell(PROBE.format(exe=shlex.quote(args["executable"]), mark=mark, ws=ws))
        host = self._hostname
        answers, users, listing = {}, [], False
        for line in out.splitlines():
            if line.startswith(mark + " "):
                word, _, rest = line[len(mark) + 1:].partition(" ")
                answers[word] = rest
                listing = word == "realm"
            elif listing:
                users.append(line)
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
            raise AnsibleActionFail(f"{host}: its authfile tool is too old, it has no 'list' command (this module "
                                    f"needs list, --porcelain and --dry-run): {err}")
        if status != 0 or "realm" not in answers:
            raise AnsibleActionFail(f"{host}: 'authfile list' failed (status {status}): {err}")
        return answers["path"], answers["realm"], users

    def _tool(self, path, args, command, operands=(), in_data="\n"):
        """Runs one changing command of the tool with --porcelain (and
        --dry-run in check mode); returns {user: state} in input order."""
        words = [path, "--porcelain"]
        if self._task.check_mode:
            words.append("--dry-run")
        if args["realm"] == "ws":
            words.append("--ws")
        words.append(command)
        if operands:
            words.append("--")
            words.extend(operands)
        rc, out, err = self._shell(" ".join(shlex.quote(w) for w in words), in_data=in_data)
        if rc != 0:
            what = "no user file (run 'authfile init' there first)" if rc == EXIT_NO_USER_FILE else f"status {rc}"
            raise AnsibleActionFail(f"{self._hostname}: 'authfile {command}' failed, {what}: {err}")
        states = {}
        for line in out.splitlines():
            if line == REWRITTEN:
                # No user changed, but the file's owner, group or mode were mended.
                self._changed = True
                continue
            state, _, user = line.partition(" ")
            if state not in KNOWN_STATES or not user:
                raise AnsibleActionFail(f"{self._hostname}: 'authfile {command}' answered {line!r}, not "
                                        "'STATE USER': is the tool too old for --porcelain?")
            states[user] = state
        self._changed = self._changed or any(s in WRITING_STATES for s in states.values())
        return states

    # ---- the task ------------------------------------------------------------

    def _apply(self, args):
        path, realm, before = self._probe(args)
        names = [u["name"] for u in args["wanted"]]
        states = {}
        if args["state"] == "present":
            if names:
                lines = "".join(f"{u['name']}:{u['password']}\n" for u in args["wanted"])
                states.update(self._tool(path, args, "set-list", in_data=lines))
            if args["exclusive"]:
                extra = [u for u in before if u not in states and u != ROOT]
                if extra:
                    states.update(self._tool(path, args, "delete-list", operands=extra))
        else:
            states.update(self._tool(path, args, "delete-list", operands=names))
        missing = [n for n in names if n not in states]
        if missing:
            raise AnsibleActionFail(f"{self._hostname}: the tool reported nothing for {', '.join(missing)}")

        def having(*wanted):
            return [u for u, s in states.items() if s in wanted]

        added, updated, removed = having("added"), having("changed"), having("removed")
        after = [u for u in before if u not in removed] + [u for u in added if u not in before]
        result = dict(changed=self._changed, realm=realm, added=added,
                      updated=updated, removed=removed, unchanged=having("unchanged", "absent"), users=after)
        if self._task.diff:
            result["diff"] = dict(
                before_header=f"{realm} users", after_header=f"{realm} users",
                before="".join(f"{u}\n" for u in before),
                after="".join(f"{u} (password changed)\n" if u in updated else f"{u}\n" for u in after))
        return result
