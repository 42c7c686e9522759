# SPDX-License-Identifier: ISC
"""Generic streams: velk-gse run, its transport stream read back into baseband frames by a
reader of the tests' own, and its frames dissected by tshark."""

import shutil
import struct
import subprocess

from rig import mpegts as ts
from rig.paths import gse_bin, need, unavailable

BB_PID = 0x010E


def run_gse(tmp_path, datagrams, *args, name="out"):
    """The datagrams (IPv4, bytes) through velk-gse: (the stream, the frames' UDP capture)."""
    pcap, out, udp = (tmp_path / f"{name}{s}" for s in (".in.pcap", ".ts", ".bb.pcap"))
    ts.write_pcap(pcap, [(i * 0.01, d) for i, d in enumerate(datagrams)])
    r = subprocess.run([str(need(gse_bin())), "--pcap", str(pcap), "-o", str(out),
                        "--udp-pcap", str(udp), *map(str, args)], capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return out, udp


def frames_of(stream, pid=BB_PID):
    """The baseband frames of a stream as a driver lays them out: packet by packet, each
    47 4x xx 1c, 00 80 00 L, then B8 and the frame's first 179 bytes, or the counter 1, 2, ...
    and the next; the rest of the last packet 0xFF. Each frame's length from its DFL."""
    frames, cur, want, cc = [], None, 0, None
    for i in range(0, len(stream), 188):
        p = stream[i:i + 188]
        assert p[0] == 0x47 and p[1] & 0x40 and (p[1] & 0x1F) << 8 | p[2] == pid, p[:4].hex()
        assert p[3] & 0xF0 == 0x10
        assert cc is None or p[3] & 0x0F == (cc + 1) & 0x0F, "a continuity gap"
        cc = p[3] & 0x0F
        assert p[4:7] == b"\x00\x80\x00", p[4:8].hex()
        length = p[7]
        assert 1 < length <= 180 and p[8 + length:] == b"\xff" * (180 - length)
        body = p[9:8 + length]
        if p[8] == 0xB8:
            assert cur is None, "a frame left unfinished"
            cur, want, n = bytearray(body), 10 + (struct.unpack_from("!H", body, 4)[0] >> 3), 1
        else:
            assert cur is not None and p[8] == n, "a counter out of order"
            cur += body
            n += 1
        if len(cur) >= want:
            assert len(cur) == want, "bytes past the data field"
            frames.append(bytes(cur))
            cur = None
    assert cur is None
    return frames


def udp_frames(path):
    """The frames of velk-gse's UDP capture, behind their Ethernet, IP, UDP and B8 00 00 00."""
    data = path.read_bytes()
    out, at = [], 24
    while at < len(data):
        n = struct.unpack_from("<I", data, at + 8)[0]
        rec = data[at + 16:at + 16 + n]
        assert rec[42:46] == b"\xb8\x00\x00\x00"
        out.append(rec[46:])
        at += 16 + n
    return out


def tshark(path, fields, one_per="ip.dst"):
    """tshark's GSE dissection of a UDP capture of frames: a dict of lists per frame."""
    exe = shutil.which("tshark")
    if not exe:
        unavailable("tshark is not installed (Debian package tshark)")
    cmd = [exe, "-r", str(path), "--enable-heuristic", "dvb_s2_udp",
           "-o", "dvb-s2_modeadapt.decode_df:TRUE", "-o", "dvb-s2_modeadapt.full_decode:TRUE",
           "-T", "fields", "-E", "separator=|", "-E", "occurrence=a", "-E", "aggregator=;"]
    for f in fields:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [{f: (v.split(";") if v else []) for f, v in zip(fields, line.split("|"))}
            for line in r.stdout.splitlines()]
