# SPDX-License-Identifier: ISC
"""The kernel's DVB API from Python, encoded here from the UAPI headers and sharing nothing
with velk, plus the loopback adapter's own knobs (tests/vm/loopdvb).

    fe = Frontend()                       # /dev/dvb/adapter0/frontend0
    fe.set(DTV_DELIVERY_SYSTEM=SYS_DVBS2, DTV_FREQUENCY=1_234_000, DTV_TUNE=0)
    fe.status()                           # FE_HAS_* bits
    loop.record()["frequency"]            # what the front end was given
    loop.set(status=FE_HAS_SIGNAL)        # what it reports from now on
"""

import ctypes
import fcntl
import os
import select
import struct
import time
from pathlib import Path

ADAPTER = Path("/dev/dvb/adapter0")
PARAMS = Path("/sys/module/loopdvb/parameters")

# linux/dvb/frontend.h
FE_HAS_SIGNAL, FE_HAS_CARRIER, FE_HAS_VITERBI, FE_HAS_SYNC, FE_HAS_LOCK = 1, 2, 4, 8, 16
FE_LOCKED = 0x1F
SYS_DVBS, SYS_DVBS2 = 5, 6
QPSK, PSK_8, APSK_16, APSK_32 = 0, 9, 10, 11
FEC_1_2, FEC_2_3, FEC_3_4, FEC_5_6, FEC_7_8, FEC_AUTO, FEC_3_5, FEC_9_10 = 1, 2, 3, 5, 7, 9, 10, 11
ROLLOFF_35, ROLLOFF_20, ROLLOFF_25, ROLLOFF_AUTO = 0, 1, 2, 3
INVERSION_AUTO = 2
PILOT_ON, PILOT_OFF, PILOT_AUTO = 0, 1, 2
SEC_VOLTAGE_13, SEC_VOLTAGE_18, SEC_VOLTAGE_OFF = 0, 1, 2
SEC_TONE_ON, SEC_TONE_OFF = 0, 1
SEC_MINI_A, SEC_MINI_B = 0, 1
FE_SCALE_NOT_AVAILABLE, FE_SCALE_DECIBEL, FE_SCALE_RELATIVE, FE_SCALE_COUNTER = 0, 1, 2, 3

DTV = dict(DTV_TUNE=1, DTV_CLEAR=2, DTV_FREQUENCY=3, DTV_MODULATION=4, DTV_INVERSION=6,
           DTV_SYMBOL_RATE=8, DTV_INNER_FEC=9, DTV_VOLTAGE=10, DTV_TONE=11, DTV_PILOT=12,
           DTV_ROLLOFF=13, DTV_DELIVERY_SYSTEM=17, DTV_API_VERSION=35, DTV_STREAM_ID=42,
           DTV_STAT_SIGNAL_STRENGTH=62, DTV_STAT_CNR=63, DTV_STAT_POST_ERROR_BIT_COUNT=66,
           DTV_STAT_POST_TOTAL_BIT_COUNT=67, DTV_STAT_ERROR_BLOCK_COUNT=68,
           DTV_STAT_TOTAL_BLOCK_COUNT=69)
globals().update(DTV)


def _ioc(direction, nr, size):
    return (direction << 30) | (size << 16) | (ord("o") << 8) | nr


_W, _R = 1, 2
FE_DISEQC_SEND_MASTER_CMD = _ioc(_W, 63, 7)
FE_DISEQC_SEND_BURST = _ioc(0, 65, 0)
FE_SET_TONE = _ioc(0, 66, 0)
FE_SET_VOLTAGE = _ioc(0, 67, 0)
FE_READ_STATUS = _ioc(_R, 69, 4)
FE_SET_PROPERTY = _ioc(_W, 82, 16)
FE_GET_PROPERTY = _ioc(_R, 83, 16)
DMX_START = _ioc(0, 41, 0)
DMX_STOP = _ioc(0, 42, 0)
DMX_SET_FILTER = _ioc(_W, 43, 60)
DMX_SET_BUFFER_SIZE = _ioc(0, 45, 0)
DMX_CHECK_CRC, DMX_ONESHOT, DMX_IMMEDIATE_START = 1, 2, 4
NET_ADD_IF = _ioc(_R | _W, 52, 6)
NET_REMOVE_IF = _ioc(0, 53, 0)
DVB_NET_FEEDTYPE_MPE, DVB_NET_FEEDTYPE_ULE = 0, 1


class _Stat(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("scale", ctypes.c_uint8), ("value", ctypes.c_uint64)]


class _Stats(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("len", ctypes.c_uint8), ("stat", _Stat * 4)]


class _Buffer(ctypes.Structure):
    _fields_ = [("data", ctypes.c_uint8 * 32), ("len", ctypes.c_uint32),
                ("reserved1", ctypes.c_uint32 * 3), ("reserved2", ctypes.c_void_p)]


class _U(ctypes.Union):
    _pack_ = 1
    _fields_ = [("data", ctypes.c_uint32), ("st", _Stats), ("buffer", _Buffer)]


class _Property(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("cmd", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 3), ("u", _U),
                ("result", ctypes.c_int)]


class _Properties(ctypes.Structure):
    _fields_ = [("num", ctypes.c_uint32), ("props", ctypes.POINTER(_Property))]


assert ctypes.sizeof(_Property) == 76 and ctypes.sizeof(_Properties) == 16


def _props(pairs):
    arr = (_Property * len(pairs))()
    for p, (cmd, data) in zip(arr, pairs):
        p.cmd = DTV[cmd] if isinstance(cmd, str) else cmd
        p.u.data = data
    return arr, _Properties(len(pairs), ctypes.cast(arr, ctypes.POINTER(_Property)))


class Frontend:
    """frontend0 opened read-write (the way a tuning program opens it)."""

    def __init__(self, path=ADAPTER / "frontend0", flags=os.O_RDWR):
        self.fd = os.open(path, flags | os.O_CLOEXEC)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set(self, *pairs, **named):
        """FE_SET_PROPERTY with the properties in order (keywords after positional pairs)."""
        arr, props = _props(list(pairs) + list(named.items()))
        fcntl.ioctl(self.fd, FE_SET_PROPERTY, props)

    def get(self, *cmds):
        """FE_GET_PROPERTY: each property's u.data."""
        arr, props = _props([(c, 0) for c in cmds])
        fcntl.ioctl(self.fd, FE_GET_PROPERTY, props)
        return [p.u.data for p in arr]

    def stats(self, *cmds):
        """FE_GET_PROPERTY of DTV_STAT_*: [(scale, value)] of the first layer; a decibel
        value is signed (0.001 dB)."""
        arr, props = _props([(c, 0) for c in cmds])
        fcntl.ioctl(self.fd, FE_GET_PROPERTY, props)
        out = []
        for p in arr:
            s = p.u.st.stat[0]
            value = s.value
            if s.scale == FE_SCALE_DECIBEL and value >= 1 << 63:
                value -= 1 << 64
            out.append((s.scale, value) if p.u.st.len else (FE_SCALE_NOT_AVAILABLE, 0))
        return out

    def status(self):
        buf = bytearray(4)
        fcntl.ioctl(self.fd, FE_READ_STATUS, buf)
        return struct.unpack("<I", buf)[0]

    def wait_status(self, want, timeout=5.0):
        """The status once it equals want: right after a tune the core reports 0 until its
        thread has run."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.status()
            if s == want or time.monotonic() > deadline:
                return s
            time.sleep(0.02)

    def voltage(self, v):
        fcntl.ioctl(self.fd, FE_SET_VOLTAGE, v)

    def tone(self, t):
        fcntl.ioctl(self.fd, FE_SET_TONE, t)

    def burst(self, b):
        fcntl.ioctl(self.fd, FE_DISEQC_SEND_BURST, b)

    def diseqc(self, msg):
        fcntl.ioctl(self.fd, FE_DISEQC_SEND_MASTER_CMD,
                    struct.pack("6sB", bytes(msg), len(msg)))


def section_filter(pid, match=b"", mask=None, *, crc=True, start=True, buffer=None):
    """demux0 opened for one section filter (DMX_SET_FILTER). match/mask are the filter
    bytes: byte 0 the table_id, byte i (i > 0) section byte i + 2 (the length is skipped).
    Returns the open descriptor, non-blocking."""
    match = bytes(match)
    mask = bytes(mask if mask is not None else b"\xff" * len(match))
    flags = (DMX_CHECK_CRC if crc else 0) | (DMX_IMMEDIATE_START if start else 0)
    params = struct.pack("=H16s16s16s2xII", pid, match, mask, b"", 0, flags)
    assert len(params) == 60
    fd = os.open(ADAPTER / "demux0", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        if buffer:
            fcntl.ioctl(fd, DMX_SET_BUFFER_SIZE, buffer)
        fcntl.ioctl(fd, DMX_SET_FILTER, params)
    except OSError:
        os.close(fd)
        raise
    return fd


def read_sections(fd, timeout=0.5):
    """Every section the filter holds, waiting up to timeout for the first one and until
    the filter has been quiet for a moment after that."""
    data = bytearray()
    wait = timeout
    while True:
        ready, _, _ = select.select([fd], [], [], wait)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not chunk:
            break
        data += chunk
        wait = 0.2
    out = []
    while len(data) >= 3:
        end = 3 + (((data[1] << 8) | data[2]) & 0xFFF)
        out.append(bytes(data[:end]))
        del data[:end]
    assert not data, f"a torn section: {bytes(data).hex()}"
    return out


def write_dvr(ts):
    """The stream into the demux through dvr0 (opened for writing: the memory front end)."""
    fd = os.open(ADAPTER / "dvr0", os.O_WRONLY | os.O_CLOEXEC)
    try:
        view = memoryview(ts)
        while view:
            n = os.write(fd, view[:188 * 512])
            view = view[n:]
    finally:
        os.close(fd)


class NetIf:
    """An interface of net0 (dvb0_N, the kernel's own MPE receiver) on one PID; removed at
    close."""

    def __init__(self, pid, feedtype=DVB_NET_FEEDTYPE_MPE):
        self.fd = os.open(ADAPTER / "net0", os.O_RDWR | os.O_CLOEXEC)
        buf = bytearray(struct.pack("=HHBx", pid, 0, feedtype))
        try:
            fcntl.ioctl(self.fd, NET_ADD_IF, buf)
        except OSError:
            os.close(self.fd)
            raise
        self.num = struct.unpack_from("=H", buf, 2)[0]
        self.name = f"dvb{ADAPTER.name[len('adapter'):]}_{self.num}"

    def close(self):
        try:
            fcntl.ioctl(self.fd, NET_REMOVE_IF, self.num)
        finally:
            os.close(self.fd)


class Loop:
    """loopdvb's parameters: what its front end recorded, and what it reports."""

    def record(self):
        """The record as a dict: numbers as int, 'diseqc' as the list of commands (bytes),
        oldest first."""
        out = {"diseqc": []}
        for line in (PARAMS / "record").read_text().splitlines():
            key, _, value = line.partition("=")
            if key == "diseqc":
                out["diseqc"].append(bytes.fromhex(value))
            elif key == "sec":
                continue  # sec() has them
            else:
                out[key] = int(value)
        return out

    def forget(self):
        (PARAMS / "record").write_text("1")

    def set(self, **values):
        for key, value in values.items():
            (PARAMS / key).write_text(str(value))

    def get(self, key):
        return int((PARAMS / key).read_text())

    DEFAULTS = dict(status=FE_LOCKED, strength=0xC000, cnr=12000, bit_errors=0,
                    bit_count=1000000, block_errors=0, block_count=1000,
                    strength_dbm=-45000, cnr_relative=0x8000, pre_bit_errors=0,
                    pre_bit_count=2000000, strength_scale=FE_SCALE_RELATIVE,
                    cnr_scale=FE_SCALE_DECIBEL, pre_scale=FE_SCALE_NOT_AVAILABLE,
                    post_scale=FE_SCALE_COUNTER, block_scale=FE_SCALE_COUNTER, caps_off=0)

    def sec(self):
        """The SEC calls in order: (what, value, microseconds since the call before)."""
        out = []
        for line in (PARAMS / "record").read_text().splitlines():
            if line.startswith("sec="):
                what, value, gap = line[4:].split()
                out.append((what, int(value), int(gap)))
        return out

    def reset(self):
        self.set(**self.DEFAULTS)
        self.forget()


loop = Loop()
