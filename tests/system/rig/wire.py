# SPDX-License-Identifier: ISC
"""The control datagram and the front-end record, encoded here byte by byte rather than
taken from velk, and the status line velk prints."""

import socket
import struct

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


def broadcast(body, seq, seed, key_id, target=0, name=b""):
    """A broadcast datagram: the 100-byte request, target kind and name, key ID and sequence,
    and the Ed25519 signature over "velk broadcast v1" and those 144 bytes, made with
    python3-nacl (imported here, so that only its users need it)."""
    import nacl.signing
    head = body.ljust(100, b"\0") + bytes([target]) + name.ljust(31, b"\0") + struct.pack(
        "<IQ", key_id, seq)
    return head + nacl.signing.SigningKey(seed).sign(b"velk broadcast v1" + head).signature
