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
  - A list of users is applied in one call of the tool. Every user whose name holds no space
    and whose password holds no space or C(:) (nor, in the WS realm, a name with C(:)) is set
    in one rewrite of the file, under one hold of the library's lock, as the library's list
    format carries them; a user it cannot carry (C(john smith), a passphrase like
    C(correct horse battery staple), C(pa:ss)) is set by a rewrite of its own, in the order
    given, between the lists of the others. Each rewrite is atomic; a run stopped between two
    leaves the ones before applied, which the next run completes. Removals go the same way,
    every name without a space in one rewrite, a name with one (C(john smith)) by a rewrite of
    its own. A user whose entry is already there exactly, or an absent user who is not there,
    changes nothing, and the file is then not written at all.
  - A user name is what the device's library takes, in the plain realm at most 255 bytes, with
    no C(:) or line break, not beginning with white space or C(#); in the WS realm at most 189
    bytes of anything but NUL. Every such name can be set, removed and seen, also one holding
    a space, a form feed, U+2028 or an escape character.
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
      - The password of I(name); required with I(state=present). Any text but a line break or
        NUL, spaces and C(:) included, as C(authfile set) takes it.
      - Compared with the user's entry on the device, so an unchanged password writes nothing.
      - Must be a string; a list or a number (YAML reads C(0123) as 83) is refused, quote it.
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
        description: The user's password (I(state=present)), as I(password).
        type: str
      state:
        description: This user's I(state); the task's I(state) when not given.
        type: str
        choices: [ present, absent ]
  state:
    description:
      - C(present) sets each user's password (adding the user where there is none); C(absent)
        removes each user from the realm.
    type: str
    choices: [ present, absent ]
    default: present
  update_password:
    description:
      - C(always) sets the password of every user present; C(on_create) adds a user who is not
        there with I(password) and leaves the password of one who is (changed on the device,
        say) as it is, like ansible.builtin.user's option of that name.
    type: str
    choices: [ always, on_create ]
    default: always
  realm:
    description:
      - C(plain) is the device's realm C(BRAND_SERIAL), the one its web pages use; C(ws) is
        C(BRAND_WS_SERIAL), the realm of its web-services front end.
    type: str
    choices: [ plain, ws ]
    default: plain
  exclusive:
    description:
      - With I(state=present), the realm ends with exactly the users given as present and root
        (C(root) is never removed); every other user of that realm is removed (with the users
        given as absent), in one more call of the tool after the set. The other realm is left
        as it is.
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
    change, writing nothing. It sees the device as it is, so what an earlier task of the same
    play would have changed (had it run) is not there for it to see.
  - Supports C(diff_mode), with the user names of the realm before and after (as the tool prints
    them, other bytes than printable ASCII as C(\xHH)), a changed password marked as such, and a
    line when the file was rewritten only to mend its owner, group or mode; never a password or
    a hash.
  - The connection's user must be root, or C(become) must make it root; a become password
    (C(ansible_become_password), C(--ask-become-pass)) works, Ansible answers the prompt before
    the passwords are sent.
  - "The device's C(authfile) must know the command C(list) and the options C(--porcelain),
    C(--dry-run) and C(-z); an older one fails with \"its authfile tool is too old\"."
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

- name: A passphrase, a user to make sure of without resetting her password, and one who left
  acme.authfile.digest_user:
    users:
      - name: john smith
        password: "{{ vault_john_password }}"
      - name: maintenance
        password: "{{ vault_maintenance_password }}"
      - name: dave
        state: absent

- name: Add the service user once; a password changed on the device stays
  acme.authfile.digest_user:
    name: service
    password: "{{ vault_service_password }}"
    update_password: on_create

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
