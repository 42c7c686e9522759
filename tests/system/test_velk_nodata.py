# SPDX-License-Identifier: ISC
"""The data watchdog: the card reports lock and a filter runs, but nothing arrives on dvb0.
The stream into the simulated card is stopped and started again to make that happen."""

import os
import re
import time
from pathlib import Path

import pytest

from rig import host_sysctls, ip, play, start, velk_log, velkctl, wait_for
from rig import mpegts as ts

PID, MAC = 0x123, "02:11:22:33:44:55"
LOG_WARNING, LOG_NOTICE = 4, 5
PROM = "/run/velk/velk.prom"


def rx_packets():
    return int(Path("/sys/class/net/dvb0/statistics/rx_packets").read_text())


def flow(card, tmp_path):
    """A section every tenth of a second, looping until stopped."""
    one = ts.mpe_section(MAC, ts.ipv4_udp("198.51.100.7", "10.0.0.1", 4000, 5000, b"tick"))
    packets = ts.packetize(PID, [one]) + [ts.null_packet()] * 9
    play(card, tmp_path / "loop.ts", packets, rate=100 * ts.PACKET, loop=True, wait=False)
    before = rx_packets()
    wait_for(lambda: rx_packets() > before + 2, timeout=5, what="frames on dvb0")


@pytest.fixture
def dvb0(bench, card):
    host_sysctls()
    ip("link", "set", "dvb0", "up")
    os.mkdir("/run/velk")


def test_locked_without_data_takes_a_step_a_period_until_data_resumes(bench, card, dvb0,
                                                                      tmp_path):
    start(bench, "-q", conf=f"nodata_after 2\nfilter_1 {PID} {MAC}\nmetrics_file {PROM}\n")
    flow(card, tmp_path)
    velkctl("tune", "--freq", "11000000", "--symbolrate", "27500000")
    card.wait_state(lambda s: s.requests["VSFRONTEND"] == 2)
    time.sleep(2.5)  # data flows: nothing to do
    assert not bench.syslog.find("no data")

    mark = bench.syslog.mark()
    card.control("ts off")
    m = bench.syslog.wait_for("no data", since=mark, timeout=5)
    assert (m.level, m.text) == (LOG_WARNING, "locked but no data for 2 s: retuning")
    st = card.state()
    # The last accepted tuning is the one written again.
    assert st.requests["VSFRONTEND"] == 3 and st.frontend["freq"] == 400_000_000
    m = wait_for(lambda: bench.syslog.find("no data", since=mark)[1:], timeout=5)[0]
    assert (m.level, m.text) == (LOG_WARNING, "locked but no data for 4 s after a retune: "
                                              "reopening the filters")
    st = card.state()
    retune = st.events_of("VSFRONTEND")[2].time
    again = st.events_of("SHUTDOWN", "SETBFILTER")[-2:]
    assert [e.req for e in again] == ["SHUTDOWN", "SETBFILTER"]
    assert again[0].time - retune >= 1.9  # a period after the step before
    assert st.requests["VSFRONTEND"] == 3 and len(st.filters) == 1

    flow(card, tmp_path)
    m = bench.syslog.wait_for("data resumed", since=mark, timeout=3)
    assert m.level == LOG_NOTICE
    quiet = int(re.fullmatch(r"data resumed after (\d+) s", m.text)[1])
    assert quiet >= 4
    wait_for(lambda: 'velk_retunes_total{device="dvb0",cause="nodata"} 1\n' in Path(PROM).read_text())
    assert 'velk_retunes_total{device="dvb0",cause="nolock"} 0\n' in Path(PROM).read_text()
    assert 'velk_nodata_steps_total{device="dvb0",step="filters"} 1\n' in Path(PROM).read_text()
    time.sleep(2.5)
    assert len(bench.syslog.find("no data", since=mark)) == 2


CALM = {
    "no filter runs": ("nodata_after 1\n", None),
    "no lock": (f"nodata_after 1\nfilter_1 {PID} {MAC}\n", "lock lose"),
    "off by default": (f"filter_1 {PID} {MAC}\n", None),
}


@pytest.mark.parametrize("case", CALM)
def test_no_data_is_no_fault_when(bench, card, dvb0, case):
    conf, command = CALM[case]
    start(bench, "-q", conf=conf)
    if command:
        card.control(command)
    time.sleep(3)
    assert card.state().requests["VSFRONTEND"] == 1
    assert not [t for _, t in velk_log(bench) if "data" in t]
