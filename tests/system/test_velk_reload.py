# SPDX-License-Identifier: ISC
"""SIGHUP: the configuration read afresh, and only its difference sent to the card."""

import hashlib
import hmac
import os
import signal
import struct
import time

import pytest

from rig import mpegts as ts
from rig import (Capture, daemon, host_sysctls, ip, join, leave, play, run_mpe, velk_log,
                 wait_filters, wait_for)

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5
CONF = "/etc/velk.conf"


def reload(bench, card, conf):
    """Writes conf (None: leaves the file as it is), sends SIGHUP; returns the card's requests
    since, as (request, PID), and velk's log since."""
    if conf is not None:
        bench.write_etc("velk.conf", conf)
    (pid,) = bench.processes("velk")
    seq = max((e.seq for e in card.state().events), default=-1)
    mark = bench.syslog.mark()
    os.kill(pid, signal.SIGHUP)
    bench.syslog.wait_for("reload", since=mark)
    log = velk_log(bench, mark)
    events = [(e.req, e.pid) for e in card.state().events if e.seq > seq]
    return events, log


def requests(events):
    """The requests that change the card, with the PID of the filters'."""
    return [(r, p if r != "VSFRONTEND" else None) for r, p in events if r != "VGFRONTEND"]


CHANGES = {
    "tuning": ("frequency 11000000\nfilter_1 100\n", "frequency 11500000\nfilter_1 100\n",
               [("VSFRONTEND", None)], "frequency 11500000"),
    "filter added": ("filter_1 100\n", "filter_1 100\nfilter_2 200\n",
                     [("SETBFILTER", 200)], "filter_2 added: PID 200"),
    "filter removed": ("filter_1 100\nfilter_2 200\n", "filter_1 100\n",
                       [("SHUTDOWN", 200)], "filter_2 removed"),
    "filter changed": ("filter_1 100\nfilter_2 200\n",
                       "filter_1 100\nfilter_2 200 02:00:00:00:00:01\n",
                       [("SHUTDOWN", 200), ("SETBFILTER", 200)],
                       "filter_2 changed: PID 200 02:00:00:00:00:01"),
    "no change": ("filter_1 100\nfrequency 11000000\n",
                  "# the same, in another order\nfrequency 11000000\nfilter_1 100\n", [],
                  "no change"),
    "the rest": ("filter_1 100\n",
                 "filter_1 100\nallow 10.0.0.0/8\nretune_after 30\nstatus_file /run/velk.st\n",
                 [], "allow 10.0.0.0/8, status_file /run/velk.st, retune_after 30"),
}


@pytest.mark.parametrize("name", CHANGES)
def test_each_change_makes_only_its_own_requests(bench, card, name):
    before, after, want, said = CHANGES[name]
    daemon(bench, conf=before)
    start = card.wait_state(lambda s: len(s.filters) == before.count("filter_"))
    handles = {f.pid: f.handle for f in start.filters}
    events, log = reload(bench, card, after)
    assert requests(events) == want
    assert (LOG_NOTICE, f"reloaded {CONF}: {said}") in log
    assert log[0] == (LOG_NOTICE, "sighaup arrived")
    st = card.state()
    if name == "tuning":
        assert st.frontend["freq"] == (11500000 - 10600000) * 1000
    if name in ("no change", "the rest", "filter added"):
        # the filter that stayed is the same filter on the card, never stopped
        assert st.filter(handles[100]) is not None


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_a_requests_filter_is_never_touched(bench, card):
    daemon(bench, conf="filter_1 100\n")
    wait_filters(card, 1)
    bench.send_udp(join("239.1.2.3"))  # takes slot 0, the first free one
    group = next(f for f in wait_filters(card, 2).filters if f.pid != 100)
    events, log = reload(bench, card, "filter_0 300\nfilter_2 200\n")
    assert requests(events) == [("SHUTDOWN", 100), ("SETBFILTER", 200)]
    assert (LOG_WARNING, "filter_0: the slot holds a request's filter, "
                         "set when that is released") in log
    assert (LOG_NOTICE, f"reloaded {CONF}: filter_0 waits for its slot, filter_1 removed, "
                        "filter_2 added: PID 200") in log
    assert card.state().filter(group.handle) is not None
    # The request released, filter_0 takes its slot then, not at the next reload; that
    # reload then finds it in force and changes nothing.
    mark = bench.syslog.mark()
    bench.send_udp(leave("239.1.2.3"))
    bench.syslog.wait_for("filter_0 started", since=mark)
    assert sorted(f.pid for f in card.state().filters) == [200, 300]
    events, log = reload(bench, card, None)
    assert requests(events) == [] and (LOG_NOTICE, f"reloaded {CONF}: no change") in log
    # Removed from the file while it waits, it never starts.
    bench.send_udp(join("239.1.2.3"))  # slot 1, the first free one now
    wait_filters(card, 3)
    reload(bench, card, "filter_0 300\nfilter_1 400\nfilter_2 200\n")  # filter_1 waits
    reload(bench, card, "filter_0 300\nfilter_2 200\n")
    bench.send_udp(leave("239.1.2.3"))
    wait_filters(card, 2)
    time.sleep(0.3)
    assert sorted(f.pid for f in card.state().filters) == [200, 300]


@pytest.mark.parametrize("how, why", [
    ("missing", "No such file or directory"),
    ("a folder", "Is a directory"),
    ("a bad listen line", "Invalid argument"),
])
def test_a_file_that_cannot_be_read_changes_nothing(bench, card, how, why):
    daemon(bench, conf="filter_1 100\n")
    wait_filters(card, 1)
    if how == "missing":
        bench.remove_etc("velk.conf")
    elif how == "a folder":
        bench.remove_etc("velk.conf")
        os.mkdir(CONF)
    else:
        bench.write_etc("velk.conf", "filter_2 200\nlisten nowhere\n")
    events, log = reload(bench, card, None)
    assert requests(events) == []
    assert (LOG_ERR, f"reload {CONF}: {why}: nothing changed") in log
    assert not any(t.startswith("reloaded") for _, t in log)
    assert [f.pid for f in card.state().filters] == [100]
    if how == "a folder":
        os.rmdir(CONF)
    # and what is in force is still the old file's: a good one now changes only slot 2
    events, log = reload(bench, card, "filter_1 100\nfilter_2 200\n")
    assert requests(events) == [("SETBFILTER", 200)]


def test_a_reload_takes_the_file_as_start_up_did(bench, card):
    # Started on the fallback, a reload reads the fallback too; once the file itself is
    # there, the file.
    daemon(bench, conf=None, default="filter_1 100\n")
    wait_filters(card, 1)
    bench.write_etc("velk.conf.default", "filter_1 100\nfilter_2 200\n")
    events, log = reload(bench, card, None)
    assert requests(events) == [("SETBFILTER", 200)]
    assert log[-1] == (LOG_NOTICE, f"reloaded {CONF}.default: filter_2 added: PID 200")
    events, log = reload(bench, card, "filter_1 100\n")
    assert requests(events) == [("SHUTDOWN", 200)]
    assert log[-1] == (LOG_NOTICE, f"reloaded {CONF}: filter_2 removed")
    # Nothing at either path: the settings in force stay, program defaults never replace them.
    bench.remove_etc("velk.conf")
    bench.remove_etc("velk.conf.default")
    events, log = reload(bench, card, None)
    assert requests(events) == []
    assert log[-1] == (LOG_ERR, f"reload {CONF}: No such file or directory: nothing changed")


def test_the_command_line_still_wins(bench, card):
    daemon(bench, "-f", "11000000", conf="frequency 12000000\n")
    events, log = reload(bench, card, "frequency 12500000\n")
    assert requests(events) == []
    assert (LOG_NOTICE, f"reloaded {CONF}: no change") in log


def test_a_changed_listen_address_moves_the_socket(bench, card):
    daemon(bench, conf="")
    events, log = reload(bench, card, "listen 127.0.0.1\n")
    assert (LOG_NOTICE, f"reloaded {CONF}: listen 127.0.0.1") in log
    bench.send_udp(join("239.1.2.3"), dst="127.0.0.1")
    wait_filters(card, 1)
    events, log = reload(bench, card, "listen 192.0.2.77\n")  # no such address here
    assert (LOG_ERR, "listen 192.0.2.77: bind: Cannot assign requested address: "
                     "the old socket kept") in log
    assert (LOG_NOTICE, f"reloaded {CONF}: no change") in log
    bench.send_udp(join("239.1.2.4"), dst="127.0.0.1")
    wait_filters(card, 2)


def test_a_stream_on_an_unchanged_filter_loses_nothing_across_a_reload(bench, card, tmp_path):
    host_sysctls()
    ip("link", "set", "dvb0", "up")
    n = 300
    pcap, stream = tmp_path / "s.pcap", tmp_path / "s.ts"
    ts.write_pcap(pcap, [(i * 0.001, ts.ipv4_udp("198.51.100.7", "10.0.0.1", 4000, 7000,
                                                 f"n{i}".encode(), i + 1)) for i in range(n)])
    run_mpe("--pcap", pcap, "-o", stream, "--route", "10.0.0.1,pid=400,mac=02:00:00:00:00:09")
    daemon(bench, conf="filter_1 400\n")
    wait_filters(card, 1)
    cap = Capture()
    try:
        # about 100 packets a second: the reloads fall in the middle of the stream
        play(card, stream, rate=150000, wait=False)
        time.sleep(0.5)
        for conf in ("filter_1 400\nfilter_2 200\nallow 10.0.0.0/8\n", "filter_1 400\n"):
            events, log = reload(bench, card, conf)
            assert ("SHUTDOWN", 400) not in events
        got = []
        # the stream's end is read before its last packets are paced out
        wait_for(lambda: got.extend(f[42:].decode() for f in cap.frames()) or len(got) >= n,
                 20, what="the whole stream")
    finally:
        cap.close()
    assert got == [f"n{i}" for i in range(n)]


def signed(body, key_id, key, stamp=None):
    head = body.ljust(100, b"\0") + struct.pack(
        "<IQ", key_id, time.time_ns() if stamp is None else stamp)
    return head + hmac.new(key, head, hashlib.sha256).digest()


def test_keys_rotate_and_a_refused_key_file_keeps_the_old_ones(bench, card):
    old, new = bytes(range(32)), bytes(range(50, 82))
    bench.write_etc("velk.keys", f"1 {old.hex()}\n", mode=0o600)
    daemon(bench, conf="auth_keys /etc/velk.keys\n")
    replay = signed(join("239.1.2.3"), 1, old)
    bench.send_udp(replay)
    wait_filters(card, 1)
    bench.send_udp(signed(leave("239.1.2.3"), 1, old))
    wait_filters(card, 0)

    # the same file, again: key 1 kept, and with it what it last signed
    events, log = reload(bench, card, None)
    assert (LOG_NOTICE, f"reloaded {CONF}: no change") in log
    bench.send_udp(replay)  # refused: the join would come back
    bench.send_udp(signed(join("239.1.2.4"), 1, old))
    time.sleep(0.3)
    assert [f.pid for f in wait_filters(card, 1).filters] == [0x0204]

    # a file others may read is refused: the old key still serves
    bench.write_etc("velk.keys", f"2 {new.hex()}\n", mode=0o644)
    events, log = reload(bench, card, None)
    assert any(lv == LOG_ERR and t.startswith("auth_keys /etc/velk.keys: mode 0644")
               for lv, t in log)
    assert (LOG_NOTICE, f"reloaded {CONF}: no change") in log
    bench.send_udp(signed(join("239.1.2.5"), 1, old))
    wait_filters(card, 2)

    # rotated: the new key serves, the old one no longer does
    bench.write_etc("velk.keys", f"2 {new.hex()}\n", mode=0o600)
    events, log = reload(bench, card, None)
    assert (LOG_NOTICE, f"reloaded {CONF}: auth_keys /etc/velk.keys read again") in log
    bench.send_udp(signed(join("239.1.2.6"), 1, old))
    bench.send_udp(signed(join("239.1.2.7"), 2, new))
    time.sleep(0.3)
    pids = sorted(f.pid for f in wait_filters(card, 3).filters)
    assert pids == [0x0204, 0x0205, 0x0207]


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_a_new_local_address_changes_filter_0_and_dvb0s_hardware_address(bench, card):
    daemon(bench, conf="filter_0 300\nfilter_1 100\n")
    assert wait_filters(card, 2)
    mac = "/sys/class/net/dvb0/address"
    assert open(mac).read().strip() == "00:02:c0:00:02:01"
    ip("addr", "flush", "dev", "eth0")
    ip("addr", "add", "192.0.2.9/24", "dev", "eth0")
    events, log = reload(bench, card, None)
    assert requests(events) == [("SHUTDOWN", 300), ("SETBFILTER", 300)]
    assert (LOG_NOTICE, f"reloaded {CONF}: filter_0 changed: PID 300") in log
    assert open(mac).read().strip() == "00:02:c0:00:02:09"
    f0 = next(f for f in card.state().filters if f.pid == 300)
    assert f0.mac == "00:02:c0:00:02:09"
