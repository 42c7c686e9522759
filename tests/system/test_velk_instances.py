# SPDX-License-Identifier: ISC
"""Several cards on one host: each velk's file names its card, watchdog, interfaces and port
(device, watchdog_device, local_interface, dvb_interface, port), under the command line."""

import errno
import signal
from pathlib import Path

import pytest

from rig import bound, dgram, join, velk_log, wait_bound
from rig.cards import another_card

LOG_ERR = 3

# Velk B's filter_0 line comes before the interfaces it uses.
CONF_A = """device /dev/video
watchdog_device /dev/watchdog
local_interface eth0
dvb_interface dvb0
port 1061
filter_0 4000
filter_1 4001
status_file /run/a.status
"""
CONF_B = """filter_0 5000
filter_1 5001
status_file /run/b.status
device /dev/video1
watchdog_device /dev/watchdog1
local_interface eth1
dvb_interface dvb1
port 1062
"""


def pids(state):
    return sorted(f.pid for f in state.filters)


def mac(ifname):
    return Path(f"/sys/class/net/{ifname}/address").read_text().strip()


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_two_velk_on_two_cards_each_change_only_their_own(bench, card):
    bench.add_eth0("198.51.100.7/24", name="eth1", peer="peer1")
    with another_card(bench, 1, tap="dvb1") as card1:
        a = bench.start_velk("-w", "-c", bench.write_etc("velk-a.conf", CONF_A))
        b = bench.start_velk("-w", "-c", bench.write_etc("velk-b.conf", CONF_B))
        wait_bound(1061)
        wait_bound(1062)
        assert not bound(1060)
        card.wait_state(lambda s: pids(s) == [4000, 4001] and s.watchdog.feeds > 0)
        card1.wait_state(lambda s: pids(s) == [5000, 5001] and s.watchdog.feeds > 0)
        # Each dvb interface has its own velk's filter_0 address: 00:02 and its eth's.
        assert mac("dvb0") == "00:02:c0:00:02:01"
        assert mac("dvb1") == "00:02:c6:33:64:07"

        # A request reaches the card of the velk on that port, and no other.
        bench.send_udp(join("239.1.2.3"), port=1062)
        bench.send_udp(join("239.1.2.4"), port=1061)
        card1.wait_state(lambda s: pids(s) == [0x203, 5000, 5001])
        card.wait_state(lambda s: pids(s) == [0x204, 4000, 4001])
        bench.send_udp(dgram(3)[:4], port=1061)  # read after the joins: nothing else came
        card.wait_state(lambda s: s.requests["VGFRONTEND"] >= 3)
        assert len(card1.state().events_of("SETBFILTER")) == 3
        assert len(card.state().events_of("SETBFILTER")) == 3
        assert "pid=515" in Path("/run/b.status").read_text()
        assert "pid=516" in Path("/run/a.status").read_text()
        assert "pid=515" not in Path("/run/a.status").read_text()

        # One velk stopping stops its own card's filters and watchdog only.
        assert a.stop(signal.SIGTERM) == 0
        st = card.state()
        assert st.filters == [] and st.watchdog.magic
        st1 = card1.state()
        assert pids(st1) == [0x203, 5000, 5001] and not st1.watchdog.magic
        assert b.alive()
        assert b.stop(signal.SIGTERM) == 0
        assert card1.state().filters == []


def test_the_command_line_wins_over_the_file(bench, card):
    conf = bench.write_etc("velk-b.conf", "device /dev/video1\nport 1062\nfilter_1 5001\n")
    bench.start_velk("-c", conf, "--device", "/dev/video", "--port", "1063")
    wait_bound(1063)
    assert pids(card.wait_state(lambda s: s.filters)) == [5001]
    assert not bound(1062)


@pytest.mark.parametrize("line, error", [
    ("device", "device: no path"),
    ("port 70000", "port: '70000' is not a port number from 1 to 65535"),
    ("dvb_interface a/b", "dvb_interface: 'a/b' is not an interface name"),
])
def test_a_value_that_cannot_be_used_stops_start_up_before_any_device_opens(bench, card, line,
                                                                             error):
    conf = bench.write_etc("velk-b.conf", f"filter_1 5001\n{line}\n")
    velk = bench.start_velk("-w", "-c", conf)
    assert velk.wait(5) == errno.EINVAL
    bench.syslog.wait_for("exiting")
    log = velk_log(bench)
    assert (LOG_ERR, f"{conf}:2: {error}") in log
    assert log[-2:] == [(LOG_ERR, "readcfg: error\n"), (5, "exiting")]
    st = card.state()
    assert st.opens["video_total"] == 0 and st.opens["watchdog"] == 0

    # A check says the same, and would stop there.
    check = bench.start_velk("--check-config", "-c", conf)
    assert check.wait(5) == 1
    assert check.stderr == f"{conf}:2: {error}: velk would stop here\n"


def test_a_check_prints_the_places_that_are_not_the_defaults(bench, card):
    conf = bench.write_etc("velk-b.conf", "port 1062\nwatchdog_device /dev/watchdog1\n")
    check = bench.start_velk("--check-config", "-c", conf, "--dvb-interface", "dvb9")
    assert check.wait(5) == 0
    out = check.read_all().decode()
    # The file's and the command line's as settings, each under where it came from; the
    # defaults as comments; all read at start-up only.
    assert out.endswith("# device /dev/video: the default; read at start-up only\n"
                        "# line 2; read at start-up only\nwatchdog_device /dev/watchdog1\n"
                        "# local_interface eth0: the default; read at start-up only\n"
                        "# the command line; read at start-up only\ndvb_interface dvb9\n"
                        "# line 1; read at start-up only\nport 1062\n")
