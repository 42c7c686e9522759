# SPDX-License-Identifier: ISC
"""A second stand-in card on the bench: another velk-simcard at a mount point of its own, its
files bound in as /dev/videoN and /dev/watchdogN, its TAP interface under another name.

    with another_card(bench, 1, tap="dvb1") as card1:
        ...   # velk --device /dev/video1 --dvb-interface dvb1
"""

import contextlib
import os
import signal
import subprocess
from pathlib import Path

from rig.cardstate import SimCard
from rig.ns import MS_BIND, mount, umount
from rig.paths import simcard_bin, unavailable
from rig.proc import wait_for


@contextlib.contextmanager
def another_card(bench, n, *, tap, args=()):
    """velk-simcard number n; stopped with SIGTERM on leaving, which it must survive cleanly."""
    binary = simcard_bin()
    if not binary.exists():
        unavailable(f"velk-simcard not built: {binary}")
    mountpoint = bench.root / f"card{n}"
    mountpoint.mkdir()
    proc = bench.run([binary, "--tap", tap, *args, mountpoint], name=f"simcard{n}")
    card = SimCard(mountpoint, proc, tap)
    bound = []
    try:
        def ready():
            if not proc.alive():
                raise RuntimeError(f"velk-simcard {n} exited {proc.returncode}: {proc.stderr}")
            return all(os.path.exists(mountpoint / f)
                       for f in ("video", "watchdog", "state", "control"))
        wait_for(ready, timeout=10, what=f"velk-simcard {n}'s files")
        for name in ("video", "watchdog"):
            dev = Path("/dev", f"{name}{n}")
            dev.touch()
            mount(mountpoint / name, dev, None, MS_BIND)
            bound.append(dev)
        yield card
    finally:
        for dev in bound:
            umount(dev)
        proc.send_signal(signal.SIGTERM)
        try:
            card.exit_status = proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.send_signal(signal.SIGKILL)
            proc.wait(5)
            raise RuntimeError(f"velk-simcard {n} ignored SIGTERM") from None
        if bench.mounted(mountpoint):
            umount(mountpoint)
            raise RuntimeError(f"velk-simcard {n} left its mount behind")
        if card.exit_status != 0:
            raise RuntimeError(f"velk-simcard {n} exited {card.exit_status} on SIGTERM: "
                               f"{proc.stderr}")
