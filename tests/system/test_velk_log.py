# SPDX-License-Identifier: ISC
"""velk's log lines on a /dev/log that nobody reads: start-up and requests go on, the lines
that could not be sent are counted, and the count is said once the socket is read again."""

import os
import re
import socket
import subprocess
from pathlib import Path

from rig import LOG_NEWS, parse_syslog, velkctl_bin, wait_bound, wait_for

STATUS = Path("/run/velk/status")
LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5
PROBLEMS = 30  # each a warning; the socket's queue holds about ten


def stuck_log():
    """The bench's /dev/log replaced by a socket that is read only when the test says."""
    os.unlink("/dev/log")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind("/dev/log")
    os.chmod("/dev/log", 0o666)
    return s


def queued(sock):
    got = []
    sock.setblocking(False)
    try:
        while True:
            got.append(parse_syslog(sock.recv(1 << 16)))
    except BlockingIOError:
        return got


def lost():
    m = re.search(r"^log lost=(\d+)$", STATUS.read_text(), re.M)
    assert m, STATUS.read_text()
    return int(m.group(1))


def test_a_log_socket_never_read_stops_nothing_and_the_loss_is_said(bench, card):
    log = stuck_log()
    os.mkdir("/run/velk")
    bench.write_etc("velk.conf", f"status_file {STATUS}\n" +
                    "".join(f"bogus{i} 1\n" for i in range(PROBLEMS)))
    velk = bench.start_velk()
    wait_bound()  # start-up got past every warning
    r = subprocess.run([velkctl_bin(), "join", "239.1.2.3"], capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    wait_for(lambda: STATUS.exists() and " group=1 " in STATUS.read_text(), timeout=5,
             what="the join counted in the status file")
    card.wait_state(lambda s: len(s.filters) == 1)

    first = queued(log)
    n = lost()
    # "starting" and every problem line were either sent or counted, none waited for
    assert len(first) + n == PROBLEMS + 1 and n > 0
    assert all((m.facility, m.ident, m.pid) == (LOG_NEWS, "velk", velk.pid) for m in first)
    assert (first[0].level, first[0].text) == (LOG_NOTICE, "starting")
    assert first[1].text == "/etc/velk.conf:2: unknown key 'bogus0', line ignored"

    # Read again: the next line is preceded by the count.
    bench.send_udp(b"\x02\0\0\0\0\0\0")
    got = wait_for(lambda: queued(log), timeout=5, what="lines after the socket was read")
    got += queued(log) if len(got) < 2 else []
    assert [(m.level, m.text) for m in got[:2]] == [
        (LOG_WARNING, f"{n} log lines lost"),
        (LOG_ERR, "short datagram ignored: type 2, 7 bytes (1 since the last report)")]
    assert all((m.facility, m.ident, m.pid) == (LOG_NEWS, "velk", velk.pid) for m in got)
    assert velk.alive() and lost() == n
