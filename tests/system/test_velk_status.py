# SPDX-License-Identifier: ISC
"""The status file on the bench: a lock that could not be read, who wrote it and when, and a
temporary file that cannot be planted."""

import os
import re
import subprocess
import time
from datetime import datetime, timezone
from pathlib import Path

from rig import start, velkctl_bin, wait_for

STATUS = Path("/run/velk/status")


def iso(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc).timestamp()


def fields(text, word):
    m = re.search(rf"^{word} (.*)$", text, re.M)
    assert m, f"no {word} line in:\n{text}"
    return dict(f.split("=", 1) for f in m.group(1).split() if "=" in f)


def test_a_failed_read_makes_the_lock_unknown(bench, card):
    os.mkdir("/run/velk")
    before = time.time()
    velk = start(bench, conf=f"status_file {STATUS}\n")
    wait_for(lambda: STATUS.exists() and "lock yes " in STATUS.read_text())
    text = STATUS.read_text()
    proc = fields(text, "process")
    assert int(proc["pid"]) == velk.pid
    assert before - 1 <= iso(proc["started"]) <= iso(proc["written"]) <= time.time() + 1
    good = iso(fields(text, "lockread")["last_good"])
    assert good >= iso(proc["started"])

    card.control("fail VGFRONTEND EIO")
    wait_for(lambda: "lock unknown " in STATUS.read_text(), timeout=3)
    time.sleep(1.2)  # another tick fails too
    text = STATUS.read_text()
    assert re.search(r"^lock unknown sync=\d+ ", text, re.M)
    last = iso(fields(text, "lockread")["last_good"])
    assert last < iso(fields(text, "process")["written"])
    assert int(fields(text, "failures")["VGFRONTEND"]) >= 2
    shown = subprocess.run([velkctl_bin(), "status"], capture_output=True, text=True, timeout=10)
    assert shown.returncode == 0 and "\nlock unknown " in shown.stdout

    card.control("fail VGFRONTEND 0")
    wait_for(lambda: "lock yes " in STATUS.read_text(), timeout=3)
    assert iso(fields(STATUS.read_text(), "lockread")["last_good"]) >= last


def test_nothing_planted_at_the_temporary_name_is_followed(bench, card):
    os.mkdir("/run/velk")
    victim = bench.write_etc("victim", "keep\n")
    velk = start(bench, conf=f"status_file {STATUS}\n")
    # The name velk once used, and the one it uses now, both planted.
    for name in ("status.tmp", f"status.{velk.pid}.tmp"):
        os.symlink(victim, STATUS.parent / name)
    mark = STATUS.stat().st_mtime_ns if STATUS.exists() else 0
    wait_for(lambda: STATUS.exists() and STATUS.stat().st_mtime_ns != mark, timeout=3)
    time.sleep(1.2)  # and the write after that
    assert victim.read_text() == "keep\n"
    assert STATUS.read_text().startswith("mode trace\n") and not STATUS.is_symlink()
    assert sorted(p.name for p in STATUS.parent.iterdir()) == ["status", "status.tmp"]
