# SPDX-License-Identifier: ISC
"""velk -w against the kernel's own softdog (loaded with soft_noboot=1, so that a timeout is
logged instead of resetting the VM): fed while velk runs, disarmed by the magic close of an
orderly stop, left armed by a velk killed outright."""

import fcntl
import os
import signal
import stat
import struct
import time
from pathlib import Path

import pytest

from rig import start, wait_for

MARGIN = 3  # seconds; velk feeds every second
WDIOC_SETTIMEOUT = 0xC0045706  # _IOWR('W', 6, int)
FIRED = "softdog: Triggered - Reboot ignored"
NOT_STOPPED = "watchdog did not stop!"


def _softdog_sysfs():
    for d in Path("/sys/class/watchdog").glob("watchdog*"):
        if (d / "identity").read_text().strip() == "Software Watchdog":
            return d
    return None


SYSFS = _softdog_sysfs() if Path("/sys/class/watchdog").exists() else None
RDEV = os.stat("/dev/watchdog").st_rdev if SYSFS and Path("/dev/watchdog").exists() else None


class Softdog:
    """softdog as a node in the bench's /dev, its state, and the kernel's messages since the
    fixture began."""

    def __init__(self, node, kmsg):
        self.node = node
        self.kmsg = kmsg
        self.seen = []

    def state(self):
        return (SYSFS / "state").read_text().strip()

    def messages(self):
        while True:
            try:
                record = os.read(self.kmsg, 8192).decode(errors="replace")
            except BlockingIOError:
                return self.seen
            self.seen.append(record.split(";", 1)[1].split("\n", 1)[0])

    def logged(self, text):
        return any(text in m for m in self.messages())

    def disarm(self):
        fd = os.open(self.node, os.O_WRONLY)
        os.write(fd, b"V")
        os.close(fd)


@pytest.fixture
def softdog(bench):
    if RDEV is None:
        pytest.fail("softdog is not loaded in this VM")
    node = Path("/dev/softdog")
    os.mknod(node, stat.S_IFCHR | 0o600, RDEV)
    kmsg_node = Path("/dev/kmsg")
    os.mknod(kmsg_node, stat.S_IFCHR | 0o600, os.makedev(1, 11))
    kmsg = os.open(kmsg_node, os.O_RDONLY | os.O_NONBLOCK)
    os.lseek(kmsg, 0, os.SEEK_END)
    # The margin stays with the device from one open to the next.
    fd = os.open(node, os.O_WRONLY)
    fcntl.ioctl(fd, WDIOC_SETTIMEOUT, struct.pack("i", MARGIN))
    os.write(fd, b"V")
    os.close(fd)
    assert (SYSFS / "timeout").read_text().strip() == str(MARGIN)
    dog = Softdog(node, kmsg)
    assert dog.state() == "inactive"
    try:
        yield dog
    finally:
        for proc in bench.processes("velk"):
            os.kill(proc, signal.SIGKILL)
            bench.wait_pid(proc)
        dog.disarm()
        os.close(kmsg)


def _velk(bench, softdog):
    velk = start(bench, "-w", "--watchdog-device", str(softdog.node))
    wait_for(lambda: softdog.state() == "active", timeout=5, what="softdog armed")
    return velk


def test_fed_while_velk_runs_and_disarmed_by_an_orderly_stop(bench, softdog):
    velk = _velk(bench, softdog)
    time.sleep(2.5 * MARGIN)
    assert velk.alive() and softdog.state() == "active"
    assert not softdog.logged(FIRED)
    velk.send_signal(signal.SIGTERM)
    assert velk.wait(5) == 0
    assert softdog.state() == "inactive"
    time.sleep(MARGIN + 1.5)
    assert not softdog.logged(FIRED) and not softdog.logged(NOT_STOPPED)


def test_a_killed_velk_leaves_it_armed_and_it_fires(bench, softdog):
    velk = _velk(bench, softdog)
    velk.send_signal(signal.SIGKILL)
    assert velk.wait(5) == -signal.SIGKILL
    assert softdog.state() == "active"
    wait_for(lambda: softdog.logged(FIRED), timeout=MARGIN + 5, what="softdog firing")
    assert softdog.logged(NOT_STOPPED)
