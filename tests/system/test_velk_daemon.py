# SPDX-License-Identifier: ISC
"""Daemon mode, signals and the watchdog."""

import os
import re
import signal
import time

from rig import STATUS_RE, daemon, dgram, join, start, umount, velk_log, wait_for

LOG_NOTICE = 5


def test_daemon_detaches_and_stops_in_order_on_sigterm(bench, card):
    pid = daemon(bench, conf="filter_1 100\n")
    for fd in (0, 1, 2):
        assert os.readlink(f"/proc/{pid}/fd/{fd}") == "/dev/null"
    stat = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    ppid, pgrp, tty = int(stat[1]), int(stat[2]), int(stat[4])
    assert tty == 0 and pgrp != pid and ppid == os.getpid()
    ok = bench.syslog.wait_for("Sync[", timeout=3)
    assert (ok.pid, ok.level, ok.text) == (pid, LOG_NOTICE, "Sync[127]: ok")

    bench.send_udp(join("239.1.2.3"))
    card.wait_state(lambda s: len(s.filters) == 2)
    os.kill(pid, signal.SIGTERM)
    assert bench.wait_pid(pid) == 0
    bench.syslog.wait_for("exiting")
    assert velk_log(bench)[-1] == (LOG_NOTICE, "exiting")
    st = card.wait_state(lambda s: not s.filters)
    downs = st.events_of("SHUTDOWN")
    assert len(downs) == 2 and all(e.errno == 0 for e in downs)


def test_daemon_signals(bench, card):
    pid = daemon(bench)
    bench.syslog.wait_for("starting")
    mark = bench.syslog.mark()
    for _ in range(3):
        os.kill(pid, signal.SIGHUP)
        time.sleep(0.05)
    wait_for(lambda: len(bench.syslog.find("sighaup arrived", mark)) == 3)
    assert all(m.level == LOG_NOTICE for m in bench.syslog.find("sighaup", mark))
    mark = bench.syslog.mark()
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGALRM):
        os.kill(pid, sig)
    time.sleep(0.3)
    assert os.path.exists(f"/proc/{pid}") and velk_log(bench, mark) == []
    bench.send_udp(join("239.1.2.3"))  # still serving
    card.wait_state(lambda s: len(s.filters) == 1)


def test_lock_failure_is_reported_in_daemon_mode(bench, card):
    card.control("set sync 3")
    daemon(bench)
    m = bench.syslog.wait_for("Sync[", timeout=3)
    assert (m.level, m.text) == (LOG_NOTICE, "Sync[3]: failure")


def test_trace_mode_ends_at_once_on_sigint(bench, card):
    velk = start(bench, conf="filter_1 100\n")
    velk.read_until(re.compile(STATUS_RE))
    velk.send_signal(signal.SIGINT)
    assert velk.wait(2) == -signal.SIGINT
    assert "exiting" not in [t for _, t in velk_log(bench)]


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])]


def test_watchdog_keeps_its_schedule_under_a_flood(bench, card):
    velk = start(bench, "-w")
    first = time.monotonic()
    junk = dgram(5)
    while time.monotonic() - first < 3.5:  # far more than one datagram a period
        for _ in range(20):
            bench.send_udp(junk)
        time.sleep(0.005)
    out = velk.read(timeout=0.5)
    assert len(re.findall(STATUS_RE, out)) >= 3
    feeds = card.state().watchdog.times
    assert len(feeds) >= 3 and max(gaps(feeds)) < 1.5


def test_watchdog_fed_every_second_in_daemon_mode_and_disarmed_on_stop(bench, card):
    pid = daemon(bench, "-w")
    time.sleep(3.3)
    wd = card.state().watchdog
    assert wd.feeds >= 3 and max(gaps(wd.times)) < 1.5
    os.kill(pid, signal.SIGTERM)
    assert bench.wait_pid(pid) == 0
    wd = card.wait_state(lambda s: s.watchdog.closes == 1).watchdog
    assert wd.magic


def test_unopenable_watchdog_is_reported_once(bench, card):
    umount("/dev/watchdog")
    os.unlink("/dev/watchdog")
    velk = start(bench, "-w")
    velk.read_until(re.compile(STATUS_RE + b".*" + STATUS_RE, re.S), timeout=4)
    bench.syslog.wait_for("watchdog:")
    assert [t for _, t in velk_log(bench)] == ["starting",
                                               "watchdog: No such file or directory"]
