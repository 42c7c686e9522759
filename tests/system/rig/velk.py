# SPDX-License-Identifier: ISC
"""The steps every velk test on the bench takes: its configuration, starting it, waiting for
its control port, and reading what it logged."""

from rig.proc import wait_for


def config(bench, text=None, default=None):
    """/etc/velk.conf and /etc/velk.conf.default as given; None removes the file."""
    for name, body in (("velk.conf", text), ("velk.conf.default", default)):
        if body is None:
            bench.remove_etc(name)
        else:
            bench.write_etc(name, body)


def start(bench, *args, conf="", default=None, ready=True):
    """velk in trace mode with the given configuration; waits for its control socket."""
    config(bench, conf, default)
    mark = bench.syslog.mark()
    proc = bench.start_velk(*args)
    if ready:
        bench.syslog.wait_for("starting", since=mark)
        wait_bound()
    return proc


def daemon(bench, *args, conf="", default=None):
    """velk -q: the starting command returns 0 at once; returns the daemon's pid."""
    velk = start(bench, "-q", *args, conf=conf, default=default)
    assert velk.wait(5) == 0
    (pid,) = bench.processes("velk")
    return pid


def bound(port=1060):
    """Whether a UDP socket of this namespace holds port."""
    with open("/proc/net/udp") as f:
        next(f)
        return any(int(line.split()[1].split(":")[1], 16) == port for line in f)


def wait_bound(port=1060, timeout=5.0):
    wait_for(lambda: bound(port), timeout, what=f"UDP port {port} bound")


def text_of(m):
    """A message's text exactly as sent, a trailing newline included."""
    return m.raw.split(b"]: ", 1)[1].rstrip(b"\0").decode(errors="replace")


def velk_log(bench, since=0):
    """velk's own syslog lines as (level, text)."""
    return [(m.level, text_of(m)) for m in bench.syslog.messages[since:] if m.ident == "velk"]
