# SPDX-License-Identifier: ISC
"""velk-mpe, the encapsulator: its streams read by tshark, a dissector written by other
people, and by the tests' own reader; its inputs, padding and command line."""

import shutil
import socket
import subprocess

import pytest

from rig import mpegts as ts
from rig import mpe_bin, need, run_mpe, unavailable, wait_for

SRC = "198.51.100.7"
FIELDS = ["mp2t.pid", "mpeg_sect.tid", "dvb_data_mpe.dst_mac", "mpeg_sect.crc.status",
          "dvb_data_mpe.llc_snap_flag", "ip.src", "ip.dst", "udp.srcport", "udp.dstport",
          "udp.length", "data.data"]
CRC_GOOD, CRC_BAD = "1", "0"


def tshark(path):
    """One dict per datagram section that tshark finds in a raw transport stream file.

    tshark reads a .ts file of whole packets as it is (its own MPEG-2 TS file format, which
    wants at least two packets); the CRC_32 is only checked when asked to."""
    exe = shutil.which("tshark")
    if not exe:
        unavailable("tshark is not installed (Debian package tshark)")
    cmd = [exe, "-r", str(path), "-o", "mpeg_sect.verify_crc:TRUE", "-Y", "dvb_data_mpe",
           "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"]
    for f in FIELDS:
        cmd += ["-e", f]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [dict(zip(FIELDS, line.split("|"))) for line in r.stdout.splitlines()]


def capture(tmp_path, datagrams, link=ts.LINK_RAW, name="in"):
    path = tmp_path / f"{name}.pcap"
    ts.write_pcap(path, [(i * 0.01, d) for i, d in enumerate(datagrams)], link)
    return path


def encapsulate(tmp_path, datagrams, *args, name="out"):
    out = tmp_path / f"{name}.ts"
    run_mpe("--pcap", capture(tmp_path, datagrams), "-o", out, *args)
    return out


CASES = {
    # name: (destination, payload size, velk-mpe options, PID, address)
    "group, one packet": ("239.1.2.3", 40, ["--null", "1"], 515, "01:00:5e:01:02:03"),
    "group, several packets": ("239.5.6.7", 1400, [], 0x0607, "01:00:5e:05:06:07"),
    "unicast, several packets": ("192.0.2.1", 900, [], 0x0201, "00:02:c0:00:02:01"),
    "routed, LLC/SNAP": ("10.1.2.3", 300, ["--llc-snap", "--route",
                                           "10.0.0.0/8,pid=4001,mac=02:aa:bb:cc:dd:ee"],
                         4001, "02:aa:bb:cc:dd:ee"),
}


@pytest.mark.parametrize("case", CASES)
def test_tshark_reads_what_velk_mpe_meant(tmp_path, case):
    dst, size, args, pid, mac = CASES[case]
    payloads = [bytes((i + n) % 251 for i in range(size)) for n in range(2)]
    datagrams = [ts.ipv4_udp(SRC, dst, 4000 + n, 5000 + n, p, n + 1)
                 for n, p in enumerate(payloads)]
    out = encapsulate(tmp_path, datagrams, *args)
    got = tshark(out)
    want = [{"mp2t.pid": f"0x{pid:08x}", "mpeg_sect.tid": "0x3e", "dvb_data_mpe.dst_mac": mac,
             "mpeg_sect.crc.status": CRC_GOOD,
             "dvb_data_mpe.llc_snap_flag": "0x01" if "--llc-snap" in args else "0x00",
             "ip.src": SRC, "ip.dst": dst, "udp.srcport": str(4000 + n),
             "udp.dstport": str(5000 + n), "udp.length": str(8 + size), "data.data": p.hex()}
            for n, p in enumerate(payloads)]
    assert got == want
    carrying = [p for p in ts.parse_packets(out.read_bytes()) if p[0] != ts.NULL_PID]
    assert (len(carrying) == 2) == (size < 100)


def test_tshark_sees_a_broken_crc(tmp_path):
    """The check above can fail: one byte changed inside a section makes its CRC_32 bad."""
    out = encapsulate(tmp_path, [ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"x" * 40)], "--null", "1")
    data = bytearray(out.read_bytes())
    data[4 + 1 + 30] ^= 0x01
    out.write_bytes(data)
    assert [s["mpeg_sect.crc.status"] for s in tshark(out)] == [CRC_BAD]


@pytest.mark.parametrize("size", [28, 100, 188, 1000, 4096])
def test_sections_keep_to_the_section_size(tmp_path, size):
    datagram = ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, bytes(range(256)) * 11)
    secs = ts.sections_of(encapsulate(tmp_path, [datagram], "--section-size", size)
                          .read_bytes(), 515)
    per = size - 16
    assert len(secs) == -(-len(datagram) // per)
    assert all(len(s) <= size and ts.crc32_mpeg(s) == 0 for s in secs)
    assert [(s[6], s[7]) for s in secs] == [(i, len(secs) - 1) for i in range(len(secs))]
    assert b"".join(s[12:-4] for s in secs) == datagram


def test_a_datagram_beyond_256_sections_is_left_out(tmp_path):
    big, small = (ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"b" * 300),
                  ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"s"))
    out = tmp_path / "o.ts"
    r = run_mpe("--pcap", capture(tmp_path, [big, small]), "--section-size", "17", "-o", out)
    assert b"more than 256 sections" in r.stderr
    secs = ts.sections_of(out.read_bytes(), 515)
    assert b"".join(s[12:-4] for s in secs) == small


def test_pack_starts_sections_inside_packets(tmp_path):
    datagrams = [ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, bytes([n]) * (20 + 37 * n))
                 for n in range(8)]
    loose = encapsulate(tmp_path, datagrams, name="loose").read_bytes()
    packed = encapsulate(tmp_path, datagrams, "--pack", name="packed").read_bytes()
    for data in (loose, packed):
        assert [s[12:-4] for s in ts.sections_of(data, 515)] == datagrams
    assert len(packed) < len(loose)
    pointers = [p[4][0] for p in ts.parse_packets(packed) if p[1]]
    assert any(pointers)  # a section begins where the last one ended
    assert [p[2] for p in ts.parse_packets(packed)] == [i % 16 for i in range(len(packed) // 188)]


def test_rate_puts_each_datagram_at_its_time(tmp_path):
    # 150400 bit/s is 100 packets a second.
    records = [(t, ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"t")) for t in (0.0, 0.5, 1.25)]
    pcap = tmp_path / "in.pcap"
    ts.write_pcap(pcap, [(1000 + t, d) for t, d in records])
    out = tmp_path / "o.ts"
    run_mpe("--pcap", pcap, "--rate", "150400", "--length", "2", "-o", out)
    pids = [p[0] for p in ts.parse_packets(out.read_bytes())]
    assert len(pids) == 200
    assert [i for i, p in enumerate(pids) if p != ts.NULL_PID] == [0, 50, 125]


@pytest.mark.parametrize("link", [ts.LINK_ETHERNET, ts.LINK_RAW, ts.LINK_SLL],
                         ids=["ethernet", "raw", "cooked"])
def test_captures_of_each_link_type_give_the_same_stream(tmp_path, link):
    datagrams = [ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"same %d" % n) for n in range(3)]
    reference = encapsulate(tmp_path, datagrams, name="ref").read_bytes()
    out = tmp_path / "o.ts"
    run_mpe("--pcap", capture(tmp_path, datagrams, link, name="l"), "-o", out)
    assert out.read_bytes() == reference


def test_records_without_a_whole_ipv4_datagram_are_left_out(tmp_path):
    good = ts.ipv4_udp(SRC, "239.1.2.3", 1, 2, b"kept")
    path = tmp_path / "in.pcap"
    ts.write_pcap(path, [(0, good), (1, good[:30]), (2, b"\x60" + bytes(47)), (3, good)])
    out = tmp_path / "o.ts"
    r = run_mpe("--pcap", path, "-o", out)
    assert b"2 records without a whole IPv4 datagram" in r.stderr
    assert [s[12:-4] for s in ts.sections_of(out.read_bytes(), 515)] == [good, good]


def _udp_bound(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


@pytest.mark.bench(simcard=False)
def test_udp_in_and_udp_out(bench):
    """Datagrams arriving on a socket go on, inside, to --dest; the stream goes out over UDP."""
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind(("127.0.0.1", 5801))
    proc = bench.run([str(need(mpe_bin())), "--udp", "5800", "--dest", "239.1.2.3:5001",
                      "--count", "3", "-o", "udp:127.0.0.1:5801"])
    try:
        wait_for(lambda: _udp_bound(5800) or not proc.alive(), what="velk-mpe's socket")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for n in range(3):
                s.sendto(b"live %d" % n, ("127.0.0.1", 5800))
        assert proc.wait(10) == 0, proc.stderr
        out.setblocking(False)
        chunks = []
        while True:
            try:
                chunks.append(out.recv(65536))
            except BlockingIOError:
                break
    finally:
        out.close()
    assert chunks and all(len(c) % ts.PACKET == 0 and len(c) <= 7 * ts.PACKET for c in chunks)
    datagrams = [s[12:-4] for s in ts.sections_of(b"".join(chunks), 515)]
    assert [d[28:] for d in datagrams] == [b"live 0", b"live 1", b"live 2"]
    assert datagrams[0] == ts.ipv4_udp("198.51.100.1", "239.1.2.3", 5001, 5001, b"live 0", 1)


@pytest.mark.parametrize("args, message", [
    ([], "exactly one of --pcap and --udp"),
    (["--pcap", "a", "--udp", "5000", "--dest", "239.1.2.3:1"], "exactly one"),
    (["--udp", "5000"], "--udp needs --dest"),
    (["--pcap", "a", "--dest", "239.1.2.3:1"], "go with --udp"),
    (["--pcap", "a", "--length", "2"], "--length needs --rate"),
    (["--pcap", "a", "--section-size", "16"], "--section-size"),
    (["--pcap", "a", "--section-size", "4097"], "--section-size"),
    (["--pcap", "a", "--route", "10.0.0.0/33,pid=1"], "--route"),
    (["--pcap", "a", "--route", "10.0.0.1,pid=8191"], "--route"),
    (["--pcap", "a", "--route", "10.0.0.1,mac=00:11:22:33:44"], "--route"),
    (["--pcap", "a", "--route", "10.0.0.1"], "--route"),
    (["--pcap", "a", "--route", "10.0.0.1,pid=1,colour=red"], "--route"),
    (["--pcap", "a", "--rate", "100"], "--rate"),
    (["--pcap", "a", "-o", "udp:127.0.0.1"], "--output"),
    (["--udp", "99999", "--dest", "239.1.2.3:1"], "--udp"),
    (["--udp", "5000", "--dest", "239.1.2.3"], "--dest"),
    (["--pcap", "a", "--frobnicate"], "unknown option"),
])
def test_bad_command_lines_exit_2_and_write_nothing(tmp_path, args, message):
    out = tmp_path / "o.ts"
    r = run_mpe(*args, *([] if "-o" in args else ["-o", out]), check=False)
    assert r.returncode == 2 and message in r.stderr.decode()
    assert not out.exists()


@pytest.mark.parametrize("content, message", [
    (b"", "too short"),
    (b"\x0a\x0d\x0d\x0a" + bytes(40), "pcapng"),
    (b"\xd4\xc3\xb2\xa1\x02\x00\x04\x00" + bytes(12) + b"\x69\x00\x00\x00", "link type 105"),
])
def test_unreadable_captures_exit_1(tmp_path, content, message):
    (tmp_path / "in.pcap").write_bytes(content)
    r = run_mpe("--pcap", tmp_path / "in.pcap", "-o", tmp_path / "o.ts", check=False)
    assert r.returncode == 1 and message in r.stderr.decode()
