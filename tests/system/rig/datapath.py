# SPDX-License-Identifier: ISC
"""What the data-path tests do on the bench: filters straight on the card, streams played
into it, and the two ends that see what comes out of dvb0 (every frame, or the datagrams a
UDP socket gets)."""

import fcntl
import os
import select
import socket
import struct
import subprocess
from pathlib import Path

from rig.paths import mpe_bin, need, velkctl_bin

SETBFILTER = 0xC02C76C2
SHUTDOWN = 0x400276C3
BFILTER = struct.Struct("<H16HHH6s")
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
IP_MULTICAST_ALL = 49
SO_BINDTODEVICE = 25


def run_mpe(*args, check=True, timeout=60):
    r = subprocess.run([str(need(mpe_bin())), *map(str, args)], capture_output=True,
                       timeout=timeout)
    if check and r.returncode != 0:
        raise AssertionError(f"velk-mpe {args}: exit {r.returncode}: {r.stderr.decode()}")
    return r


def velkctl(*args):
    r = subprocess.run([str(need(velkctl_bin())), *map(str, args)], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, f"velkctl {args}: {r.stderr}"


# --- filters straight on the card ----------------------------------------------------------

def words_for(mac=None, table=0x3E, extra=None):
    """Filter words: table_id in word 0, each address byte compared in full."""
    words = [0] * 16
    if table is not None:
        words[0] = (table << 8) | 0xFF
    if mac is not None:
        for w, b in zip((9, 8, 7, 6, 2, 1), bytes.fromhex(mac.replace(":", ""))):
            words[w] = (b << 8) | 0xFF
    for w, v in (extra or {}).items():
        words[w] = v
    return words


class Filters:
    """An open file of /dev/video whose filters go when it is closed."""

    def __init__(self):
        self.fd = os.open("/dev/video", os.O_RDWR)

    def start(self, pid, words):
        buf = bytearray(BFILTER.pack(pid, *words, 12, 0, bytes(6)))
        fcntl.ioctl(self.fd, SETBFILTER, buf, True)
        return BFILTER.unpack(bytes(buf))[18]

    def stop(self, handle):
        fcntl.ioctl(self.fd, SHUTDOWN, struct.pack("<H", handle))

    def close(self):
        os.close(self.fd)


# --- streams into the card -----------------------------------------------------------------

def play(card, path, data=None, rate=0, loop=False, wait=True):
    """Write data (bytes or packets) to path and have the card play it; by default wait until
    it has read all of it."""
    if data is not None:
        Path(path).write_bytes(data if isinstance(data, bytes) else b"".join(data))
    card.control(f"ts {path} {rate}" + (" loop" if loop else ""))
    if wait:
        return card.wait_state(lambda s: s.ts.get("state") == "eof", timeout=20)
    return None


def demux(card):
    return card.state().demux


# --- what comes out -------------------------------------------------------------------------

def set_sysctl(name, value):
    Path("/proc/sys", *name.split(".")).write_text(f"{value}\n")


def host_sysctls(dev="dvb0"):
    """A receive-only interface: datagrams arrive on dvb0 from sources routed elsewhere (or
    nowhere), which reverse-path filtering would throw away."""
    for conf in ("all", "default", dev):
        set_sysctl(f"net.ipv4.conf.{conf}.rp_filter", 0)


class Capture:
    """Every frame that arrives on an interface, whoever it is addressed to."""

    def __init__(self, dev="dvb0"):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind((dev, 0))
        self.sock.setblocking(False)

    def frames(self, settle=0.2):
        """Frames received so far; waits until none has come for settle seconds."""
        got = []
        while select.select([self.sock], [], [], settle)[0]:
            while True:
                try:
                    data, addr = self.sock.recvfrom(65536)
                except BlockingIOError:
                    break
                if addr[2] != PACKET_OUTGOING:  # the host's own IGMP and IPv6 chatter
                    got.append(data)
        return got

    def close(self):
        self.sock.close()


def member(group, ifname="dvb0"):
    """A socket that is a member of group on ifname, as a program's ordinary join makes it."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mreqn = struct.pack("4s4si", socket.inet_aton(group), socket.inet_aton("0.0.0.0"),
                        socket.if_nametoindex(ifname))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    return s


class Receiver:
    """A UDP socket on dvb0, bound to a port and, for groups, joined to them there."""

    def __init__(self, port, groups=(), bind="0.0.0.0", dev="dvb0"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, dev.encode())
        self.sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)  # only its own groups
        self.sock.bind((bind, port))
        index = socket.if_nametoindex(dev)
        for g in groups:
            mreqn = socket.inet_aton(g) + socket.inet_aton("0.0.0.0") + struct.pack("i", index)
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
        self.sock.setblocking(False)

    def datagrams(self, settle=0.2):
        """(payload, destination) pairs received so far, waiting as Capture.frames does."""
        got = []
        while select.select([self.sock], [], [], settle)[0]:
            while True:
                try:
                    data, _ = self.sock.recvfrom(65536)
                except BlockingIOError:
                    break
                got.append(data)
        return got

    def close(self):
        self.sock.close()


def wait_filters(card, count, timeout=5.0):
    return card.wait_state(lambda s: len(s.filters) == count, timeout)
