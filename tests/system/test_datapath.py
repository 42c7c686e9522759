# SPDX-License-Identifier: ISC
"""The receive path: a transport stream played into the simulated card, its section filters,
and the Ethernet frames that come out of dvb0; then velk's filters end to end, with UDP
sockets on dvb0 as the receivers.

Streams for the card's own cases are built by datapath/mpegts.py, byte by byte; those for
velk's are made by velk-mpe, as the demo makes its traffic."""

import errno
import os
import socket
import subprocess
import time

import pytest

from rig import mpegts as ts
from rig import (Capture, Filters, Receiver, host_sysctls, ip, mpe_bin, need, parse_state, play,
                 run_mpe, simcard_bin, velkctl, wait_filters, wait_for, words_for)

PID = 0x123
MAC = "02:11:22:33:44:55"
SRC = "198.51.100.7"


def dgram(text, dst="10.0.0.1", dport=5000, size=None):
    payload = text.encode() if size is None else (text.encode() * size)[:size]
    return ts.ipv4_udp(SRC, dst, 4000, dport, payload)


def frame_of(frame):
    """(destination, EtherType, payload) of an Ethernet frame."""
    return ts.mac_text(frame[:6]), int.from_bytes(frame[12:14], "big"), frame[14:]


@pytest.fixture
def rx(bench, card):
    """dvb0 up, a capture on it and an open file of the card for filters."""
    host_sysctls()
    ip("link", "set", "dvb0", "up")
    cap = Capture()
    filters = Filters()
    yield cap, filters
    filters.close()
    cap.close()


# --- sections into frames ------------------------------------------------------------------

def _header_split():
    # A first section of 181 bytes leaves two bytes of the packet: the next section's header
    # starts there and ends in the following packet.
    first = ts.mpe_section(MAC, dgram("a", size=181 - 16 - 28))
    assert len(first) == 181
    return [first, ts.mpe_section(MAC, dgram("second"))], True


LAYOUTS = {
    "one packet": lambda: ([ts.mpe_section(MAC, dgram("short"))], False),
    "spanning packets": lambda: ([ts.mpe_section(MAC, dgram("long", size=1400))], False),
    "several in a packet": lambda: ([ts.mpe_section(MAC, dgram(f"n{i}")) for i in range(4)], True),
    "mixed sizes packed": lambda: ([ts.mpe_section(MAC, dgram(t, size=n))
                                    for t, n in (("x", 10), ("y", 700), ("z", 30), ("w", 183))],
                                   True),
    "header across packets": _header_split,
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_sections_in_any_layout_become_frames(bench, card, rx, tmp_path, layout):
    cap, filters = rx
    sections, pack = LAYOUTS[layout]()
    packets = ts.packetize(PID, sections, pack=pack)
    # Null packets and another PID in between change nothing.
    noise = ts.packetize(PID + 1, [ts.mpe_section(MAC, dgram("other pid"))])
    stream = []
    for i, p in enumerate(packets):
        stream += [p, ts.null_packet()] + (noise if i == 0 else [])
    filters.start(PID, words_for(MAC))
    st = play(card, tmp_path / "s.ts", stream)

    want = [(MAC, 0x0800, s[12:-4]) for s in sections]
    assert [frame_of(f) for f in cap.frames()] == want
    d = st.demux
    assert (d["packets"], d["sections"], d["frames"]) == (len(stream), len(sections),
                                                           len(sections))
    assert d["cc_errors"] == d["malformed"] == d["crc_errors"] == 0
    assert st.ts["kind"] == "file" and int(st.ts["bytes"]) == len(stream) * ts.PACKET


def test_adaptation_fields_duplicates_and_stuffing(bench, card, rx, tmp_path):
    cap, filters = rx
    one = ts.mpe_section(MAC, dgram("after an adaptation field"))
    long = ts.mpe_section(MAC, dgram("long", size=500))
    two, three = ts.packetize(PID, [long], cc=1)[:2], ts.packetize(PID, [long], cc=1)[2:]
    stream = [ts.packet(PID, b"\x00" + one, pusi=True, cc=0, af=b"\x00" + b"\xff" * 8),
              *two, two[-1],  # the one repeat a multiplexer may send
              ts.packet(PID, cc=2, af=b"\x00" * 10, afc=2),  # no payload: the counter stays
              *three]
    filters.start(PID, words_for(MAC))
    st = play(card, tmp_path / "s.ts", stream)
    assert [frame_of(f)[2] for f in cap.frames()] == [one[12:-4], long[12:-4]]
    assert st.demux["cc_errors"] == 0


def _lost_packet():
    long = ts.packetize(PID, [ts.mpe_section(MAC, dgram("lost", size=500))])
    return long[:1] + long[2:], "cc_errors"


def _cut_short():
    # The next packet starts a section while the one under way still misses bytes.
    head = ts.packetize(PID, [ts.mpe_section(MAC, dgram("cut", size=500))])[:2]
    return head, "malformed"


def _one(section, pid=PID):
    return ts.packetize(pid, [section])


FAULTS = {
    "packet lost": _lost_packet,
    "section cut short": _cut_short,
    "bad crc": lambda: (_one(ts.mpe_section(MAC, dgram("bad"), crc=0x12345678)), "crc_errors"),
    "payload scrambled": lambda: (_one(ts.mpe_section(MAC, dgram("s"), payload_scrambling=2)),
                                  "scrambled"),
    "address scrambled": lambda: (_one(ts.mpe_section(MAC, dgram("s"), address_scrambling=1)),
                                  "scrambled"),
    "packet scrambled": lambda: ([ts.packet(PID, b"\x00" + ts.mpe_section(MAC, dgram("t")),
                                            pusi=True, tsc=2)], "scrambled"),
    "transport error": lambda: ([ts.packet(PID, b"\x00" + ts.mpe_section(MAC, dgram("e")),
                                           pusi=True, tei=True)], "tei"),
    "datagram longer than its section": lambda: (
        _one(ts.mpe_section(MAC, dgram("short", size=100)[:80])), "malformed"),
    "not an IP datagram": lambda: (_one(ts.mpe_section(MAC, b"\x00" * 40)), "malformed"),
    "no CRC_32": lambda: (_one(ts.mpe_section(MAC, dgram("c"), syntax=0)), "malformed"),
    "broken LLC/SNAP": lambda: (_one(ts.mpe_section(MAC, dgram("l"), llc=0x0800,
                                                    snap=bytes.fromhex("aaab03000000"))),
                                "malformed"),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_faults_drop_the_section_and_are_counted(bench, card, rx, tmp_path, fault):
    """Each fault is followed by a good section, which must get through."""
    cap, filters = rx
    bad, counter = FAULTS[fault]()
    good = ts.mpe_section(MAC, dgram("good"))
    cc = (bad[-1][3] & 0xF) + 1
    stream = bad + ts.packetize(PID, [good], cc=cc % 16)
    filters.start(PID, words_for(MAC))
    before = card.state().demux
    st = play(card, tmp_path / "s.ts", stream)
    assert [frame_of(f)[2] for f in cap.frames()] == [good[12:-4]]
    d = st.demux
    changed = {k for k in d if d[k] != before[k]} - {"packets", "sections", "frames",
                                                     "frame_bytes"}
    assert changed == {counter}
    assert d[counter] == before[counter] + 1


def test_lost_sync_is_found_again(bench, card, rx, tmp_path):
    cap, filters = rx
    a, b = ts.mpe_section(MAC, dgram("before")), ts.mpe_section(MAC, dgram("after"))
    junk = bytes([0x47, 0x00] * 60)  # sync bytes where no packet starts
    data = b"".join(ts.packetize(PID, [a])) + junk + b"".join(ts.packetize(PID, [b], cc=1))
    filters.start(PID, words_for(MAC))
    st = play(card, tmp_path / "s.ts", data)
    assert [frame_of(f)[2] for f in cap.frames()] == [a[12:-4], b[12:-4]]
    assert st.demux["sync_errors"] == 1 and st.demux["packets"] == 2


# --- the filters -----------------------------------------------------------------------------

def _variant(mac=MAC, **kw):
    return mac, kw


# Each case: the words of one filter, and which sections of the stream below pass it.
STREAM = {
    "exact": _variant(),
    **{f"byte {i} off": _variant(MAC[:3 * i] + "ee" + MAC[3 * i + 2:]) for i in range(6)},
    "group": _variant("01:00:5e:01:02:03"),
    "llc": _variant(llc=0x0800),
    "other table": _variant(table=0x3F),
}
ALL = set(STREAM)
DATAGRAM_SECTIONS = ALL - {"other table"}

FILTER_CASES = [
    ("the address in full", words_for(MAC), {"exact", "llc"}),
    ("no words at all", [0] * 16, ALL),
    ("table only", words_for(None), DATAGRAM_SECTIONS),
    ("another table", words_for(None, table=0x3F), {"other table"}),
    ("the group bit of the first byte", words_for(None, extra={9: 0x0101}),
     {"group"}),
    ("value bits outside the mask", words_for(None, extra={9: 0xFF01}), {"group"}),
    ("LLC_SNAP_flag", words_for(None, extra={3: 0x0202}), {"llc"}),
    ("the last address byte only", words_for(None, extra={1: 0x55FF}),
     DATAGRAM_SECTIONS - {"byte 5 off", "group"}),
    ("the fourth address byte only", words_for(None, extra={6: 0x33FF}),
     DATAGRAM_SECTIONS - {"byte 3 off", "group"}),
    ("high nibble of the second byte", words_for(None, extra={8: 0x10F0}),
     DATAGRAM_SECTIONS - {"byte 1 off", "group"}),
]


@pytest.mark.parametrize("words, passes", [c[1:] for c in FILTER_CASES],
                         ids=[c[0] for c in FILTER_CASES])
def test_every_word_compares_its_section_byte(bench, card, rx, tmp_path, words, passes):
    cap, filters = rx
    sections = {name: ts.mpe_section(mac, dgram(name), **kw) for name, (mac, kw) in STREAM.items()}
    filters.start(PID, words)
    st = play(card, tmp_path / "s.ts", ts.packetize(PID, list(sections.values())))
    got = {f[14:] for f in cap.frames()}
    assert {n for n in sections if dgram(n) in got} == passes - {"other table"}
    d = st.demux
    assert d["filtered"] == len(STREAM) - len(passes)
    assert d["other"] == (1 if "other table" in passes else 0)


def test_filters_on_one_pid_deliver_a_section_once_and_follow_stops(bench, card, rx, tmp_path):
    cap, filters = rx
    sec = ts.mpe_section(MAC, dgram("once"))
    h1 = filters.start(PID, words_for(MAC))
    h2 = filters.start(PID, words_for(None))
    filters.start(PID + 1, words_for(MAC))
    play(card, tmp_path / "a.ts", ts.packetize(PID, [sec]))
    assert len(cap.frames()) == 1
    filters.stop(h1)
    filters.stop(h2)
    st = play(card, tmp_path / "a.ts")
    assert cap.frames() == [] and st.demux["frames"] == 1


def test_llc_snap_carries_its_ethertype(bench, card, rx, tmp_path):
    cap, filters = rx
    other = b"not IP at all, and kept whole" + b"\x00" * 7
    secs = [ts.mpe_section(MAC, dgram("ip"), llc=0x0800),
            ts.mpe_section(MAC, other, llc=0x88B5)]
    filters.start(PID, words_for(MAC))
    play(card, tmp_path / "s.ts", ts.packetize(PID, secs, pack=True))
    assert [frame_of(f) for f in cap.frames()] == [(MAC, 0x0800, dgram("ip")),
                                                    (MAC, 0x88B5, other)]


def test_a_datagram_split_over_sections_is_put_together(bench, card, rx, tmp_path):
    cap, filters = rx
    big = dgram("split over four sections ", size=3000)
    parts = [big[i:i + 800] for i in range(0, len(big), 800)]
    secs = [ts.mpe_section(MAC, p, number=i, last=len(parts) - 1) for i, p in enumerate(parts)]
    stuffed = ts.mpe_section(MAC, dgram("stuffed"), stuffing=b"\xff" * 20)
    filters.start(PID, words_for(MAC))
    stream = ts.packetize(PID, secs + [stuffed] + secs[:1] + secs[2:], pack=True)
    st = play(card, tmp_path / "s.ts", stream)
    # The stuffing after a datagram is not part of it; the one with a fragment missing is lost.
    assert [frame_of(f)[2] for f in cap.frames()] == [big, dgram("stuffed")]
    assert st.demux["malformed"] == 1


# --- where the stream comes from ---------------------------------------------------------

def _stream_of(texts, pid=PID, cc=0):
    return b"".join(ts.packetize(pid, [ts.mpe_section(MAC, dgram(t)) for t in texts],
                                 pack=True, cc=cc))


def test_fifo_writers_come_and_go(bench, card, rx, tmp_path):
    cap, filters = rx
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    filters.start(PID, words_for(MAC))
    card.control(f"ts {fifo}")
    for i in range(2):
        with open(fifo, "wb") as w:
            w.write(_stream_of([f"writer {i}"], cc=i))  # one stream, continued
        assert [frame_of(f)[2] for f in cap.frames(settle=1.0)] == [dgram(f"writer {i}")]
    st = card.state()
    assert (st.ts["kind"], st.ts["state"]) == ("stream", "playing")


def test_udp_on_loopback(bench, card, rx):
    cap, filters = rx
    filters.start(PID, words_for(MAC))
    for again in range(2):  # the second time on the port it already holds
        card.control("ts udp:5700")
        data = _stream_of([f"datagram {i}" for i in range(20)])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            for off in range(0, len(data), 7 * ts.PACKET):
                s.sendto(data[off:off + 7 * ts.PACKET], ("127.0.0.1", 5700))
        got = [frame_of(f)[2] for f in cap.frames(settle=1.0)]
        assert got == [dgram(f"datagram {i}") for i in range(20)], again
    assert card.state().ts["kind"] == "udp"


def test_standard_input_as_the_stream(bench, tmp_path):
    """The card started by hand with --ts - and velk-mpe on the other end of the pipe."""
    records = [(i * 0.01, dgram(f"piped {i}", dst="239.1.2.3")) for i in range(50)]
    ts.write_pcap(tmp_path / "in.pcap", records)
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    mpe = subprocess.Popen([str(need(mpe_bin())), "--pcap", str(tmp_path / "in.pcap")],
                           stdout=subprocess.PIPE)
    card = bench.run([simcard_bin(), "--no-tap", "--ts", "-", mnt], stdin=mpe.stdout)
    mpe.stdout.close()
    try:
        assert mpe.wait(10) == 0

        def done():
            try:
                return "state=eof" in (mnt / "state").read_text()
            except OSError:
                return False
        wait_for(done, 10, what="the card at the end of its standard input")
        st = parse_state((mnt / "state").read_text())
        assert (st.ts["source"], st.ts["kind"]) == ("-", "stream")
        assert st.demux["packets"] == int(st.ts["bytes"]) // ts.PACKET == 50
    finally:
        card.stop()
    assert card.returncode == 0


def test_the_demux_benchmark_runs_the_same_filters(tmp_path):
    """velk-demux's figures are only worth something if its filters are the card's."""
    demux = need(simcard_bin().parents[1] / "bench" / "velk-demux")
    records = [(0, dgram(f"b{i}", dst=g)) for i, g in enumerate(["239.1.2.3", "239.1.34.3"] * 5)]
    ts.write_pcap(tmp_path / "in.pcap", records)
    mpe = subprocess.Popen([str(need(mpe_bin())), "--pcap", str(tmp_path / "in.pcap")],
                           stdout=subprocess.PIPE)
    r = subprocess.run([str(demux), "--filter", "515,01:00:5e:01:02:03", "--seconds", "0.05",
                        "-"], stdin=mpe.stdout, capture_output=True, text=True, timeout=30)
    mpe.stdout.close()
    assert mpe.wait(10) == 0 and r.returncode == 0, r.stderr
    figures = dict(w.split("=") for w in r.stdout.split()[1:])
    passes = int(figures["passes"])
    assert passes >= 1 and float(figures["mbit_per_s"]) > 0
    assert (int(figures["frames"]), int(figures["filtered"])) == (5 * passes, 5 * passes)
    assert int(figures["cc_errors"]) == int(figures["malformed"]) == 0


@pytest.mark.bench(simcard=False)
def test_paced_and_looping_from_the_command_line(bench, tmp_path):
    # Ten packets, one section among them, at 100 packets a second: ten loops a second.
    path = tmp_path / "loop.ts"
    stream = ts.packetize(PID, [ts.mpe_section(MAC, dgram("loop"))]) + [ts.null_packet()] * 9
    path.write_bytes(b"".join(stream))
    card = bench.start_simcard("--ts", path, "--ts-rate", "150400", "--ts-loop")
    host_sysctls()
    ip("link", "set", "dvb0", "up")
    filters = Filters()
    try:
        filters.start(PID, words_for(MAC))
        t0 = time.monotonic()
        first = card.state()
        st = card.wait_state(lambda s: int(s.ts["loops"]) >= int(first.ts["loops"]) + 5)
        elapsed = time.monotonic() - t0
    finally:
        filters.close()
    assert (st.ts["rate"], st.ts["loop"], st.ts["state"]) == ("150400", "1", "playing")
    # Paced: five loops of a tenth of a second each cannot take less than about half a second.
    assert elapsed >= 0.4
    assert st.demux["frames"] >= 4 and st.demux["cc_errors"] == 0


def test_the_card_answers_while_a_stream_plays_flat_out(bench, card, rx, tmp_path):
    cap, filters = rx
    # Sections the filter drops: the card works through them without writing frames.
    filters.start(PID, words_for("02:00:00:00:00:99"))
    data = _stream_of(["x" * 100] * 200, pid=PID) * 5
    (tmp_path / "big.ts").write_bytes(data)
    play(card, tmp_path / "big.ts", rate=0, loop=True, wait=False)
    counts = []
    for _ in range(20):
        filters.stop(filters.start(PID + 1, words_for(None)))
        counts.append(card.state().demux["packets"])
    assert counts == sorted(counts) and counts[-1] > counts[0]
    card.control("ts off")
    st = card.state()
    assert st.ts["state"] == "off"
    assert card.state().demux["packets"] == st.demux["packets"]


@pytest.mark.parametrize("command, err", [
    ("ts /no/such/file", errno.ENOENT),
    ("ts udp:0", errno.EINVAL),
    ("ts udp:70000", errno.EINVAL),
    ("ts udp:5701 0 loop", errno.EINVAL),  # only a file can start again
    ("ts {file} fast", errno.EINVAL),
    ("ts {file} 10 again", errno.EINVAL),
    ("ts off now", errno.EINVAL),
    ("ts {file}\nts {file}", errno.EINVAL),
    ("ts {file}\nbogus", errno.EINVAL),
])
def test_bad_stream_commands_change_nothing(bench, card, tmp_path, command, err):
    f = tmp_path / "f.ts"
    f.write_bytes(_stream_of(["x"]))
    with pytest.raises(OSError) as e:
        card.control(command.format(file=f))
    assert e.value.errno == err
    assert card.state().ts["state"] == "off"


# --- velk's filters, end to end ----------------------------------------------------------

def mpe_stream(tmp_path, name, records, *args):
    """records: (destination, port, text); velk-mpe makes the stream from their capture."""
    pcap, out = tmp_path / f"{name}.pcap", tmp_path / f"{name}.ts"
    ts.write_pcap(pcap, [(i * 0.001, ts.ipv4_udp(SRC, dst, 4000, port, text.encode(), i + 1))
                         for i, (dst, port, text) in enumerate(records)])
    run_mpe("--pcap", pcap, "-o", out, *args)
    return out


def start_velk(bench, card, conf, filters):
    """velk in trace mode; back once it has started the configured filters and listens."""
    bench.write_etc("velk.conf", conf)
    mark = bench.syslog.mark()
    proc = bench.start_velk("-c", "/etc/velk.conf")
    bench.syslog.wait_for("starting", since=mark)
    wait_filters(card, filters)

    def bound():
        if not proc.alive():
            pytest.fail(f"velk exited {proc.returncode}: {proc.stderr}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", 1060))
            except OSError:
                return True
        return False
    wait_for(bound, what="velk's control socket")
    return proc


def dvb0_up():
    host_sysctls()
    ip("link", "set", "dvb0", "up")


def test_a_group_flows_from_the_first_join_to_the_last_leave(bench, card, tmp_path):
    dvb0_up()
    # 239.1.34.3 shares the PID of 239.1.2.3 (515) but not its hardware address.
    stream = mpe_stream(tmp_path, "groups", [("239.1.2.3", 5001, "wanted 1"),
                                             ("239.1.34.3", 5001, "same pid, other group"),
                                             ("239.1.2.3", 5001, "wanted 2")])
    assert {p[0] for p in ts.parse_packets(stream.read_bytes())} == {515}
    start_velk(bench, card, "", 0)
    rx = Receiver(5001, groups=("239.1.2.3", "239.1.34.3"))

    def received():
        play(card, stream)
        return sorted(rx.datagrams())

    try:
        assert received() == []
        velkctl("join", "239.1.2.3")
        velkctl("join", "239.1.2.3")
        f = wait_filters(card, 1).filters[0]
        assert (f.pid, f.mac) == (515, "01:00:5e:01:02:03")
        filtered = card.state().demux["filtered"]
        assert received() == [b"wanted 1", b"wanted 2"]
        assert card.state().demux["filtered"] == filtered + 1  # the other group, on the card

        velkctl("leave", "239.1.2.3")
        velkctl("join", "239.9.9.9")  # a request velk must have acted on after the leave
        assert sorted(f.pid for f in wait_filters(card, 2).filters) == [515, 0x0909]
        assert received() == [b"wanted 1", b"wanted 2"]

        velkctl("leave", "239.1.2.3")
        velkctl("leave", "239.9.9.9")
        wait_filters(card, 0)
        assert received() == []
    finally:
        rx.close()


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_the_hosts_own_datagrams_come_in_through_filter_0(bench, card, tmp_path):
    host_sysctls()
    stream = mpe_stream(tmp_path, "host", [("192.0.2.1", 6000, "for this host"),
                                           ("192.0.2.9", 6000, "for a neighbour")],
                        "--route", "192.0.2.0/24,pid=300")
    start_velk(bench, card, "filter_0 300\n", 1)
    sysfs = "/sys/class/net/dvb0"
    assert open(f"{sysfs}/address").read().strip() == "00:02:c0:00:02:01"
    assert int(open(f"{sysfs}/flags").read(), 16) & 1  # up
    rx = Receiver(6000, bind="192.0.2.1")
    try:
        st = play(card, stream)
        assert rx.datagrams() == [b"for this host"]
        assert (st.demux["frames"], st.demux["filtered"]) == (1, 1)
    finally:
        rx.close()


ADDR = "02:11:22:33:44:55"
OFF = {i: ADDR[:3 * i] + "ee" + ADDR[3 * i + 2:] for i in range(6)}
# Address bytes each mask bit compares; the fourth goes with the second and the third.
MASK_BYTES = {1: {0}, 2: {1, 3}, 4: {2, 3}, 8: {4}, 16: {5}}


def _compared(mask):
    if mask is None:
        return set(range(6))
    return set().union(*(b for bit, b in MASK_BYTES.items() if int(mask) & bit))


def _address_stream(tmp_path, pid):
    """The address itself and each one-byte-off variant, each to a destination of its own."""
    macs = {"exact": ADDR, **{f"off {i}": m for i, m in OFF.items()}}
    records, routes = [], []
    for n, (name, mac) in enumerate(macs.items()):
        dst = f"10.0.0.{n + 1}"
        records.append((dst, 7000, name))
        routes += ["--route", f"{dst},pid={pid},mac={mac}"]
    return mpe_stream(tmp_path, "addresses", records, *routes)


def _delivered(cap):
    return {f[42:].decode() for f in cap.frames()}  # past Ethernet, IPv4 and UDP headers


@pytest.mark.parametrize("mask", [None, "31", "0", "1", "2", "4", "8", "16", "6", "24"])
def test_a_configured_mask_passes_exactly_what_it_allows(bench, card, tmp_path, mask):
    dvb0_up()
    stream = _address_stream(tmp_path, 400)
    line = f"filter_1 400 {ADDR}" + (f" {mask}" if mask is not None else "")
    start_velk(bench, card, line + "\n", 1)
    cap = Capture()
    try:
        play(card, stream)
        expected = {"exact"} | {f"off {i}" for i in range(6) if i not in _compared(mask)}
        assert _delivered(cap) == expected
    finally:
        cap.close()


def test_a_configured_filter_without_an_address_passes_its_whole_pid(bench, card, tmp_path):
    dvb0_up()
    stream = _address_stream(tmp_path, 400)
    start_velk(bench, card, "filter_1 400\n", 1)
    cap = Capture()
    try:
        play(card, stream)
        assert _delivered(cap) == {"exact", *(f"off {i}" for i in range(6))}
    finally:
        cap.close()


def test_a_request_for_a_pid_and_address_passes_exactly_that(bench, card, tmp_path):
    dvb0_up()
    stream = _address_stream(tmp_path, 700)
    other_pid = mpe_stream(tmp_path, "other", [("10.0.0.1", 7000, "other pid")],
                           "--route", f"10.0.0.1,pid=701,mac={ADDR}")
    start_velk(bench, card, "", 0)
    cap = Capture()
    try:
        velkctl("filter", "--key", "10.9.8.7", "--pid", "700", "--mac", ADDR)
        f = wait_filters(card, 1).filters[0]
        assert (f.pid, f.mac) == (700, ADDR)
        play(card, stream)
        play(card, other_pid)
        assert _delivered(cap) == {"exact"}
        velkctl("leave", "10.9.8.7")
        wait_filters(card, 0)
        play(card, stream)
        assert _delivered(cap) == set()
    finally:
        cap.close()


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_the_demo_traffic_reaches_its_receivers(bench, card):
    from rig import traffic

    bench.write_etc("velk.conf", "filter_0 4001\n")
    text = traffic.start(bench)
    assert "receiver.py 239.1.2.3" in text and "receiver.py 192.0.2.1" in text
    start_velk(bench, card, "filter_0 4001\n", 1)
    script = str(traffic.RECEIVER)
    host = bench.run(["/usr/bin/python3", script, "192.0.2.1"], name="receiver")
    group = bench.run(["/usr/bin/python3", script, "239.1.2.3"], name="receiver")
    group.read_until(b"listening")
    assert b"192.0.2.1 #" in host.read_until(b"for this host\n", timeout=5)
    velkctl("join", "239.1.2.3")
    line = group.read_until(b"greetings from the transponder\n", timeout=5)
    assert b"198.51.100.7:4000 -> 239.1.2.3: 239.1.2.3 #" in line
    assert card.state().ts["loop"] == "1"
