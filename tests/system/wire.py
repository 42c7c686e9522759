"""The control datagram and the front-end record, encoded by the tests themselves, and a few
steps every velk test on the bench takes."""

import socket
import struct

from bench import wait_for

STATUS_RE = (rb"Fsync = (\d+), Freq = (\d+), Sync = (\d+) Afc = (\d+) Agc = (\d+) "
             rb"Nest = (\d+) Vber = (\d+)    \r")

FE_FIELDS = ["word0", "power", "polarisation", "ttk", "diseqc", "freq", "afc", "symbolrate"]


def ipnum(dotted):
    """239.1.2.3 -> 0xEF010203: the first octet is the most significant byte."""
    return struct.unpack(">I", socket.inet_aton(dotted))[0]


def dgram(type_, addr=0, mac=bytes(6), pid=0, fe=bytes(84)):
    if isinstance(addr, str):
        addr = ipnum(addr)
    return struct.pack("<II6sH", type_, addr, bytes(mac), pid) + fe


def join(group):
    return dgram(2, group)[:8]


def leave(addr):
    return dgram(0, addr)[:8]


def frontend(**fields):
    """An 84-byte front-end record; unnamed fields are 0."""
    v = dict(fields)
    head = struct.pack("<8I", *(v.get(n, 0) for n in FE_FIELDS))
    head += bytes(8) + struct.pack("<IHH", v.get("word40", 0), v.get("half44", 0),
                                   v.get("half46", 0))
    head += bytes(4) + struct.pack("<IIIIIHHI", v.get("word52", 0), v.get("fsync", 0),
                                   v.get("freq2", 0), v.get("sync", 0), v.get("afcval", 0),
                                   v.get("agc", 0), v.get("nest", 0), v.get("vber", 0))
    return head + bytes(4)


def khz(k):
    return (k - 10_600_000) * 1000


def macwords(mac):
    """The filter words 9, 8, 7, 6, 2, 1 that compare each byte of mac in full."""
    return {w: (b << 8) | 0xFF for w, b in zip((9, 8, 7, 6, 2, 1), mac)}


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


def daemon(bench, *args, conf=""):
    """velk -q: the starting command returns 0 at once; returns the daemon's pid."""
    velk = start(bench, "-q", *args, conf=conf)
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
