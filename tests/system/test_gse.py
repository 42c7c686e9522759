# SPDX-License-Identifier: ISC
"""velk-gse, the generic stream's encoder: its baseband frames dissected by tshark, a decoder
written by other people, to the IP packets that went in, with their labels and checksums;
its transport stream read back by the tests' own reader to the same frames."""

from rig import mpegts as ts
from rig.gse import frames_of, run_gse, tshark, udp_frames

SRC = "198.51.100.7"
OUTER = "198.51.100.2"  # the UDP capture's own datagrams, which carry the frames
FIELDS = ["ip.dst", "udp.dstport", "data.data", "dvb-s2_bb.crc.status", "dvb-s2_bb.matype2",
          "dvb-s2_gse.hdr.labeltype", "dvb-s2_gse.label_ether", "dvb-s2_gse.label",
          "dvb-s2_gse.crc.status"]
# Two groups and a unicast too long for one 600-byte data field, then the first group again.
TRAFFIC = [("239.1.2.3", 100, "01:00:5e:01:02:03"), ("10.77.0.1", 1400, "00:02:0a:4d:00:01"),
           ("239.1.2.4", 50, "01:00:5e:01:02:04"), ("239.1.2.4", 60, "01:00:5e:01:02:04")]


def datagrams():
    return [ts.ipv4_udp(SRC, dst, 4000, 6000 + n, bytes((n + i) % 251 for i in range(size)), n + 1)
            for n, (dst, size, _) in enumerate(TRAFFIC)]


def joined(frames, field, drop=()):
    return [v for f in frames for v in f[field] if v not in drop]


MACS = [m for _, _, m in TRAFFIC]
# tshark gives the unicast's label twice: at its first fragment, and as it reassembles it.
SEEN = MACS[:2] + MACS[1:]
LABELS = {
    # --label: (label types of the PDUs' first packets, 6-byte labels, 3-byte labels)
    "6": (["0x0000"] * 4, SEEN, []),
    "3": (["0x0001"] * 4, [], ["0x" + m.replace(":", "")[6:] for m in SEEN]),
    "broadcast": (["0x0002"] * 4, [], []),
    # the last PDU shares the frame and the address of the one before it
    "reuse": (["0x0000"] * 3 + ["0x0003"], SEEN[:-1], []),
}


def test_tshark_reads_the_pdus_velk_gse_meant_with_every_label(tmp_path):
    sent = datagrams()
    for label, (types, six, three) in LABELS.items():
        stream, udp = run_gse(tmp_path, sent, "--data-field", 600, "--isi", 7, "--label", label,
                              name=label)
        got = tshark(udp, FIELDS)
        assert len(got) == 3, label  # the unicast goes on over two frames
        assert joined(got, "ip.dst", {OUTER}) == [d for d, _, _ in TRAFFIC], label
        assert joined(got, "udp.dstport", {"30000"}) == [str(6000 + n) for n in range(4)]
        assert joined(got, "data.data") == [d[28:].hex() for d in sent], label
        assert joined(got, "dvb-s2_bb.crc.status") == ["1"] * 3
        assert joined(got, "dvb-s2_bb.matype2") == ["0x07"] * 3
        # The unicast's middle and last fragments carry no label: their type is 3, as a
        # re-use's.
        lts = joined(got, "dvb-s2_gse.hdr.labeltype")
        assert lts == types[:2] + ["0x0003"] * 2 + types[2:], label
        assert joined(got, "dvb-s2_gse.label_ether") == six, label
        assert joined(got, "dvb-s2_gse.label") == three, label
        assert joined(got, "dvb-s2_gse.crc.status") == ["1"]
        # The stream carries exactly the frames tshark read.
        assert frames_of(stream.read_bytes()) == udp_frames(udp)


def test_tshark_sees_the_broken_checksums(tmp_path):
    _, udp = run_gse(tmp_path, datagrams(), "--data-field", 600, "--bad-crc8", 2)
    got = tshark(udp, FIELDS)
    # tshark takes a datagram for a frame by its header's CRC-8: the broken one is none.
    assert [f["dvb-s2_bb.crc.status"] for f in got] == [["1"], ["1"], []]
    assert got[2]["ip.dst"] == [OUTER]
    _, udp = run_gse(tmp_path, datagrams(), "--data-field", 600, "--bad-crc32", 0, name="crc32")
    assert joined(tshark(udp, FIELDS), "dvb-s2_gse.crc.status") == ["0"]
