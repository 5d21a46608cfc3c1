# -*- coding: utf-8 -*-
# SPDX-License-Identifier: Apache-2.0
# The documentation of acme.authfile.digest_user. The work is done by the
# action plugin of the same name on the controller, which drives the
# device's authfile tool over the connection: nothing of this file runs on
# the device, which needs no Python.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: digest_user
short_description: Manage the HTTP Digest users of a device's Apache
version_added: 1.0.0
description:
  - Adds, changes and removes the users of the HTTP Digest user file that the device's
    C(libauthfile) owns (C(/etc/apache2/digest_auth_passwd)), in the device's plain realm
    (C(BRAND_SERIAL)) or its web-services realm (C(BRAND_WS_SERIAL)), both from the device's
    factory data.
  - The work is done on the device by its C(authfile) tool, which this module runs over the
    connection. The device needs a POSIX shell and the tool, but no Python; do not gather
    facts from such a device (set C(gather_facts) to false).
  - Passwords reach the tool on its standard input, never on a command line, so they appear
    neither in the device's process list nor in Ansible's output or logs, C(-vvv) included.
  - A list of users is applied in one call of the tool, one rewrite of the file. A user whose
    entry is already there exactly, or an absent user who is not there, changes nothing, and
    the file is then not written at all.
  - The file must exist (C(authfile init) on the device creates it with root's entry); the
    tool must run as root.
options:
  name:
    description:
      - The user to add, change or remove.
      - One of I(name) and I(users) is required.
    type: str
    aliases: [ user ]
  password:
    description:
      - The password of I(name); required with I(state=present).
      - Compared with the user's entry on the device, so an unchanged password writes nothing.
    type: str
  users:
    description:
      - Users applied in one call, each with its I(users[].name) and, for I(state=present),
        its I(users[].password).
      - With I(exclusive=true) an empty list removes every user of the realm but root.
    type: list
    elements: dict
    suboptions:
      name:
        description: The user.
        type: str
        required: true
      password:
        description: The user's password (I(state=present)).
        type: str
  state:
    description:
      - C(present) sets each user's password (adding the user where there is none); C(absent)
        removes each user from the realm.
    type: str
    choices: [ present, absent ]
    default: present
  realm:
    description:
      - C(plain) is the device's realm C(BRAND_SERIAL), the one its web pages use; C(ws) is
        C(BRAND_WS_SERIAL), the realm of its web-services front end.
    type: str
    choices: [ plain, ws ]
    default: plain
  exclusive:
    description:
      - With I(state=present), the realm ends with exactly the users given and root
        (C(root) is never removed); every other user of that realm is removed, in one more
        call of the tool after the set. The other realm is left as it is.
    type: bool
    default: false
  executable:
    description:
      - The C(authfile) tool on the device, a name looked up in the device's C(PATH) or a path.
    type: str
    default: authfile
notes:
  - Supports C(check_mode). The tool's dry run reads the same input (passwords included, so a
    changed password is told from an unchanged one) and reports exactly what the real run would
    change, writing nothing.
  - Supports C(diff_mode), with the user names of the realm before and after, a changed password
    marked as such; never a password or a hash.
  - The connection's user must be root, or C(become) must make it root without a password
    prompt reading standard input (the passwords travel there).
  - "The device's C(authfile) must know the options C(--porcelain) and C(--dry-run) and the
    command C(list)."
requirements:
  - On the device, the C(authfile) tool of libauthfile and a POSIX shell (busybox's will do).
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
  platform:
    platforms: posix
author:
  - libauthfile developers
"""

EXAMPLES = r"""
- name: The administrators of every device, in one rewrite each
  acme.authfile.digest_user:
    users:
      - name: alice
        password: "{{ vault_alice_password }}"
      - name: bob
        password: "{{ vault_bob_password }}"

- name: Exactly these users on the web pages (root kept, everyone else removed)
  acme.authfile.digest_user:
    users: "{{ web_admins }}"
    exclusive: true

- name: One user of the web-services front end
  acme.authfile.digest_user:
    name: provisioning
    password: "{{ vault_provisioning_password }}"
    realm: ws

- name: Carol has left
  acme.authfile.digest_user:
    name: carol
    state: absent

- name: What would change, without changing it
  acme.authfile.digest_user:
    users: "{{ web_admins }}"
    exclusive: true
  check_mode: true
  diff: true
"""

RETURN = r"""
realm:
  description: The realm the task worked on, as the device's tool names it.
  returned: success
  type: str
  sample: Acme_00123
added:
  description: Users added (or that would be, in check mode).
  returned: success
  type: list
  elements: str
  sample: [ alice ]
updated:
  description: Users whose password was changed (or would be).
  returned: success
  type: list
  elements: str
  sample: [ bob ]
removed:
  description: Users removed (or that would be).
  returned: success
  type: list
  elements: str
  sample: [ carol ]
unchanged:
  description: Users named by the task whose entry was already as asked (present with that
    password, or absent).
  returned: success
  type: list
  elements: str
  sample: [ dave ]
users:
  description: The users of the realm after the task (or as they would be), in file order.
  returned: success
  type: list
  elements: str
  sample: [ root, alice, bob ]
"""

from ansible.module_utils.basic import AnsibleModule


def main():
    # Only reached when the action plugin was bypassed.
    module = AnsibleModule(argument_spec={}, bypass_checks=True, supports_check_mode=True)
    module.fail_json(msg="acme.authfile.digest_user runs through its action plugin on the controller; "
                         "call it as a task, not as a module on the device")


if __name__ == "__main__":
    main()
