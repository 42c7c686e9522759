# SPDX-License-Identifier: ISC
"""Transport packets, datagram sections, IPv4/UDP datagrams and capture files, encoded here
byte by byte and sharing nothing with velk-mpe or the card, so that either side's slips show
up as a disagreement. Also a small reader for streams the tests get back."""

import ipaddress
import socket
import struct

PACKET = 188
NULL_PID = 0x1FFF
SNAP = bytes.fromhex("aaaa03000000")


def _crc_table():
    table = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else c << 1
        table.append(c & 0xFFFFFFFF)
    return table


_CRC = _crc_table()


def crc32_mpeg(data):
    c = 0xFFFFFFFF
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ _CRC[(c >> 24) ^ b]
    return c


def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", "")) if isinstance(mac, str) else bytes(mac)


def mac_text(raw):
    return ":".join(f"{b:02x}" for b in raw)


def ipnum(dotted):
    return int(ipaddress.IPv4Address(dotted))


def group_mac(group):
    """01:00:5e and the low 23 bits of the group."""
    n = ipnum(group) & 0x7FFFFF
    return "01:00:5e:" + mac_text(n.to_bytes(3, "big"))


def host_mac(addr):
    """00:02 and the four bytes of a unicast address: filter_0's address for that host."""
    return "00:02:" + mac_text(socket.inet_aton(addr))


def group_pid(group):
    return ipnum(group) & 0x7FFFFF & 0x1FFF


def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4_udp(src, dst, sport, dport, payload, ident=1, ttl=64):
    """An IPv4 datagram with one UDP datagram, both checksums right."""
    s, d = socket.inet_aton(src), socket.inet_aton(dst)
    length = 8 + len(payload)
    pseudo = s + d + struct.pack("!BBH", 0, 17, length)
    udp = struct.pack("!HHHH", sport, dport, length, 0) + payload
    ck = _checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", ck) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + length, ident, 0, ttl, 17, 0, s, d)
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return ip + udp


def mpe_section(mac, body, *, llc=None, snap=SNAP, number=0, last=0, table=0x3E,
                payload_scrambling=0, address_scrambling=0, syntax=1, crc=None, stuffing=b""):
    """One datagram section. body is the datagram (or a fragment of it); llc an EtherType
    to put in an LLC/SNAP header (snap) in front of it; crc a value to use instead of the
    right one."""
    m = mac_bytes(mac)
    data = (snap + struct.pack("!H", llc) if llc is not None else b"") + body + stuffing
    length = 9 + len(data) + 4
    head = bytes([table, (syntax << 7) | ((1 - syntax) << 6) | 0x30 | (length >> 8),
                  length & 0xFF, m[5], m[4],
                  0xC0 | (payload_scrambling << 4) | (address_scrambling << 2)
                  | ((llc is not None) << 1) | 1,
                  number, last, m[3], m[2], m[1], m[0]])
    sec = head + data
    value = crc32_mpeg(sec) if crc is None else crc
    return sec + struct.pack("!I", value)


def packet(pid, payload=b"", *, pusi=False, cc=0, tei=False, tsc=0, af=None, afc=None):
    """One transport packet; payload is padded with 0xFF. af: adaptation field bytes after its
    length byte (b"" for a length of 0). afc overrides adaptation_field_control."""
    if afc is None:
        afc = (2 if af is not None else 0) | (1 if payload or af is None else 0)
    head = struct.pack("!BHB", 0x47, (tei << 15) | (pusi << 14) | pid, (tsc << 6) | (afc << 4) | cc)
    body = b""
    if af is not None:
        body += bytes([len(af)]) + af
    body += payload
    assert len(body) <= PACKET - 4, "payload does not fit"
    return head + body + b"\xff" * (PACKET - 4 - len(body))


def null_packet():
    return packet(NULL_PID, b"\xff" * 184)


def packetize(pid, sections, *, cc=0, pack=False):
    """Sections into packets the usual way: a packet in which a section starts has the
    pointer_field; with pack, a section may start right where the one before it ends."""
    out = []
    stream, starts = b"", []
    for s in sections:
        starts.append(len(stream))
        stream += s
        if not pack:
            out += _cut(pid, stream, starts, cc + len(out))
            stream, starts = b"", []
    if stream:
        out += _cut(pid, stream, starts, cc + len(out))
    return out


def _cut(pid, stream, starts, cc):
    packets, pos = [], 0
    while pos < len(stream):
        first = next((s for s in starts if pos <= s < pos + 183), None)
        if first is not None:
            chunk = stream[pos:pos + 183]
            payload = bytes([first - pos]) + chunk
        else:
            chunk = stream[pos:pos + 184]
            # A start in the very last byte would need a pointer_field that no longer fits.
            if any(s == pos + 183 for s in starts):
                chunk = stream[pos:pos + 183]
            payload = chunk
        packets.append(packet(pid, payload, pusi=first is not None, cc=(cc + len(packets)) % 16))
        pos += len(chunk)
    return packets


# --- reading streams back -----------------------------------------------------------------

def parse_packets(data):
    """(pid, pusi, cc, afc, payload) per packet; payload after any adaptation field."""
    assert len(data) % PACKET == 0, len(data)
    out = []
    for i in range(0, len(data), PACKET):
        p = data[i:i + PACKET]
        assert p[0] == 0x47, i
        pid = ((p[1] & 0x1F) << 8) | p[2]
        afc, cc = (p[3] >> 4) & 3, p[3] & 0xF
        payload = p[4:]
        if afc & 2:
            payload = payload[1 + payload[0]:]
        out.append((pid, bool(p[1] & 0x40), cc, afc, payload if afc & 1 else b""))
    return out


def sections_of(data, pid):
    """The complete sections on one PID of a well-formed stream, in order."""
    sections, buf = [], None
    for p, pusi, _, _, payload in parse_packets(data):
        if p != pid:
            continue
        if pusi:
            ptr = payload[0]
            if buf is not None:
                sections += _split(buf + payload[1:1 + ptr])
            buf = payload[1 + ptr:]
        elif buf is not None:
            buf += payload
    return sections + (_split(buf) if buf is not None else [])


def _split(buf):
    out = []
    while len(buf) >= 3 and buf[0] != 0xFF:
        n = 3 + (((buf[1] & 0x0F) << 8) | buf[2])
        if len(buf) < n:
            break
        out.append(buf[:n])
        buf = buf[n:]
    return out


# --- capture files ------------------------------------------------------------------------

LINK_ETHERNET, LINK_RAW, LINK_SLL = 1, 101, 113


def write_pcap(path, records, link=LINK_RAW):
    """records: (time, IPv4 datagram). Ethernet and Linux cooked frames get their headers."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, link))
        for t, d in records:
            if link == LINK_ETHERNET:
                d = bytes.fromhex("01005e010203 020000000001 0800") + d
            elif link == LINK_SLL:
                d = struct.pack("!HHH8sH", 0, 1, 6, bytes(8), 0x0800) + d
            sec, usec = int(t), round((t - int(t)) * 1e6)
            f.write(struct.pack("<IIII", sec, usec, len(d), len(d)) + d)
