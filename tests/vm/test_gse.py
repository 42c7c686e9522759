# SPDX-License-Identifier: ISC
"""velk on a DVB adapter with encapsulation gse, in the VM: the front end asked for baseband
frames, velk-gse's frames written to the loopback adapter's DVR, and on dvb0 exactly the PDUs
velk's filters pass, for every label type, a PDU in fragments across frames, past a frame whose
CRC-8 fails and a PDU whose CRC-32 does; with stream_id, one input stream of two.

    python3 tests/vm/vm.py -- python3 -m pytest -q tests/vm/test_gse.py
"""

import re

import kdvb
from rig.datapath import Capture, Receiver, host_sysctls
from rig.gse import run_gse
from rig.mpegts import ipv4_udp
from test_dvbapi import (GROUP, LOCAL, LOCAL_MAC, OTHER, SOURCE_MAC, SRC, frames_of, network,
                         pytestmark, sh, slot_counts, syslog, velk, wait_for)

__all__ = ["network", "pytestmark", "syslog", "velk"]  # the fixtures, shared
S2 = "delivery DVB-S2\nmodulation 8PSK\nencapsulation gse\n"
GROUP_MAC = "01:00:5e:01:02:03"
STREAMID_BBFRAMES = 0x80000000


def gse_counts(v):
    m = re.search(r"^gse (.*)$", v.status(), re.M)
    return {k: int(n) for k, n in re.findall(r"(\w+)=(\d+)", m[1])} if m else {}


def datagrams(sent):
    return [ipv4_udp(SRC, dst, 4000, 5000, p, ident=i + 1) for i, (dst, p) in enumerate(sent)]


def test_the_pdus_velk_holds_filters_for_reach_dvb0_with_every_label(velk, tmp_path):
    v = velk(S2 + "filter_0 1\n")
    assert kdvb.loop.record()["stream_id"] == STREAMID_BBFRAMES
    host_sysctls()
    sh("ip", "addr", "add", "10.77.9.1/24", "dev", "dvb0")
    v.ctl("join", GROUP)
    wait_for(lambda: len(v.filters()) == 2, what="the group's filter")
    big = bytes(range(256)) * 6  # over three 600-byte data fields
    sent = [(GROUP, b"group one"), (OTHER, b"other group"), (LOCAL, big),
            ("10.77.0.2", b"another host"), (GROUP, b"group two")]
    # The host's and the group's, for each label type (the 3-byte and the broadcast ones
    # pass by the destination address).
    want = [(GROUP_MAC, b"group one"), (LOCAL_MAC, big), (GROUP_MAC, b"group two")]
    ts = b"".join(run_gse(tmp_path, datagrams(sent), "--data-field", 600, "--label", label,
                          name=label)[0].read_bytes()
                  for label in ("6", "3", "broadcast", "reuse"))
    cap = Capture("dvb0")
    rx = Receiver(5000, groups=[GROUP, OTHER])
    try:
        kdvb.write_dvr(ts)
        got = frames_of(cap)
        assert [(d, p) for d, _, p in got] == want * 4
        assert {s for _, s, _ in got} == {SOURCE_MAC}
        assert sorted(rx.datagrams(settle=0.5)) == sorted([p for _, p in want] * 4)
        wait_for(lambda: gse_counts(v).get("pdus") == 12, what="the gse line's PDUs")
        c = gse_counts(v)
        assert (c["crc8"], c["lost"], c["pdu_filtered"], c["pdu_crc32"]) == (0, 0, 8, 0)
        # Each PDU counted to the filter that passed it: the group's its two, the host's
        # filter_0 the big one, four times each; their IP bytes add up to the gse line's.
        slots = {re.search(r" mac=(\S+)", line)[1]: slot_counts(line) for line in v.filters()}
        assert sum(b for _, b in slots.values()) == c["bytes"]
        assert slots == {GROUP_MAC: (8, 8 * (28 + 9)), LOCAL_MAC: (4, 4 * (28 + len(big)))}

        # A frame whose header's CRC-8 fails, then a PDU whose CRC-32 does: each dropped and
        # counted, what comes after them passes.
        ts = run_gse(tmp_path, datagrams(sent), "--data-field", 600, "--bad-crc8", 0,
                     name="crc8")[0].read_bytes()
        ts += run_gse(tmp_path, datagrams(sent), "--data-field", 600, "--bad-crc32", 0,
                      name="crc32")[0].read_bytes()
        kdvb.write_dvr(ts)
        # The first frame held group one and the big one's start: its end is lost too.
        assert [(d, p) for d, _, p in frames_of(cap)] == [want[2], want[0], want[2]]
        wait_for(lambda: gse_counts(v).get("pdus") == 15, what="three PDUs more")
        c = gse_counts(v)
        assert (c["crc8"], c["pdu_crc32"], c["pdu_lost"]) == (1, 1, 1)
    finally:
        cap.close()
        rx.close()


def test_stream_id_takes_one_input_stream_of_two(velk, tmp_path):
    # A module parameter made the frames: no stream ID to the front end, velk selects.
    v = velk(S2 + "bbframe_mode driver\nstream_id 2\nbbframe_pid 300\n")
    assert kdvb.loop.record()["stream_id"] not in (STREAMID_BBFRAMES, 2)
    host_sysctls()
    v.ctl("join", GROUP)
    wait_for(lambda: len(v.filters()) == 1, what="the group's filter")
    ts = b"".join(run_gse(tmp_path, datagrams([(GROUP, b"stream %d" % isi)]), "--isi", isi,
                          "--pid", 300, name=f"isi{isi}")[0].read_bytes() for isi in (1, 2, 3))
    cap = Capture("dvb0")
    try:
        kdvb.write_dvr(ts)
        assert [p for _, _, p in frames_of(cap)] == [b"stream 2"]
        wait_for(lambda: gse_counts(v).get("other_isi") == 2, what="the other streams counted")
        assert " isi=2:1" in v.status()
    finally:
        cap.close()
