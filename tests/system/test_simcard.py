# SPDX-License-Identifier: ISC
"""The simulated receiver card, driven from Python with its own encoding of the records,
and the bench that hosts it."""

import errno
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from rig import Bench, REPO, ip, simcard_bin

VGFRONTEND = 0x805476C0
VSFRONTEND = 0x405476C1
SETBFILTER = 0xC02C76C2
SHUTDOWN = 0x400276C3

FRONTEND = struct.Struct("<8I8sIHH4s5IHHI4s")
FRONTEND_FIELDS = ("word0", "power", "polarisation", "ttk", "diseqc", "freq", "afc",
                   "symbolrate", "opaque32", "word40", "half44", "half46", "opaque48", "word52",
                   "fsync", "freq2", "sync", "afcval", "agc", "nest", "vber", "opaque80")
STATUS_FIELDS = ("fsync", "sync", "afcval", "agc", "nest", "vber")
BFILTER = struct.Struct("<H16HHH6s")
assert FRONTEND.size == 84 and BFILTER.size == 44

LOCKED = dict(fsync=1, sync=127, afcval=0, agc=0x0800, nest=10)

# A tuning every card accepts: 11.778 GHz, 27.5 Msym/s.
GOOD_TUNING = dict(power=1, freq=(11_778_000 - 10_600_000) * 1000, symbolrate=27_500_000)


def encode_frontend(**fields):
    values = dict.fromkeys(FRONTEND_FIELDS, 0)
    values.update(opaque32=bytes(8), opaque48=bytes(4), opaque80=bytes(4))
    values.update(fields)
    return bytearray(FRONTEND.pack(*(values[k] for k in FRONTEND_FIELDS)))


def decode_frontend(raw):
    return dict(zip(FRONTEND_FIELDS, FRONTEND.unpack(bytes(raw))))


def mac_filter(pid, mac, mask=0xFF):
    """Section filter for a destination address, as the daemon is meant to build it."""
    words = [0] * 16
    words[0] = 0x3EFF
    for word, byte in zip((9, 8, 7, 6, 2, 1), bytes.fromhex(mac.replace(":", ""))):
        words[word] = (byte << 8) | mask
    return words


def encode_filter(pid, words, length=12, handle=0xFFFF, tail=b"\x38\x39\x3a\x3b\x3c\x3d"):
    return bytearray(BFILTER.pack(pid, *words, length, handle, tail))


class Video:
    """One open file of the card's device."""

    def __init__(self, path="/dev/video"):
        self.fd = os.open(path, os.O_RDWR)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def get(self):
        buf = bytearray(FRONTEND.size)
        assert fcntl.ioctl(self.fd, VGFRONTEND, buf, True) == 0
        return decode_frontend(buf)

    def set(self, record):
        fcntl.ioctl(self.fd, VSFRONTEND, bytes(record))

    def start(self, pid, words, **kw):
        buf = encode_filter(pid, words, **kw)
        assert fcntl.ioctl(self.fd, SETBFILTER, buf, True) == 0
        return BFILTER.unpack(bytes(buf))[18], bytes(buf)

    def stop(self, handle):
        fcntl.ioctl(self.fd, SHUTDOWN, struct.pack("<H", handle))


@pytest.fixture
def video(card):
    v = Video()
    yield v
    v.close()


def ioctl_errno(fn, *args):
    with pytest.raises(OSError) as e:
        fn(*args)
    return e.value.errno


# --- front end -------------------------------------------------------------------------

def test_power_on_record_is_valid_and_distinctive(card, video):
    got = video.get()
    for k in ("opaque32", "opaque48", "opaque80"):
        assert got[k] != bytes(len(got[k])) and len(set(got[k])) > 1, k
    assert got["word52"] and got["word40"] and got["half44"] and got["half46"]
    assert {k: got[k] for k in LOCKED} == LOCKED and got["vber"] == 0
    st = card.state()
    assert st.locked
    # The stored record is what VGFRONTEND returns, apart from the status it fills in.
    stored = decode_frontend(st.frontend_raw)
    assert {k: v for k, v in stored.items() if k not in STATUS_FIELDS} == \
           {k: v for k, v in got.items() if k not in STATUS_FIELDS}


def test_set_frontend_stores_every_byte_and_get_fills_status(card, video):
    record = encode_frontend(
        word0=0x01020304, polarisation=2, ttk=1, diseqc=3, afc=5, opaque32=b"ABCDEFGH",
        word40=0x11223344, half44=0x5566, half46=0x7788, opaque48=b"WXYZ", word52=0x99AABBCC,
        fsync=0xDEAD, freq2=12345, sync=0xBEEF, afcval=7, agc=8, nest=9, vber=10,
        opaque80=b"\xf0\xf1\xf2\xf3", **GOOD_TUNING)
    video.set(record)
    st = card.state()
    assert st.frontend_raw == bytes(record)
    sent = decode_frontend(record)
    assert st.frontend == {k: sent[k] for k in st.frontend}
    assert len(st.frontend) == 13
    got = video.get()
    assert {k: got[k] for k in FRONTEND_FIELDS if k not in STATUS_FIELDS} == \
           {k: sent[k] for k in FRONTEND_FIELDS if k not in STATUS_FIELDS}
    assert {k: got[k] for k in LOCKED} == LOCKED
    assert [e.req for e in card.state().events] == ["VSFRONTEND", "VGFRONTEND"]


@pytest.mark.parametrize("change, locked", [
    ({}, True),
    (dict(freq=999), False),
    (dict(freq=1000), True),
    (dict(freq=3_899_999_000), True),
    (dict(freq=3_899_999_001), False),
    (dict(freq=0xFFFFFFFF), False),
    (dict(symbolrate=1_500_000), False),
    (dict(symbolrate=1_500_001), True),
    (dict(symbolrate=45_999_999), True),
    (dict(symbolrate=46_000_000), False),
    (dict(power=0), False),
    (dict(power=2), False),
    (dict(freq2=1), True),  # the copy need not agree
])
def test_lock_follows_tuning(card, video, change, locked):
    video.set(encode_frontend(**{**GOOD_TUNING, **change}))
    got = video.get()
    st = card.state()
    assert st.locked == locked
    assert {k: got[k] for k in STATUS_FIELDS} == st.status
    if locked:
        assert {k: got[k] for k in LOCKED} == LOCKED and got["vber"] == 0
    else:
        assert got["fsync"] == 0 and got["sync"] != 127 and got["nest"] == 0
        assert got["vber"] > 0x10000


def test_forced_loss_of_lock_and_status_overrides(card, video):
    card.control("lock lose")
    assert video.get()["sync"] != 127 and not card.state().locked
    card.control("lock regain")
    assert video.get()["sync"] == 127
    card.control("set sync 5", "set agc 0x1234", "set vber 77")
    got = video.get()
    assert (got["sync"], got["agc"], got["vber"], got["nest"]) == (5, 0x1234, 77, 10)
    card.control("set sync auto", "lock lose")
    got = video.get()  # overrides hold whatever the model says
    assert (got["sync"], got["agc"], got["vber"], got["nest"]) == (3, 0x1234, 77, 0)
    card.control("set agc auto", "set vber auto", "set fsync 1", "set nest 4", "set afcval 9")
    got = video.get()
    assert (got["fsync"], got["nest"], got["afcval"], got["agc"]) == (1, 4, 9, 0xF000)


# --- section filters -------------------------------------------------------------------

def test_filters_get_handles_and_record_what_they_match(card, video):
    words = mac_filter(0x203, "01:00:5E:01:02:03")
    assert words[:10] == [0x3EFF, 0x03FF, 0x02FF, 0, 0, 0, 0x01FF, 0x5EFF, 0x00FF, 0x01FF]
    h0, reply = video.start(0x203, words)
    assert h0 == 0
    sent = encode_filter(0x203, words)
    assert reply[:36] == sent[:36] and reply[38:] == sent[38:]
    h1, _ = video.start(0x300, mac_filter(0x300, "02:11:22:33:44:55", mask=0x0F))
    h2, _ = video.start(0x301, [0] * 16)
    assert (h1, h2) == (0x8000, 0x8001)

    st = card.state()
    assert [f.handle for f in st.filters] == [0, 0x8000, 0x8001]
    f = st.filter(0)
    assert (f.pid, f.words, f.mac, f.maskbytes) == (0x203, words, "01:00:5e:01:02:03",
                                                    "ff:ff:ff:ff:ff:ff")
    assert f.raw == sent  # as received, handle field included
    assert (st.filter(0x8000).mac, st.filter(0x8000).maskbytes) == \
           ("02:11:22:33:44:55", "0f:0f:0f:0f:0f:0f")
    assert (st.filter(0x8001).mac, st.filter(0x8001).maskbytes) == \
           ("00:00:00:00:00:00", "00:00:00:00:00:00")
    assert [(e.req, e.handle, e.pid) for e in st.events] == \
           [("SETBFILTER", 0, 0x203), ("SETBFILTER", 0x8000, 0x300), ("SETBFILTER", 0x8001, 0x301)]

    video.stop(0x8000)
    st = card.state()
    assert [f.handle for f in st.filters] == [0, 0x8001]
    assert (st.events[-1].req, st.events[-1].handle, st.events[-1].errno) == ("SHUTDOWN", 0x8000, 0)


def test_handle_allocation_skips_handles_in_use_and_wraps(card, video):
    assert [video.start(i, [0] * 16)[0] for i in range(3)] == [0, 0x8000, 0x8001]
    card.control("next_handle 0x8000")
    assert video.start(3, [0] * 16)[0] == 0x8002  # 0x8000 and 0x8001 are taken
    card.control("next_handle 0xFFFF")
    assert [video.start(i, [0] * 16)[0] for i in range(2)] == [0xFFFF, 0x8003]
    card.control("next_handle 7")
    assert video.start(9, [0] * 16)[0] == 7


def test_shutdown_of_a_handle_not_running_is_einval(card, video):
    h, _ = video.start(0x100, [0] * 16)
    for stranger in (0x8000, 0x1234, 0xFFFF):
        assert ioctl_errno(video.stop, stranger) == errno.EINVAL
    video.stop(h)
    assert ioctl_errno(video.stop, h) == errno.EINVAL  # not twice
    st = card.state()
    assert st.failures["SHUTDOWN"] == 4 and st.requests["SHUTDOWN"] == 5
    assert [e.errno for e in st.events_of("SHUTDOWN")] == [22, 22, 22, 0, 22]


@pytest.mark.bench(max_filters=3)
def test_running_filter_limit_is_enospc(card, video):
    handles = [video.start(i, [0] * 16)[0] for i in range(3)]
    assert ioctl_errno(video.start, 9, [0] * 16) == errno.ENOSPC
    video.stop(handles[1])
    assert video.start(10, [0] * 16)[0] == 0x8002
    card.control("max_filters 1")
    assert ioctl_errno(video.start, 11, [0] * 16) == errno.ENOSPC
    st = card.state()
    assert len(st.filters) == 3 and st.failures["SETBFILTER"] == 2
    assert st.events_of("SETBFILTER")[3].errno == errno.ENOSPC


def test_closing_an_open_file_drops_only_its_filters(card):
    a, b = Video(), Video()
    try:
        ha = [a.start(0x10, [0] * 16)[0], a.start(0x11, [0] * 16)[0]]
        hb = b.start(0x20, [0] * 16)[0]
        assert card.state().opens["video"] == 2
        a.close()
        st = card.wait_state(lambda s: len(s.filters) == 1)
        assert [f.handle for f in st.filters] == [hb] and st.opens["video"] == 1
        assert [(e.handle, e.pid) for e in st.events_of("DROP")] == [(ha[0], 0x10), (ha[1], 0x11)]
        assert ioctl_errno(b.stop, ha[0]) == errno.EINVAL
    finally:
        a.close()
        b.close()
    assert card.wait_state(lambda s: not s.filters).opens["video"] == 0


def test_death_of_the_opener_drops_its_filters(bench, card):
    script = ("import fcntl, os, struct, sys, time\n"
              "fd = os.open('/dev/video', os.O_RDWR)\n"
              "buf = bytearray(struct.pack('<H16HHH6s', 0x55, *[0] * 16, 12, 0, bytes(6)))\n"
              "fcntl.ioctl(fd, %d, buf, True)\n"
              "print(struct.unpack_from('<H', buf, 36)[0], flush=True)\n"
              "time.sleep(60)\n" % SETBFILTER)
    proc = bench.run(["/usr/bin/python3", "-c", script])
    handle = int(proc.read_until(b"\n", timeout=10))
    assert card.state().filter(handle).pid == 0x55
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    st = card.wait_state(lambda s: not s.filters)
    assert [(e.req, e.handle) for e in st.events[-1:]] == [("DROP", handle)]


# --- requests the card does not know -----------------------------------------------------

@pytest.mark.parametrize("code", [
    0x805076C0,  # VGFRONTEND's number with the wrong size
    0x405476C0,  # VGFRONTEND's number and size, wrong direction
    0xC05476C1,  # VSFRONTEND as read-write
    0x805476C4,  # next number up
    0x80547640,  # same type, other number
    0x805456C0,  # other type
    0x000076C3,  # SHUTDOWN's number without a size
], ids=hex)
def test_unknown_requests_are_enotty(card, video, code):
    buf = bytearray(256)
    assert ioctl_errno(fcntl.ioctl, video.fd, code, buf, True) == errno.ENOTTY
    st = card.state()
    assert st.requests["other"] == 1 and not st.events
    assert sum(st.requests[k] for k in ("VGFRONTEND", "VSFRONTEND", "SETBFILTER", "SHUTDOWN")) == 0


def test_card_requests_on_other_files_are_enotty(card):
    fd = os.open(card.path("state"), os.O_RDONLY)
    try:
        assert ioctl_errno(fcntl.ioctl, fd, VGFRONTEND, bytearray(84), True) == errno.ENOTTY
    finally:
        os.close(fd)


# --- fault injection ---------------------------------------------------------------------

def _feed(path="/dev/watchdog"):
    fd = os.open(path, os.O_WRONLY)
    try:
        os.write(fd, b"1")
    finally:
        os.close(fd)


def _outcome(video, req):
    """Issue one request of a kind; 0 or the errno it failed with."""
    try:
        if req == "VGFRONTEND":
            video.get()
        elif req == "VSFRONTEND":
            video.set(encode_frontend(**GOOD_TUNING))
        elif req == "SETBFILTER":
            video.start(1, [0] * 16)
        elif req == "SHUTDOWN":
            video.stop(video.start(2, [0] * 16)[0])
        else:
            _feed()
    except OSError as e:
        return e.errno
    return 0


@pytest.mark.parametrize("req, name, code", [
    ("VGFRONTEND", "EIO", errno.EIO),
    ("VSFRONTEND", "16", errno.EBUSY),
    ("SETBFILTER", "ENOSPC", errno.ENOSPC),
    ("SHUTDOWN", "EPERM", errno.EPERM),
    ("WATCHDOG", "eagain", errno.EAGAIN),
])
def test_injected_faults_with_count_then_until_cleared(card, video, req, name, code):
    card.control(f"fail {req} {name} 2")
    seen = [_outcome(video, req) for _ in range(3)]
    card.control(f"fail {req} {name}")
    seen += [_outcome(video, req) for _ in range(3)]
    other = "VSFRONTEND" if req == "VGFRONTEND" else "VGFRONTEND"
    assert _outcome(video, other) == 0  # only the named kind fails
    card.control(f"fail {req} 0")
    seen.append(_outcome(video, req))
    assert seen == [code, code, 0, code, code, code, 0]

    st = card.state()
    assert st.failures[req] == 5
    if req == "WATCHDOG":
        assert st.watchdog.feeds == 2
    else:
        assert [e.errno for e in st.events_of(req)] == seen
    # A failed request did nothing: no filter started, none stopped.
    assert len(st.filters) == {"SETBFILTER": 2, "SHUTDOWN": 5}.get(req, 0)


def test_delayed_answer(card, video):
    card.control("delay VGFRONTEND 300")
    t0 = time.monotonic()
    video.get()
    assert time.monotonic() - t0 >= 0.3
    card.control("delay VGFRONTEND 0")


@pytest.mark.parametrize("command", [
    "bogus", "fail", "fail VGFRONTEND", "fail NOSUCH EIO", "fail VGFRONTEND ENOTANERRNO",
    "fail VGFRONTEND EIO 0", "fail VGFRONTEND EIO -1", "fail VGFRONTEND EIO 2 3",
    "set sync", "set colour 1", "set agc 0x10000", "set sync -1", "set sync 1x",
    "lock", "lock maybe", "next_handle 65536", "next_handle", "max_filters x",
    "delay VGFRONTEND", "delay WHAT 5",
])
def test_bad_control_commands_are_einval_and_change_nothing(card, video, command):
    with pytest.raises(OSError) as e:
        card.control("lock lose", command)  # the good line goes down with the bad one
    assert e.value.errno == errno.EINVAL
    assert card.state().locked and video.get()["sync"] == 127


# --- watchdog --------------------------------------------------------------------------

def test_watchdog_counts_feeds_and_notices_magic_close(card):
    t0 = time.monotonic()
    fd = os.open("/dev/watchdog", os.O_WRONLY)
    for data in (b"1", b"xyz", b"V"):
        os.write(fd, data)
    os.close(fd)
    wd = card.wait_state(lambda s: s.watchdog.closes == 1).watchdog
    assert (wd.feeds, wd.bytes, wd.magic) == (3, 5, True)
    # Printed to the millisecond, so allow for rounding either way.
    assert len(wd.times) == 3
    assert t0 - 0.001 <= wd.times[0] <= wd.times[-1] <= time.monotonic() + 0.001
    assert wd.times == sorted(wd.times)

    for writes, magic in (([b"V", b"x"], False), ([b"xV"], True), ([], False), ([b"V\n"], False)):
        closes = card.state().watchdog.closes
        fd = os.open("/dev/watchdog", os.O_WRONLY)
        for data in writes:
            os.write(fd, data)
        os.close(fd)
        wd = card.wait_state(lambda s: s.watchdog.closes == closes + 1).watchdog
        assert wd.magic == magic, writes
    st = card.state()
    assert st.opens["watchdog"] == 5 and st.opens["watchdog_open"] == 0


def test_history_keeps_the_latest_feeds_and_events(card, video):
    fd = os.open("/dev/watchdog", os.O_WRONLY)
    try:
        for _ in range(300):
            os.write(fd, b".")
        t_last = time.monotonic()
    finally:
        os.close(fd)
    for _ in range(600):
        video.get()
    st = card.state()
    assert st.watchdog.feeds == 300 and len(st.watchdog.times) >= 256
    assert st.watchdog.times == sorted(st.watchdog.times)
    assert st.watchdog.times[-1] <= t_last + 0.001
    assert [e.seq for e in st.events] == list(range(600 - 511, 601))


def test_watchdog_and_control_refuse_reading(card):
    for name in ("watchdog", "control"):
        with pytest.raises(PermissionError):
            os.open(card.path(name), os.O_RDONLY)
    with pytest.raises(PermissionError):
        os.open(card.path("state"), os.O_WRONLY)


# --- 32-bit callers ----------------------------------------------------------------------

@pytest.fixture(scope="session")
def ioctl32(tmp_path_factory):
    built = simcard_bin().parent / "velk-simcard-ioctl32"
    if built.exists():
        return built
    out = tmp_path_factory.mktemp("ioctl32") / "velk-simcard-ioctl32"
    r = subprocess.run(["g++", "-m32", "-std=c++20", "-O1", "-o", str(out),
                        str(REPO / "simcard/ioctl32.cpp")], capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"no 32-bit toolchain: {r.stderr.strip()[-300:]}")
    return out


def test_32bit_callers_get_the_same_answers(card, video, ioctl32):
    expected = video.get()
    record = encode_frontend(**GOOD_TUNING, word0=0x32, opaque80=b"3232")
    filt = encode_filter(0x203, mac_filter(0x203, "01:00:5e:01:02:03"))
    out = subprocess.run([str(ioctl32), "/dev/video", "get", f"set:{record.hex()}", "get",
                          f"filter:{filt.hex()}", "shutdown:0", "shutdown:0", "raw:0x805076c0"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "bits 32"
    assert decode_frontend(bytes.fromhex(lines[1].split()[1])) == expected
    assert lines[2] == "ok"
    got = decode_frontend(bytes.fromhex(lines[3].split()[1]))
    assert got["word0"] == 0x32 and got["opaque80"] == b"3232" and got["sync"] == 127
    reply = bytes.fromhex(lines[4].split()[1])
    assert struct.unpack_from("<H", reply, 36)[0] == 0
    assert lines[5:] == ["ok", "err 22", "err 25"]
    st = card.state()
    compat = [(e.req, e.errno) for e in st.events if e.compat]
    assert compat == [("VGFRONTEND", 0), ("VSFRONTEND", 0), ("VGFRONTEND", 0),
                      ("SETBFILTER", 0), ("SHUTDOWN", 0), ("SHUTDOWN", 22)]
    assert st.requests["compat"] == 6 and not st.events[0].compat


# --- the network interface ---------------------------------------------------------------

@pytest.mark.parametrize("bench, name", [({}, "dvb0"), ({"tap": "dvbtest7"}, "dvbtest7"),
                                         ({"tap": None}, None)],
                         indirect=["bench"], ids=["default", "named", "none"])
def test_card_interface_is_a_tap_left_down(bench, card, name):
    links = sorted(os.listdir("/sys/class/net"))
    if name is None:
        assert links == ["lo"]
        return
    assert links == sorted(["lo", name])
    sysfs = Path("/sys/class/net", name)
    assert int((sysfs / "tun_flags").read_text(), 16) == 0x1002  # IFF_TAP | IFF_NO_PI
    assert int((sysfs / "type").read_text()) == 1  # Ethernet
    assert int((sysfs / "flags").read_text(), 16) & 0x1 == 0  # not IFF_UP
    assert card.state().tap["name"] == name

    # Frames sent out of the interface are taken off it by the card.
    ip("link", "set", name, "up")
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW) as s:
        s.bind((name, 0))
        s.send(bytes.fromhex("01005e010203 020000000001 0800") + bytes(100))
    tap = card.wait_state(lambda st: int(st.tap["frames"]) >= 1).tap
    assert int(tap["bytes"]) >= 114


# --- the bench itself ----------------------------------------------------------------------

def test_syslog_datagrams_are_parsed(bench):
    code = ("import syslog; syslog.openlog('velktest', syslog.LOG_PID, syslog.LOG_NEWS); "
            "syslog.syslog(syslog.LOG_WARNING, 'card said: %d' % 42); "
            "syslog.syslog(syslog.LOG_DEBUG, 'second')")
    proc = bench.run(["/usr/bin/python3", "-c", code])
    assert proc.wait(10) == 0
    msg = bench.syslog.wait_for("card said")
    assert (msg.facility, msg.level, msg.ident, msg.pid, msg.text) == \
           (7, 4, "velktest", proc.pid, "card said: 42")
    assert re.fullmatch(r"[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d", msg.timestamp)
    assert bench.syslog.wait_for(re.compile("^sec")).level == 7


@pytest.mark.bench(eth0="192.0.2.1/24")
@pytest.mark.parametrize("src", [None, "127.0.0.9", "192.0.2.1"])
def test_udp_to_the_daemon_port_from_chosen_sources(bench, src):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 1060))
        rx.settimeout(5)
        bench.send_udp(b"\x47payload", src=src)
        data, (addr, _) = rx.recvfrom(100)
    assert data == b"\x47payload" and addr == (src or "127.0.0.1")


def test_forked_off_processes_are_found_and_reaped(bench):
    parent = bench.run(["sh", "-c", "(sleep 0.3; exit 3) & echo $!"])
    child = int(parent.read_until(b"\n"))
    assert parent.wait() == 0
    assert child in bench.processes() and child in bench.processes("sh")
    assert bench.wait_pid(child) == 3
    assert child not in bench.processes()


def _host_view():
    with open("/proc/self/mountinfo") as f:
        mounts = sorted(" ".join(line.split()[3:]) for line in f)
    return dict(mounts=mounts, links=sorted(os.listdir("/sys/class/net")),
                dev=sorted(os.listdir("/dev")), etc=os.path.exists("/etc/velk.conf"),
                run=sorted(os.listdir("/run")),
                ns=(os.readlink("/proc/self/ns/mnt"), os.readlink("/proc/self/ns/net")),
                cwd=os.getcwd())


class BodyFailed(Exception):
    pass


@pytest.mark.parametrize("fail", [False, True], ids=["passing", "failing"])
def test_bench_leaves_nothing_behind(tmp_path, fail):
    before = _host_view()
    bench = Bench(tmp_path, eth0="192.0.2.1/24")
    pids, held = [], None
    try:
        with bench:
            bench.write_etc("velk.conf", "x = 1\n")
            Path("/run/velk.pid").write_text("1\n")
            pids.append(bench.run(["sleep", "600"]).pid)
            daemon = bench.run(["sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & "
                                            "echo $!"])
            pids.append(int(daemon.read_until(b"\n")))
            held = Video()  # still open, with a filter, when the bench goes
            held.start(1, [0] * 16)
            assert _host_view() != before
            if fail:
                raise BodyFailed()
    except BodyFailed:
        assert fail
    after = _host_view()
    try:
        os.close(held.fd)  # on a card that is gone: must not hang
    except OSError as e:
        assert e.errno == errno.ENOTCONN
    assert after == before
    assert bench.simcard_exit == 0
    for pid in pids:
        assert not Path(f"/proc/{pid}").exists(), pid
