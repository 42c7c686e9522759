# SPDX-License-Identifier: ISC
"""velk under load and under faults: a flood of datagrams, device requests failing at every
place they are used, missing interfaces and syslog, signals at awkward moments."""

import os
import random
import re
import signal
import socket
import struct
import time
from pathlib import Path

import pytest

from rig import (STATUS_RE, daemon, dgram, frontend, ip, join, khz, leave, start, umount,
                 velk_log, wait_for)

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5


def udp_drops():
    """Datagrams this namespace's UDP sockets had to drop (receive buffer full)."""
    lines = [l.split() for l in open("/proc/net/snmp") if l.startswith("Udp:")]
    row = dict(zip(lines[0][1:], map(int, lines[1][1:])))
    return row["RcvbufErrors"]


def rx_queue(port=1060):
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port:
                return int(fields[4].split(":")[1], 16)
    return 0


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])


def status_counts(path):
    text = Path(path).read_text()
    nums = {}
    for line in text.splitlines():
        for k, v in re.findall(r"(\w+)=(\d+)", line):
            nums.setdefault(line.split()[0] + "." + k, int(v))
    return nums


GROUPS = [f"239.7.0.{i}" for i in range(1, 11)]


def flood_plan(n, seed=1060):
    """n datagrams, mixed, and what velk must make of them."""
    rnd = random.Random(seed)
    count = dict.fromkeys(GROUPS, 0)
    plan, want = [], dict(group=0, release=0, other=0, short=0, dropped=0)
    for _ in range(n):
        kind = rnd.random()
        g = rnd.choice(GROUPS)
        src = "10.9.9.9" if rnd.random() < 0.2 else None
        if kind < 0.3:
            d = join(g) + (bytes(rnd.randrange(0, 113)) if rnd.random() < 0.3 else b"")
        elif kind < 0.6:
            d = leave(g)
        elif kind < 0.8:
            d = struct.pack("<I", rnd.choice([5, 77, 0xFFFFFFFF, 0x80000000])) + bytes(96)
        else:
            d = bytes([rnd.choice([0, 1, 2, 4])]) + bytes(rnd.randrange(1, 7))  # too short
        plan.append((d, src))
        if src:
            want["dropped"] += 1
        elif kind < 0.3:
            want["group"] += 1
            count[g] += 1
        elif kind < 0.6:
            want["release"] += 1
            count[g] = max(count[g] - 1, 0)
        elif kind < 0.8:
            want["other"] += 1
        else:
            want["short"] += 1
    return plan, {g for g, c in count.items() if c}, want


def test_flood_of_mixed_datagrams(bench, card):
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    os.mkdir("/run/velk")
    velk = start(bench, "-w", conf="status_file /run/velk/status\n")
    allowed = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("10.9.9.9", 0))
    dst = ("127.0.0.1", 1060)

    def send(plan):
        for i, (d, src) in enumerate(plan):
            if i % 16 == 0:
                while rx_queue() > 64 * 1024:  # as fast as the socket takes them
                    time.sleep(0.0002)
            (other if src else allowed).sendto(d, ("10.9.9.9", 1060) if src else dst)

    warm, _, _ = flood_plan(2000, seed=1)
    send(warm)
    for g in GROUPS:  # back to an empty table, whatever the warm-up left
        for _ in range(2000):
            allowed.sendto(leave(g), dst)
            if rx_queue() > 64 * 1024:
                time.sleep(0.001)
    card.wait_state(lambda s: not s.filters, timeout=20)

    def drained():
        # velk has read everything sent so far, and a tick has rewritten the file since
        reads = card.state().requests["VGFRONTEND"]
        allowed.sendto(dgram(3)[:4], dst)
        card.wait_state(lambda s: s.requests["VGFRONTEND"] > reads, timeout=30)
        written = os.stat("/run/velk/status").st_mtime_ns
        wait_for(lambda: os.stat("/run/velk/status").st_mtime_ns != written, timeout=3)
        return status_counts("/run/velk/status")

    before_stats = drained()
    rss_before = rss_kib(velk.pid)
    drops, mark = udp_drops(), bench.syslog.mark()
    feeds_before = card.state().watchdog.feeds
    t0 = time.monotonic()

    plan, live, want = flood_plan(100_000)
    send(plan)
    now = drained()
    elapsed = time.monotonic() - t0

    assert udp_drops() == drops, "the socket dropped datagrams"
    assert {f.mac for f in card.state().filters} == \
        {"01:00:5e:07:00:%02x" % int(g.rsplit(".", 1)[1]) for g in live}
    for key, name in (("datagrams.group", "group"), ("datagrams.release", "release"),
                      ("datagrams.other", "other"), ("dropped.short", "short"),
                      ("dropped.disallowed", "dropped")):
        assert now[key] - before_stats[key] == want[name], key
    assert now["datagrams.read"] - before_stats["datagrams.read"] == 1
    feeds = [t for t in card.state().watchdog.times if t >= t0 - 1]
    assert card.state().watchdog.feeds - feeds_before >= int(elapsed)
    assert max(b - a for a, b in zip(feeds, feeds[1:])) < 2.0
    lines = velk_log(bench, mark)
    assert len(lines) <= 4, lines  # one drop line and one short line a minute at most
    assert rss_kib(velk.pid) <= rss_before + 8, (rss_before, rss_kib(velk.pid))
    out = velk.read(timeout=0.2)
    assert len(re.findall(STATUS_RE, out)) >= int(elapsed) - 1
    allowed.sendto(join("239.8.8.8"), dst)
    card.wait_state(lambda s: any(f.mac == "01:00:5e:08:08:08" for f in s.filters))
    print(f"flood: 100000 datagrams in {elapsed:.2f} s, 0 lost, rss {rss_before} KiB")


def stop(bench, pid):
    os.kill(pid, signal.SIGTERM)
    return bench.wait_pid(pid, timeout=5)


def test_failures_at_start_up_and_exit(bench, card):
    card.control("fail VGFRONTEND EIO 1", "fail SETBFILTER EIO 1")
    pid = daemon(bench, conf="filter_1 100\nfilter_2 200\n")
    st = card.wait_state(lambda s: len(s.filters) == 1)
    # the start-up read failed: fields nobody set go to the card as zero
    assert st.frontend_raw[32:40] == bytes(8) and st.frontend["word40"] == 8
    bench.syslog.wait_for("ioctl SETBFILTER[1]: Input/output error")
    card.control("fail SHUTDOWN EBUSY")
    mark = bench.syslog.mark()
    assert stop(bench, pid) == 0
    bench.syslog.wait_for("ioctl SHUTDOWN[2]", since=mark)
    assert velk_log(bench, mark) == [(LOG_NOTICE, "exiting"),
                                     (LOG_ERR, "ioctl SHUTDOWN[2]: Device or resource busy")]
    card.control("fail SHUTDOWN 0")
    card.wait_state(lambda s: not s.filters)  # dropped when velk's descriptor closed


def test_failing_tick_still_reports_and_feeds(bench, card):
    velk = start(bench, "-w")
    card.control("fail VGFRONTEND ENODEV")
    mark = bench.syslog.mark()
    feeds = card.state().watchdog.feeds
    out = velk.read_until(re.compile(b"(" + STATUS_RE + b"){3}"), timeout=5)
    assert out
    assert card.state().watchdog.feeds >= feeds + 2
    assert bench.syslog.find("ioctl VGFRONTEND: No such device", mark)


def test_failing_front_end_requests(bench, card):
    start(bench)
    card.control("fail VGFRONTEND EIO 1", "fail VSFRONTEND EPERM 1")
    mark = bench.syslog.mark()
    bench.send_udp(dgram(3)[:4])
    bench.send_udp(dgram(4, fe=frontend(freq=khz(12_000_000), symbolrate=22_000_000)))
    bench.syslog.wait_for("ioctl VSFRONTEND", since=mark)
    assert velk_log(bench, mark)[:2] == [(LOG_ERR, "ioctl VGFRONTEND: Input/output error"),
                                         (LOG_ERR, "ioctl VSFRONTEND: Operation not permitted")]


@pytest.mark.bench(tap=None, eth0="192.0.2.1/24")
def test_missing_dvb0_is_logged_and_velk_goes_on(bench, card):
    start(bench, conf="filter_0 4001\n")
    bench.syslog.wait_for("GetFlags")
    assert (LOG_ERR, "GetFlags: No such device") in velk_log(bench)
    card.wait_state(lambda s: len(s.filters) == 1)


def test_missing_eth0_stops_start_up(bench, card):
    velk = start(bench, conf="filter_0 4001\n", ready=False)
    assert velk.wait(5) not in (0, None)
    assert velk.stderr == ("Can't get local ip address. Stop.\n"
                           "velk: configuration /etc/velk.conf:1: No such device\n")
    assert card.state().events_of("SETBFILTER") == []


def test_no_syslog_socket(bench, card):
    os.unlink("/dev/log")
    velk = start(bench, ready=False)
    velk.read_until(re.compile(STATUS_RE), timeout=5)
    bench.send_udp(join("239.1.2.3"))
    card.wait_state(lambda s: len(s.filters) == 1)


@pytest.mark.parametrize("during", ["start-up", "request"])
def test_sigterm_during_a_device_request(bench, card, during):
    if during == "start-up":
        card.control("delay VSFRONTEND 600")
        velk = start(bench, "-q", conf="filter_1 100\n", ready=False)
        assert velk.wait(5) == 0
        pid = wait_for(lambda: bench.processes("velk"), timeout=5)[0]
        wait_for(lambda: card.state().requests["VGFRONTEND"] >= 1)
    else:
        pid = daemon(bench, conf="filter_1 100\n")
        card.wait_state(lambda s: len(s.filters) == 1)
        card.control("delay SETBFILTER 600")
        bench.send_udp(join("239.1.2.3"))
        time.sleep(0.2)  # velk now waits on the card's answer
    os.kill(pid, signal.SIGTERM)
    assert bench.wait_pid(pid, timeout=5) == 0
    card.control("delay VSFRONTEND 0", "delay SETBFILTER 0")
    st = card.wait_state(lambda s: not s.filters)
    started = len(st.events_of("SETBFILTER"))
    assert len([e for e in st.events_of("SHUTDOWN") if e.errno == 0]) == started
    bench.syslog.wait_for("exiting")
    assert velk_log(bench)[-1] == (LOG_NOTICE, "exiting")


def test_sigkill_leaves_the_card_to_drop_the_filters(bench, card):
    pid = daemon(bench, conf="filter_1 100\n")
    bench.send_udp(join("239.1.2.3"))
    card.wait_state(lambda s: len(s.filters) == 2)
    os.kill(pid, signal.SIGKILL)
    assert bench.wait_pid(pid) == -signal.SIGKILL
    st = card.wait_state(lambda s: not s.filters)
    assert st.events_of("SHUTDOWN") == [] and len(st.events_of("DROP")) == 2


def test_sigterm_right_after_a_datagram_always_stops_at_once(bench, card):
    for i in range(25):
        pid = daemon(bench)
        bench.send_udp(dgram(5))
        os.kill(pid, signal.SIGTERM)
        assert bench.wait_pid(pid, timeout=1.0) == 0, f"round {i}"
