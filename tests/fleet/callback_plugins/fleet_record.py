# SPDX-License-Identifier: Apache-2.0
"""The fleet suite's record of a run: every task's result on every host,
written as JSON to $FLEET_RECORD when the play ends, beside the ordinary
output (which the suite keeps too, to search it for secrets)."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: fleet_record
type: aggregate
short_description: the fleet suite's record of each task's result per host
description:
  - Writes every task's result on every host as JSON to the file named by FLEET_RECORD.
requirements:
  - enabled in callbacks_enabled
"""

import json
import os
import time

from ansible.plugins.callback import CallbackBase

KEPT = ("changed", "failed", "msg", "realm", "added", "updated", "removed", "unchanged", "users")


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "fleet_record"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.results = []
        self.started = {}

    def v2_runner_on_start(self, host, task):
        self.started[(host.get_name(), task._uuid)] = time.monotonic()

    def _record(self, result, status):
        kept = {k: result._result[k] for k in KEPT if k in result._result}
        host = result._host.get_name()
        start = self.started.pop((host, result._task._uuid), None)
        seconds = None if start is None else time.monotonic() - start
        self.results.append(dict(host=host, task=result._task.get_name(), status=status, seconds=seconds, **kept))

    def v2_runner_on_ok(self, result):
        self._record(result, "ok")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, "failed")

    def v2_runner_on_unreachable(self, result):
        self._record(result, "unreachable")

    def v2_runner_on_skipped(self, result):
        self._record(result, "skipped")

    def v2_playbook_on_stats(self, stats):
        path = os.environ.get("FLEET_RECORD")
        if path:
            with open(path, "w") as f:
                json.dump(self.results, f, indent=1)
