# SPDX-License-Identifier: ISC
"""Control datagrams end to end: velk on the bench, the card's filters as the result."""

import socket
import struct
import time

import pytest

from rig import (daemon, dgram, frontend, ip, ipnum, join, leave, macwords, start, velk_log,
                 wait_for)

LOG_ERR, LOG_WARNING = 3, 4


def filters(card, n):
    return card.wait_state(lambda s: len(s.filters) == n).filters


def settle(bench, card):
    """A datagram velk acts on after everything sent before it: a type 3 read."""
    seen = card.state().requests["VGFRONTEND"]
    bench.send_udp(dgram(3)[:4])
    card.wait_state(lambda s: s.requests["VGFRONTEND"] > seen)


def test_group_join_worked_example_and_counted_release(bench, card):
    start(bench)
    bench.send_udp(bytes([2, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF]))
    (f,) = filters(card, 1)
    raw = f.raw
    assert raw[:36].hex(" ") == ("03 02 ff 3e ff 03 ff 02 00 00 00 00 00 00 ff 01 ff 5e ff 00 "
                                 "ff 01 00 00 00 00 00 00 00 00 00 00 00 00 0c 00")
    assert raw[38:] == bytes(6) and f.handle == 0  # the card's first handle is 0
    bench.send_udp(join("239.129.2.3"))  # same low 23 bits: shares
    bench.send_udp(leave("239.1.2.3"))
    settle(bench, card)
    st = card.state()
    assert len(st.filters) == 1 and len(st.events_of("SETBFILTER")) == 1
    bench.send_udp(leave("239.1.2.3"))
    st = card.wait_state(lambda s: not s.filters)
    (down,) = st.events_of("SHUTDOWN")
    assert down.handle == 0 and down.errno == 0
    # the next filter gets a handle with the top bit set, and it still works
    bench.send_udp(join("239.1.2.3"))
    (f,) = filters(card, 1)
    assert f.handle >= 0x8000
    bench.send_udp(leave("239.1.2.3"))
    card.wait_state(lambda s: not s.filters)
    assert velk_log(bench) == [(5, "starting")]


def test_pid_and_address_request_compares_each_byte(bench, card):
    start(bench)
    mac = bytes([0x00, 0x02, 0x0A, 0x00, 0x00, 0x05])
    bench.send_udp(bytes.fromhex("01000000 0500000a 00020a000005 0001"))
    (f,) = filters(card, 1)
    assert f.pid == 256 and f.words[0] == 0x3EFF
    assert {w: f.words[w] for w in (9, 8, 7, 6, 2, 1)} == macwords(mac)
    assert f.mac == "00:02:0a:00:00:05" and f.maskbytes == "ff:ff:ff:ff:ff:ff"
    # same key, another PID and address: only counted
    bench.send_udp(dgram(1, "10.0.0.5", bytes(6), 999)[:16])
    settle(bench, card)
    assert [x.pid for x in card.state().filters] == [256]


def test_unicast_release_leaves_the_group_alone(bench, card):
    start(bench)
    for d in (join("239.1.2.3"), join("239.1.2.3"), dgram(2, "10.1.2.3")[:8]):
        bench.send_udp(d)
    filters(card, 2)
    bench.send_udp(leave("10.1.2.3"))
    (f,) = filters(card, 1)
    assert f.mac == "01:00:5e:01:02:03"
    for _ in range(2):
        bench.send_udp(leave("239.1.2.3"))
    filters(card, 0)


def test_requests_never_touch_configured_filters(bench, card):
    start(bench, conf="filter_1 100\n")
    (own,) = filters(card, 1)
    for addr in ("0.0.0.0", "239.128.0.0"):  # key 0, as the configured slot's
        bench.send_udp(dgram(2, addr)[:8])
        assert filters(card, 2)[1].mac == "01:00:5e:00:00:00"
        for _ in range(3):
            bench.send_udp(leave(addr))
        (left,) = filters(card, 1)
        assert left.handle == own.handle and left.pid == 100
    assert len(card.state().events_of("SHUTDOWN")) == 2


def test_twenty_slots_then_a_refusal_that_is_said(bench, card):
    start(bench, conf="filter_1 100\n")
    for i in range(19):
        bench.send_udp(join(f"239.1.2.{i}"))
    filters(card, 20)
    mark = bench.syslog.mark()
    bench.send_udp(join("239.9.9.9"))
    settle(bench, card)
    st = card.state()
    assert len(st.filters) == 20 and len(st.events_of("SETBFILTER")) == 20
    assert velk_log(bench, mark) == [
        (3, "filter table full: request for 239.9.9.9 refused (1 since the last report)")]


def test_device_refusals_are_logged_and_retried(bench, card):
    start(bench)
    card.control("fail SETBFILTER EIO 1")
    mark = bench.syslog.mark()
    bench.send_udp(join("239.1.2.3"))
    bench.syslog.wait_for("setfilter: error", since=mark)
    assert velk_log(bench, mark) == [(LOG_ERR, "ioctl SETBFILTER[0]: Input/output error"),
                                     (LOG_ERR, "setfilter: error")]
    bench.send_udp(join("239.1.2.3"))
    filters(card, 1)
    card.control("fail SHUTDOWN EBUSY 1")
    mark = bench.syslog.mark()
    bench.send_udp(leave("239.1.2.3"))
    bench.syslog.wait_for("relfilter: error", since=mark)
    assert velk_log(bench, mark) == [(LOG_ERR, "ioctl SHUTDOWN[0]: Device or resource busy"),
                                     (LOG_ERR, "relfilter: error")]
    bench.send_udp(leave("239.1.2.3"))
    filters(card, 0)


def test_senders_outside_allow_are_dropped(bench, card):
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    start(bench)
    bench.send_udp(join("239.1.2.3"), src="10.9.9.9", dst="10.9.9.9")
    m = bench.syslog.wait_for("disallowed")
    assert (m.level, m.text) == (LOG_WARNING, "dropped 1 datagrams from disallowed senders, "
                                              "the last from 10.9.9.9")
    bench.send_udp(join("239.1.2.3"), src="10.9.9.9", dst="10.9.9.9")
    settle(bench, card)
    assert card.state().filters == []
    assert len(bench.syslog.find("disallowed")) == 1  # at most one line a minute


def test_a_count_held_for_its_minute_is_said_when_the_minute_ends(bench, card):
    """In daemon mode nothing else wakes velk for five minutes: the drops counted after the
    minute's first line are said at the minute's end all the same."""
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    daemon(bench)
    for _ in range(3):
        bench.send_udp(join("239.1.2.3"), src="10.9.9.9", dst="10.9.9.9")
    bench.syslog.wait_for("disallowed")
    mark, said = bench.syslog.mark(), time.monotonic()
    m = bench.syslog.wait_for("disallowed", timeout=75, since=mark)
    assert (m.level, m.text) == (LOG_WARNING, "dropped 2 datagrams from disallowed senders, "
                                              "the last from 10.9.9.9")
    assert time.monotonic() - said > 55  # held for the minute, not said early
    assert card.state().filters == []


def test_allow_lines_replace_loopback(bench, card):
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    start(bench, conf="allow 10.9.9.0/24\n")
    bench.send_udp(join("239.1.2.3"))  # from 127.0.0.1: no longer allowed
    bench.syslog.wait_for("the last from 127.0.0.1")
    bench.send_udp(join("239.1.2.4"), src="10.9.9.9", dst="10.9.9.9")
    (f,) = filters(card, 1)
    assert f.mac == "01:00:5e:01:02:04"


def test_short_ignored_and_oversize_datagrams(bench, card):
    start(bench)
    mark = bench.syslog.mark()
    bench.send_udp(join("239.1.2.3")[:7])
    m = bench.syslog.wait_for("short datagram", since=mark)
    assert (m.level, m.text) == (LOG_ERR, "short datagram ignored: type 2, 7 bytes "
                                          "(1 since the last report)")
    for t in (5, 0xFFFFFFFF, 0x80000000):
        bench.send_udp(struct.pack("<I", t) + bytes(96))
    bench.send_udp(b"")
    bench.send_udp(dgram(2, "239.1.2.3") + b"\xff" * 20)  # 120 bytes: the first 100 count
    (f,) = filters(card, 1)
    assert f.mac == "01:00:5e:01:02:03"
    assert [t for _, t in velk_log(bench, mark)] == [m.text]


def test_front_end_requests(bench, card):
    start(bench)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as client:
        client.settimeout(0.5)
        client.sendto(dgram(3), ("127.0.0.1", 1060))
        card.wait_state(lambda s: s.requests["VGFRONTEND"] >= 2)
        with pytest.raises(socket.timeout):
            client.recv(200)  # never answered
    fe = frontend(word0=1, power=1, polarisation=0, ttk=1, freq=1000, freq2=1000,
                  symbolrate=1_500_001, word40=3, sync=55)
    bench.send_udp(dgram(4, fe=fe))
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 2)
    assert st.frontend_raw == fe  # as received: word40 is not put back to 8
