# SPDX-License-Identifier: ISC
"""The loopback adapter itself, through the kernel's DVB core: what its front end records and
reports, and the software demux fed from dvr0 (the fixture the daemon's tests stand on)."""

import errno
import fcntl
import os
import socket

import pytest

import kdvb
from kdvb import (DTV_DELIVERY_SYSTEM, DTV_FREQUENCY, DTV_INNER_FEC, DTV_MODULATION,
                  DTV_ROLLOFF, DTV_STAT_CNR, DTV_STAT_ERROR_BLOCK_COUNT,
                  DTV_STAT_POST_ERROR_BIT_COUNT, DTV_STAT_POST_TOTAL_BIT_COUNT,
                  DTV_STAT_SIGNAL_STRENGTH, DTV_STAT_TOTAL_BLOCK_COUNT, DTV_SYMBOL_RATE,
                  FE_SCALE_COUNTER, FE_SCALE_DECIBEL, FE_SCALE_RELATIVE)
from rig import mpegts as ts
from rig import ip, run_mpe

TUNINGS = [
    pytest.param(dict(delsys=kdvb.SYS_DVBS, frequency=1_106_000, symbol_rate=27_500_000,
                      modulation=kdvb.QPSK, fec=kdvb.FEC_3_4, rolloff=kdvb.ROLLOFF_35),
                 id="dvbs"),
    pytest.param(dict(delsys=kdvb.SYS_DVBS2, frequency=2_149_000, symbol_rate=45_000_000,
                      modulation=kdvb.PSK_8, fec=kdvb.FEC_9_10, rolloff=kdvb.ROLLOFF_20),
                 id="dvbs2-top"),
    pytest.param(dict(delsys=kdvb.SYS_DVBS2, frequency=950_000, symbol_rate=1_000_000,
                      modulation=kdvb.QPSK, fec=kdvb.FEC_AUTO, rolloff=kdvb.ROLLOFF_AUTO),
                 id="dvbs2-bottom"),
]


def tune(fe, t):
    fe.set(("DTV_CLEAR", 0), (DTV_DELIVERY_SYSTEM, t["delsys"]),
           (DTV_FREQUENCY, t["frequency"]), (DTV_SYMBOL_RATE, t["symbol_rate"]),
           (DTV_MODULATION, t["modulation"]), (DTV_INNER_FEC, t["fec"]),
           (DTV_ROLLOFF, t["rolloff"]), ("DTV_TUNE", 0))


@pytest.mark.parametrize("t", TUNINGS)
def test_tune_records_the_properties_and_locks(loop, frontend, t):
    tune(frontend, t)
    assert frontend.wait_status(kdvb.FE_LOCKED) == kdvb.FE_LOCKED
    rec = loop.record()
    assert rec["tunes"] == 1
    assert {k: rec[k] for k in t} == t
    assert frontend.get(DTV_FREQUENCY, DTV_SYMBOL_RATE) == [t["frequency"], t["symbol_rate"]]


@pytest.mark.parametrize("frequency, symbol_rate", [
    (949_000, 27_500_000), (2_151_000, 27_500_000), (1_200_000, 999_000),
    (1_200_000, 45_000_001)], ids=["low-if", "high-if", "slow", "fast"])
def test_tune_outside_the_ranges_is_refused(loop, frontend, frequency, symbol_rate):
    t = dict(TUNINGS[1].values[0], frequency=frequency, symbol_rate=symbol_rate)
    with pytest.raises(OSError) as e:
        tune(frontend, t)
    assert e.value.errno == errno.EINVAL
    assert loop.record()["tunes"] == 0


def test_sec_calls_are_recorded_in_order(loop, frontend):
    frontend.voltage(kdvb.SEC_VOLTAGE_18)
    frontend.tone(kdvb.SEC_TONE_OFF)
    commands = [bytes([0xE0, 0x10, 0x38, 0xF0 | n]) for n in range(10)]
    for c in commands:
        frontend.diseqc(c)
    frontend.burst(kdvb.SEC_MINI_B)
    frontend.tone(kdvb.SEC_TONE_ON)
    frontend.voltage(kdvb.SEC_VOLTAGE_OFF)
    rec = loop.record()
    assert (rec["voltages"], rec["voltage"]) == (2, kdvb.SEC_VOLTAGE_OFF)
    assert (rec["tones"], rec["tone"]) == (2, kdvb.SEC_TONE_ON)
    assert (rec["bursts"], rec["burst"]) == (1, kdvb.SEC_MINI_B)
    # The last eight are kept, oldest first.
    assert rec["diseqcs"] == 10 and rec["diseqc"] == commands[2:]
    loop.forget()
    assert loop.record()["diseqcs"] == 0 and loop.record()["voltage"] == -1


@pytest.mark.parametrize("status", [
    kdvb.FE_LOCKED, 0, kdvb.FE_HAS_SIGNAL, kdvb.FE_HAS_SIGNAL | kdvb.FE_HAS_CARRIER,
    kdvb.FE_LOCKED & ~kdvb.FE_HAS_LOCK])
def test_status_and_statistics_are_what_the_test_set(loop, frontend, status):
    tune(frontend, TUNINGS[0].values[0])
    loop.set(status=status, strength=40000, cnr=-1500, bit_errors=17, bit_count=123456789,
             block_errors=3, block_count=9999)
    assert frontend.wait_status(status) == status
    assert frontend.stats(DTV_STAT_SIGNAL_STRENGTH, DTV_STAT_CNR, DTV_STAT_POST_ERROR_BIT_COUNT,
                          DTV_STAT_POST_TOTAL_BIT_COUNT, DTV_STAT_ERROR_BLOCK_COUNT,
                          DTV_STAT_TOTAL_BLOCK_COUNT) == [
        (FE_SCALE_RELATIVE, 40000), (FE_SCALE_DECIBEL, -1500), (FE_SCALE_COUNTER, 17),
        (FE_SCALE_COUNTER, 123456789), (FE_SCALE_COUNTER, 3), (FE_SCALE_COUNTER, 9999)]
    # A status set while tuned is not mistaken for a retune.
    assert loop.record()["tunes"] == 1


# --- the demux, fed through dvr0 -------------------------------------------------------------

GROUPS = {"239.1.2.3": 100, "239.1.2.4": 100, "239.1.2.5": 200}


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    """velk-mpe's stream of datagrams to three groups (two of them on PID 100), and a
    section of bad CRC on PIDs 100 and 300."""
    tmp = tmp_path_factory.mktemp("stream")
    records = []
    for i in range(30):
        group = list(GROUPS)[i % 3]
        payload = f"datagram {i} to {group} ".encode() * (1 + i % 7)
        records.append((i * 0.01, ts.ipv4_udp("198.51.100.7", group, 4000, 5000, payload,
                                              ident=i + 1)))
    ts.write_pcap(tmp / "in.pcap", records)
    routes = [a for g, pid in GROUPS.items() for a in ("--route", f"{g},pid={pid}")]
    good = run_mpe(*routes, "--pcap", tmp / "in.pcap").stdout
    bad = ts.mpe_section(ts.group_mac("239.1.2.3"), records[0][1], crc=0x12345678)
    return good, b"".join(ts.packetize(pid, [bad])[0] for pid in (100, 300)), bad


def _mac_filter(mac):
    """table_id 0x3E and the six address bytes (section bytes 3, 4 and 8 to 11)."""
    m = ts.mac_bytes(mac)
    match = bytes([0x3E, m[5], m[4], 0, 0, 0, m[3], m[2], m[1], m[0]])
    mask = bytes([0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF])
    return match, mask


def test_section_filters_pass_exactly_the_matching_sections(loop, stream):
    good, bad_ts, bad = stream
    on100 = ts.sections_of(good, 100)
    on200 = ts.sections_of(good, 200)
    assert len(on100) == 20 and len(on200) == 10
    mac3 = ts.group_mac("239.1.2.3")
    to3 = [s for s in on100 if s[3:5] == ts.mac_bytes(mac3)[5:3:-1]]
    assert len(to3) == 10

    big = 1 << 20
    fds = {
        "pid100": kdvb.section_filter(100, b"\x3e", buffer=big),
        "pid200": kdvb.section_filter(200, b"\x3e", buffer=big),
        "mac3": kdvb.section_filter(100, *_mac_filter(mac3), buffer=big),
        "other-table": kdvb.section_filter(100, b"\x3f", buffer=big),
        # The demux checks CRCs per PID, as its first filter there asked.
        "no-crc-check": kdvb.section_filter(300, b"\x3e", crc=False, buffer=big),
    }
    try:
        kdvb.write_dvr(good + bad_ts)
        got = {name: kdvb.read_sections(fd) for name, fd in fds.items()}
    finally:
        for fd in fds.values():
            os.close(fd)
    assert got["pid100"] == on100
    assert got["pid200"] == on200
    assert got["mac3"] == to3
    assert got["other-table"] == []
    assert got["no-crc-check"] == [bad]


def test_a_filter_passes_only_while_started(loop, stream):
    good, _, _ = stream
    fd = kdvb.section_filter(200, b"\x3e", start=False, buffer=1 << 20)
    try:
        kdvb.write_dvr(good)
        fcntl.ioctl(fd, kdvb.DMX_START)
        kdvb.write_dvr(good)
        assert kdvb.read_sections(fd) == ts.sections_of(good, 200)
        fcntl.ioctl(fd, kdvb.DMX_STOP)
        kdvb.write_dvr(good)
        with pytest.raises(BlockingIOError):
            os.read(fd, 4096)
    finally:
        os.close(fd)


def test_net0_delivers_the_datagrams_to_its_interfaces_hardware_address(loop, tmp_path):
    mine, other = "02:00:00:0a:09:02", "02:00:00:0a:09:03"
    records = [(0.0, ts.ipv4_udp("198.51.100.7", "10.9.0.2", 4000, 5000, b"for net0")),
               (0.1, ts.ipv4_udp("198.51.100.7", "10.9.0.3", 4000, 5000, b"for another"))]
    ts.write_pcap(tmp_path / "in.pcap", records)
    stream = run_mpe("--route", f"10.9.0.2,pid=400,mac={mine}",
                     "--route", f"10.9.0.3,pid=400,mac={other}",
                     "--pcap", tmp_path / "in.pcap").stdout
    net = kdvb.NetIf(400)
    try:
        ip("link", "set", net.name, "address", mine)
        # Both addresses are the host's: only the hardware address keeps the second out.
        ip("addr", "add", "10.9.0.2/24", "dev", net.name)
        ip("addr", "add", "10.9.0.3/24", "dev", net.name)
        ip("link", "set", net.name, "up")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
            rx.bind(("0.0.0.0", 5000))
            rx.settimeout(2)
            kdvb.write_dvr(stream)
            assert rx.recvfrom(2048) == (b"for net0", ("198.51.100.7", 4000))
            rx.settimeout(0.3)
            with pytest.raises(TimeoutError):
                rx.recvfrom(2048)
    finally:
        ip("link", "set", net.name, "down")
        net.close()
    assert not os.path.exists(f"/sys/class/net/{net.name}")
