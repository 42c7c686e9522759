# SPDX-License-Identifier: ISC
"""velk under a service manager: --no-detach and the notification socket."""

import os
import signal
import socket
import time

import pytest

from rig import config, velk_bin, velk_log, wait_for

LOG_ERR, LOG_NOTICE = 3, 5


class Manager:
    """The service manager's end: a datagram socket velk is told of in NOTIFY_SOCKET."""

    def __init__(self, name):
        self.name = name
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("\0" + name[1:] if name.startswith("@") else name)
        self.got = []  # (monotonic time of arrival, text)

    def poll(self):
        """Notices that arrived so far, each with the time this call first saw it."""
        self.sock.setblocking(False)
        while True:
            try:
                self.got.append((time.monotonic(), self.sock.recv(4096).decode()))
            except BlockingIOError:
                return self.got

    def wait(self, text, timeout=5.0):
        """The arrival time of the first notice that starts with text."""
        def seen():
            return next((t for t, m in self.poll() if m.startswith(text)), None)
        return wait_for(seen, timeout, what=f"notice {text!r}; got {self.got}")

    def texts(self):
        return [m for _, m in self.poll()]

    def close(self):
        self.sock.close()


@pytest.fixture
def manager(request, bench, tmp_path):
    kind = getattr(request, "param", "path")
    name = str(tmp_path / "notify") if kind == "path" else f"@velk-{os.getpid()}"
    m = Manager(name)
    yield m
    m.close()


def service(bench, manager, *args, conf="", **env):
    config(bench, conf)
    return bench.start_velk("--no-detach", *args,
                            env={"NOTIFY_SOCKET": manager.name, **env})


@pytest.mark.parametrize("manager", ["path", "abstract"], indirect=True)
def test_no_detach_is_ready_after_the_configured_filters_then_follows_the_lock(
        bench, card, manager):
    # Slow filters: READY=1 must wait for both of them.
    card.control("delay SETBFILTER 300")
    velk = service(bench, manager, conf="filter_1 100\nfilter_2 200\n")
    ready = manager.wait("READY=1")
    st = card.state()
    starts = st.events_of("SETBFILTER")
    assert len(starts) == 2 and all(e.errno == 0 for e in starts)
    assert ready > max(e.time for e in starts)
    assert velk.alive() and bench.processes("velk") == [velk.pid]  # never forked
    for fd in (0, 1):
        assert os.readlink(f"/proc/{velk.pid}/fd/{fd}") == "/dev/null"

    manager.wait("STATUS=")
    assert manager.texts()[:2] == ["READY=1", "STATUS=locked, sync 127"]
    card.control("lock lose")
    manager.wait("STATUS=no lock")
    card.control("lock regain")
    wait_for(lambda: manager.texts().count("STATUS=locked, sync 127") == 2, 5)
    statuses = [m for m in manager.texts() if m.startswith("STATUS=")]
    assert len(statuses) == 3 and statuses[1].startswith("STATUS=no lock, sync ")

    # Daemon mode's signals: SIGHUP is logged, SIGTERM takes the exit path.
    os.kill(velk.pid, signal.SIGHUP)
    bench.syslog.wait_for("sighaup arrived")
    assert velk.stop(signal.SIGTERM) == 0
    assert manager.texts()[-1] == "STOPPING=1"
    assert card.wait_state(lambda s: not s.filters).events_of("SHUTDOWN")
    bench.syslog.wait_for("exiting")  # the drain is asynchronous
    assert velk_log(bench)[-1] == (LOG_NOTICE, "exiting")
    assert velk.read_all() == b""  # no status line in daemon mode


@pytest.mark.parametrize("watchdog_pid, pings", [(None, True), ("self", True), (1, False)])
def test_watchdog_notices_at_half_the_timeout(bench, card, manager, watchdog_pid, pings):
    env = {"WATCHDOG_USEC": "400000"}
    if watchdog_pid == 1:
        env["WATCHDOG_PID"] = "1"
    if watchdog_pid == "self":
        # The manager names the pid it started; velk does not fork, so that is velk.
        config(bench, "")
        velk = bench.run(["/bin/sh", "-c", 'WATCHDOG_PID=$$ exec "$0" --no-detach', velk_bin()],
                         env={"NOTIFY_SOCKET": manager.name, **env}, name="velk")
    else:
        velk = service(bench, manager, **env)
    start = manager.wait("READY=1")
    while time.monotonic() - start < 2.0:  # arrival times are taken as they are read
        manager.poll()
        time.sleep(0.01)
    times = [t for t, m in manager.poll() if m == "WATCHDOG=1" and t > start]
    if pings:
        assert len(times) >= 8
        gaps = [b - a for a, b in zip([start] + times, times)]
        assert max(gaps) < 0.3  # 0.2 s and a little
    else:
        assert times == []
    assert velk.stop() == 0


def test_trace_mode_notifies_too(bench, card, manager):
    config(bench, "filter_1 100\n")
    velk = bench.start_velk(env={"NOTIFY_SOCKET": manager.name})
    manager.wait("READY=1")
    manager.wait("STATUS=")
    assert card.state().filters
    velk.send_signal(signal.SIGINT)
    velk.wait(5)


def test_a_manager_that_is_not_there_is_said_once(bench, card, tmp_path):
    config(bench, "")
    gone = str(tmp_path / "no-such-socket")
    velk = bench.start_velk("--no-detach", env={"NOTIFY_SOCKET": gone,
                                                "WATCHDOG_USEC": "100000"})
    bench.syslog.wait_for("notify")
    time.sleep(1.5)  # a dozen notices fail meanwhile
    assert velk.alive()
    lines = [t for _, t in velk_log(bench) if "notify" in t]
    assert lines == [f"notify {gone}: No such file or directory"]
    assert velk.stop() == 0
