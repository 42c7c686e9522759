# SPDX-License-Identifier: ISC
"""The adapter going away and coming back while velk runs, in the VM: loopdvb's driver unbound
and bound again through sysfs, as an unplugged USB card's driver removes and makes its adapter;
the watchdog no longer fed once the card has been away for watchdog_card_gone; and the data
watchdog's steps, one after another, on a front end that stays locked without data.

    python3 tests/vm/vm.py -- python3 -m pytest -q tests/vm/test_cardloss.py
"""

import fcntl
import os
import re
import struct
import subprocess
import time
from pathlib import Path

import pytest

import kdvb
from kdvb import ADAPTER
from rig.gse import run_gse
from test_dvbapi import (GROUP, LOCAL, OTHER, demux_counts, network, stream,  # noqa: F401
                         syslog, velk, wait_for)
from test_gse import S2, STREAMID_BBFRAMES, datagrams, gse_counts

DRIVER = Path("/sys/bus/platform/drivers/loopdvb")
pytestmark = pytest.mark.skipif(not DRIVER.exists(), reason="not in the VM: no loopdvb driver")


def unbind():
    # The kernel's removal waits for the demux's last descriptor: velk must let go of it.
    subprocess.run(["sh", "-c", f"echo loopdvb > {DRIVER}/unbind"], check=True, timeout=10)
    assert not ADAPTER.exists()


def bind():
    (DRIVER / "bind").write_text("loopdvb")


@pytest.fixture
def removable(loop):
    yield
    if not ADAPTER.exists():
        bind()
    wait_for(lambda: (ADAPTER / "frontend0").exists(), what="the adapter back")


def logged(syslog, mark, text):
    return syslog.find(text, since=mark)


def demux_fds(v):
    pid = v.pid()
    return sum(os.readlink(f"/proc/{pid}/fd/{fd}") == str(ADAPTER / "demux0")
               for fd in os.listdir(f"/proc/{pid}/fd"))


def metric(path, name):
    m = re.search(rf"^{name}{{[^}}]*}} (\S+)$", path.read_text(), re.M)
    return m and float(m[1])


# The folder's watch finds the return at once; an open that came before the driver was
# ready is tried again at the next look, 5 s on, which a slow emulated VM may need.
BACK = 12


def test_unbound_and_bound_again_requests_and_memberships_held(velk, removable, syslog, tmp_path):
    prom = Path("/tmp/velk-loss.prom")  # a line of the file is 79 characters at most
    mark = syslog.mark()
    v = velk(f"filter_0 1\nmetrics_file {prom}\n")
    v.ctl("join", GROUP)
    wait_for(lambda: len(v.filters()) == 2, what="two filters")
    tunes = kdvb.loop.record()["tunes"]
    unbind()
    wait_for(lambda: logged(syslog, mark, f"card gone: {ADAPTER} (frontend0 removed)"), what="gone")
    assert "card gone since=" in v.status() and " losses=1 " in v.status()
    assert v.filters() == [] and demux_fds(v) == 0
    assert metric(prom, "velk_card_up") == 0
    assert Path("/sys/class/net/dvb0").exists()
    # A join while the card is away is held: in the table, not running, counted.
    v.ctl("join", OTHER)
    wait_for(lambda: "held=1 waiting=3" in v.status(), what="the join held")
    assert metric(prom, "velk_filters_held") == 3

    bind()
    wait_for(lambda: logged(syslog, mark, f"card back: {ADAPTER} after"), BACK, "the card back")
    wait_for(lambda: len(v.filters()) == 3, BACK, "every filter running again")
    assert demux_fds(v) == 4  # the held one and a filter each: nothing started twice
    assert kdvb.loop.record()["tunes"] == tunes + 1
    assert re.search(r"^card up losses=1 held=1 waiting=0$", v.status(), re.M)
    wait_for(lambda: metric(prom, "velk_card_up") == 1, what="velk_card_up 1")
    assert metric(prom, "velk_card_losses_total") == 1
    # The group joined while away receives.
    kdvb.write_dvr(stream(tmp_path, "other", [(OTHER, b"joined while away")]))
    wait_for(lambda: demux_counts(v)["frames"] == 1, what="the held filter's frame")



def test_with_gse_the_generic_stream_is_let_go_and_started_again(velk, removable, syslog,
                                                                  tmp_path):
    mark = syslog.mark()
    v = velk(S2 + "filter_0 1\n")
    wait_for(lambda: len(v.filters()) == 1, what="filter_0")
    assert demux_fds(v) == 2  # the held demux and the generic stream's: no filter has one
    unbind()  # returns once velk has closed both
    wait_for(lambda: logged(syslog, mark, "card gone: "), what="gone")
    assert demux_fds(v) == 0
    bind()
    wait_for(lambda: logged(syslog, mark, f"card back: {ADAPTER} after"), BACK, "the card back")
    wait_for(lambda: len(v.filters()) == 1, BACK, "filter_0 running again")
    assert demux_fds(v) == 2
    assert kdvb.loop.record()["stream_id"] == STREAMID_BBFRAMES  # the new front end asked
    kdvb.write_dvr(run_gse(tmp_path, datagrams([(LOCAL, b"after the return")]))[0].read_bytes())
    wait_for(lambda: gse_counts(v).get("pdus") == 1, what="the PDU after the return")

MARGIN = 3  # softdog's timeout here, seconds
FIRED = "softdog: Triggered - Reboot ignored"


def test_the_watchdog_is_no_longer_fed_once_the_card_stays_away(velk, removable, syslog):
    dogs = [d for d in Path("/sys/class/watchdog").glob("watchdog*")
            if (d / "identity").read_text().strip() == "Software Watchdog"]
    assert dogs, "softdog is not loaded in this VM"
    sysfs = dogs[0]
    node = f"/dev/{sysfs.name}"
    fd = os.open(node, os.O_WRONLY)
    fcntl.ioctl(fd, 0xC0045706, struct.pack("i", MARGIN))  # WDIOC_SETTIMEOUT
    os.write(fd, b"V")
    os.close(fd)
    kmsg = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    os.lseek(kmsg, 0, os.SEEK_END)
    seen = []

    def fired():
        try:
            while True:
                seen.append(os.read(kmsg, 8192).decode(errors="replace"))
        except BlockingIOError:
            return any(FIRED in m for m in seen)

    try:
        mark = syslog.mark()
        v = velk("watchdog_card_gone 2\n", args=("-w", "--watchdog-device", node))
        wait_for(lambda: (sysfs / "state").read_text().strip() == "active", what="armed")
        unbind()
        wait_for(lambda: logged(syslog, mark, "card gone: "), what="gone")
        time.sleep(MARGIN + 0.5)  # fed while away, for the first 2 s
        assert not fired()
        wait_for(lambda: logged(syslog, mark, "card gone for 2 s: the watchdog is no longer fed"),
                 what="the feed stopped")
        wait_for(fired, MARGIN + 3, "softdog firing")
        bind()
        wait_for(lambda: logged(syslog, mark, "card back: the watchdog is fed again"), 3, "fed again")
        assert v.stop() == 0
        assert (sysfs / "state").read_text().strip() == "inactive"  # the orderly stop's close
    finally:
        os.close(kmsg)


def test_a_locked_front_end_without_data_is_recovered_step_by_step(velk, loop, syslog, tmp_path):
    prom = Path("/tmp/velk-loss.prom")  # a line of the file is 79 characters at most
    mark = syslog.mark()
    v = velk(f"filter_0 1\nnodata_after 1\nnodata_exit yes\nmetrics_file {prom}\n", strace=True)
    kdvb.write_dvr(stream(tmp_path, "data", [(LOCAL, b"then nothing")]))
    tunes = kdvb.loop.record()["tunes"]
    assert v.proc.wait(15) == 195
    wait_for(lambda: len(syslog.find("locked but no data", since=mark)) >= 4, what="the steps")
    said = [m.text for m in syslog.find("locked but no data", since=mark)]
    assert [re.sub(r"for \d+ s", "for N s", t) for t in said] == [
        "locked but no data for N s: retuning",
        "locked but no data for N s after a retune: reopening the filters",
        "locked but no data for N s after reopening the filters: reopening the card",
        "locked but no data for N s after reopening the card: exiting with status 195 for a "
        "restart"]
    assert kdvb.loop.record()["tunes"] == tunes + 2  # the retune, and the reopened card's
    trace = v.trace.read_text()
    # The filter started at start-up, again by the filters' step and by the reopened card.
    assert len(re.findall(r"ioctl\(\d+, (?:DMX_SET_FILTER|_IOC\(_IOC_WRITE, 0x6f, 0x2b)",
                          trace)) == 3, trace[-3000:]
