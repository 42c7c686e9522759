# SPDX-License-Identifier: ISC
"""`make demo`'s script, run as a person would: it builds its own bench, so it runs as a
child process here, and must leave nothing behind."""

import os
import pty
import re
import select
import signal
import subprocess
import time
from pathlib import Path

import pytest

from rig import STATUS_RE, Proc, need, unavailable, velk_bin, velkctl_bin

DEMO = Path(__file__).resolve().parent / "demo.py"
GROUP_LINE = re.compile(r"^  received \S+ 198\.51\.100\.7:4000 -> 239\.1\.2\.3: 239\.1\.2\.3 #\d+:")


@pytest.fixture
def demo_env():
    if os.geteuid() != 0:
        unavailable("make demo runs as root")
    need(velk_bin())
    need(velkctl_bin())
    return os.environ


def leftovers():
    """Mounts and temporary trees of a demo still around on the host."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line for line in f if "velk-demo-" in line]
    return mounts + [str(p) for p in Path("/tmp").glob("velk-demo-*")]


def sections(out):
    """The narration's steps: heading -> the lines under it."""
    found, current = {}, None
    for line in out.splitlines():
        if line.startswith("== "):
            current = found.setdefault(line[3:], [])
        elif current is not None:
            current.append(line)
    return found


def section(found, start):
    (lines,) = [v for k, v in found.items() if k.startswith(start)]
    return lines


def test_the_narrated_session_shows_the_datagrams_come_and_go(demo_env):
    before = leftovers()
    r = subprocess.run(["/usr/bin/python3", str(DEMO), "--narrate-only"], capture_output=True,
                       text=True, timeout=60, env=demo_env)
    assert r.returncode == 0, r.stdout + r.stderr
    found = sections(r.stdout)

    joined = section(found, "velk is asked for 239.1.2.3")
    assert joined[0].endswith("velkctl join 239.1.2.3") and joined[1] == "  sent"
    assert len([line for line in joined if GROUP_LINE.match(line)]) == 2, joined

    filters = section(found, "The card's filters")
    assert "  filter handle=0 pid=4001 mac=00:02:c0:00:02:01 maskbytes=ff:ff:ff:ff:ff:ff" in filters
    assert any("pid=515 mac=01:00:5e:01:02:03" in line for line in filters), filters

    status = section(found, "velk's own account")
    assert "  mode trace" in status
    assert any(line.startswith("  slot 1 requested") and "pid=515" in line for line in status)

    left = section(found, "velk is asked to leave 239.1.2.3")
    assert left[1] == "  sent"
    assert [line for line in left if line.startswith("  filter ")] == [filters[0]]
    late = [line for line in left if line.startswith("  received")
            and not line.endswith("(before the leave)")]
    assert late == [] and "  0 datagrams for 239.1.2.3 in 2.5 s after the leave" in left
    assert "velk keeps running" not in r.stdout
    assert leftovers() == before


def test_after_the_session_velk_takes_requests_by_hand_until_ctrl_c(demo_env, tmp_path):
    before = leftovers()
    demo = Proc(["/usr/bin/python3", DEMO], stderr_path=tmp_path / "demo.stderr", env=demo_env)
    try:
        text = demo.read_until(b"velk's status line:\n", timeout=60).decode()
        enter = re.search(r"^  (nsenter --target \d+ --mount --net) ", text, re.M).group(1)
        demo.read_until(re.compile(STATUS_RE), timeout=5)
        r = subprocess.run(enter.split() + [str(velkctl_bin()), "join", "239.1.2.4"],
                           capture_output=True, text=True, timeout=10)
        assert r.returncode == 0, r.stderr
        r = subprocess.run(enter.split() + [str(velkctl_bin()), "status"], capture_output=True,
                           text=True, timeout=10)
        assert re.search(r"^slot \d+ requested .* pid=516 running=1", r.stdout, re.M), r.stdout
        demo.send_signal(signal.SIGINT)
        assert demo.wait(20) == 0, demo.stderr
    finally:
        if demo.alive():
            demo.stop(signal.SIGKILL)
    assert leftovers() == before


def test_ctrl_c_at_the_terminal_ends_the_demo_and_not_what_runs_it(demo_env):
    """At a terminal Ctrl-C is a SIGINT to the whole foreground group: make would report
    the demo as interrupted. The demo takes the key itself; a shell that traps SIGINT
    stands in for make, on a pseudo-terminal of its own."""
    before = leftovers()
    pid, fd = pty.fork()
    if pid == 0:  # the child: the terminal's session, as make's would be
        os.execve("/bin/sh", ["sh", "-c", 'trap "echo make: Interrupt" INT; "$@"; '
                              'echo "demo exited $?"', "sh", "/usr/bin/python3", str(DEMO)],
                  demo_env)
    out = b""

    def read_until(pattern, timeout):
        nonlocal out
        deadline = time.monotonic() + timeout
        while not re.search(pattern, out):
            left = deadline - time.monotonic()
            assert left > 0 and select.select([fd], [], [], left)[0], out.decode()
            try:
                data = os.read(fd, 4096)
            except OSError:  # EIO: the terminal's last process has gone
                data = b""
            if not data:
                return
            out += data
    try:
        read_until(rb"velk's status line:", 60)
        read_until(rb"Sync = ", 10)
        os.write(fd, b"\x03")
        read_until(rb"demo exited \d+", 30)
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    text = out.decode(errors="replace")
    assert "demo exited 0" in text and "make: Interrupt" not in text, text
    assert os.waitstatus_to_exitcode(status) == 0
    assert leftovers() == before
