# SPDX-License-Identifier: ISC
"""velk on a Linux DVB adapter, in the VM: the loopback adapter's front end gets the tuning,
its demux passes exactly the sections of the joined groups and the configured addresses from a
stream velk-mpe made, the datagrams reach a socket on dvb0, a leave stops them, and SIGTERM
stops every filter.

    python3 tests/vm/vm.py -- python3 -m pytest -q tests/vm/test_dvbapi.py
"""

import fcntl
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import kdvb
from kdvb import (ADAPTER, FEC_AUTO, INVERSION_AUTO, PILOT_AUTO, QPSK, ROLLOFF_AUTO,
                  SEC_TONE_OFF, SEC_TONE_ON, SEC_VOLTAGE_13, SEC_VOLTAGE_18, SYS_DVBS, SYS_DVBS2)
from rig.datapath import Capture, Receiver, host_sysctls, run_mpe
from rig.mpegts import ipv4_udp, write_pcap
from rig.wire import broadcast, join
from rig.paths import velk_bin, velkctl_bin
from rig.syslog import DRAINER, Syslog

pytestmark = pytest.mark.skipif(not (ADAPTER / "frontend0").exists(),
                                reason="not in the VM: no /dev/dvb/adapter0 (tests/vm/vm.py)")

PORT = 1071  # velk's control port here
LOCAL = "10.77.0.1"  # the host's address that filter_0 serves, on a dummy interface
LOCAL_MAC = "00:02:0a:4d:00:01"
SOURCE_MAC = "02:00:5c:a4:d0:01"
SO_RCVBUFFORCE = 33


def sh(*cmd):
    subprocess.run(cmd, check=True, capture_output=True, timeout=10)


def wait_for(cond, timeout=5.0, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


@pytest.fixture(scope="module")
def syslog(tmp_path_factory):
    """/dev/log of the VM, drained by a process of its own (a thread would keep the bench's
    tests from changing namespaces), and velk's messages read from its record."""
    if os.path.exists("/dev/log"):
        pytest.skip("/dev/log is someone else's here")
    record = tmp_path_factory.mktemp("syslog") / "record"
    drainer = subprocess.Popen([sys.executable, "-c", DRAINER, "/dev/log", str(record)],
                               stdout=subprocess.PIPE)
    assert drainer.stdout.readline() == b"ready\n"
    yield Syslog(record)
    drainer.kill()
    drainer.wait()
    os.unlink("/dev/log")


def logged(syslog, text):
    return any(text in m.text for m in syslog.messages)


@pytest.fixture(scope="module")
def network():
    """lo up for velkctl, and the dummy interface whose address filter_0 takes."""
    sh("ip", "link", "set", "lo", "up")
    sh("ip", "link", "add", "vm0", "type", "dummy")
    sh("ip", "addr", "add", f"{LOCAL}/24", "dev", "vm0")
    sh("ip", "link", "set", "vm0", "up")
    yield
    subprocess.run(["ip", "link", "del", "vm0"], capture_output=True)


class Velk:
    def __init__(self, tmp, text, strace=False, args=()):
        self.conf = tmp / "velk.conf"
        self.status_path = tmp / "status"
        self.trace = tmp / "trace"
        self.traced = strace
        self.conf.write_text(f"device {ADAPTER}\nlocal_interface vm0\nport {PORT}\n"
                             f"status_file {self.status_path}\nretune_after 3600\n" + text)
        cmd = [str(velk_bin()), "--no-detach", "-c", str(self.conf), *args]
        if strace:
            cmd = ["strace", "-qq", "-e", "trace=ioctl,close", "-e", "signal=none",
                   "-o", str(self.trace), *cmd]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        wait_for(lambda: self.proc.poll() is not None or self.status_path.exists(), 10,
                 "velk's status file")
        assert self.proc.poll() is None, f"velk exited {self.proc.returncode}: " \
            f"{self.proc.stderr.read().decode()}"

    def status(self):
        return self.status_path.read_text()

    def lock(self):
        m = re.search(r"^lock (\S+) sync=(\d+)", self.status(), re.M)
        return m[1], int(m[2])

    def filters(self):
        return [line for line in self.status().splitlines()
                if line.startswith("slot ") and "running=1" in line]

    def ctl(self, *args):
        r = subprocess.run([str(velkctl_bin()), "--port", str(PORT), *args],
                           capture_output=True, text=True, timeout=10)
        assert r.returncode == 0, r.stderr

    def pid(self):
        """velk's own process: under strace, strace's child."""
        if not self.traced:
            return self.proc.pid
        kids = Path(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children").read_text().split()
        return int(kids[0])

    def signal(self, sig):
        os.kill(self.pid(), sig)

    def stop(self):
        if self.proc.poll() is None:
            self.signal(signal.SIGTERM)
        return self.proc.wait(10)


@pytest.fixture
def velk(tmp_path, network, syslog, loop):
    started = []

    def start(text="", **kw):
        v = Velk(tmp_path, text, **kw)
        started.append(v)
        return v

    yield start
    for v in started:
        v.stop()


def test_the_front_end_gets_the_tuning_and_lock_reads_127(velk):
    v = velk("frequency 11778000\nsymbolrate 27500000\npolarisation 0\nttk 0\npower 1\n"
             "diseqc 0\n")
    rec = kdvb.loop.record()
    assert rec["tunes"] == 1
    assert (rec["delsys"], rec["frequency"], rec["symbol_rate"]) == (SYS_DVBS, 2028000, 27500000)
    assert (rec["modulation"], rec["fec"], rec["inversion"]) == (QPSK, FEC_AUTO, INVERSION_AUTO)
    assert rec["rolloff"] == kdvb.ROLLOFF_35
    assert (rec["voltage"], rec["tone"]) == (SEC_VOLTAGE_13, SEC_TONE_OFF)
    assert rec["diseqc"][-1] == bytes.fromhex("e01038f0")
    wait_for(lambda: v.lock() == ("yes", 127), what="lock yes sync=127")
    # The frequency read back from the front end, in the card's units.
    assert re.search(r"^tuning khz=11778000 freq=1178000000 symbolrate=27500000 ", v.status(),
                     re.M)

    # A front end short of lock: the stages it reached, and no lock.
    kdvb.loop.set(status=kdvb.FE_HAS_SIGNAL | kdvb.FE_HAS_CARRIER | kdvb.FE_HAS_VITERBI)
    wait_for(lambda: v.lock() == ("no", 7), what="lock no sync=7")
    kdvb.loop.set(status=kdvb.FE_LOCKED)
    wait_for(lambda: v.lock() == ("yes", 127), what="the lock back")

    # A type 4 tuning: the high band, 18 V, switch input B.
    v.ctl("tune", "--freq", "12662750", "--symbolrate", "22000000", "--polarisation", "1",
          "--ttk", "1", "--diseqc", "1")
    wait_for(lambda: kdvb.loop.record()["tunes"] == 2, what="the second tuning")
    rec = kdvb.loop.record()
    assert (rec["frequency"], rec["symbol_rate"]) == (2062750, 22000000)
    assert (rec["voltage"], rec["tone"]) == (SEC_VOLTAGE_18, SEC_TONE_ON)
    assert rec["diseqc"][-1] == bytes.fromhex("e01038f7")
    wait_for(lambda: "tuning khz=12662750 " in v.status(), what="the new tuning read back")


def test_dvb_s2_and_another_lnb_and_a_reload_that_changes_the_oscillator(velk):
    v = velk("frequency 12092000\nsymbolrate 30000000\nttk 1\npolarisation 1\n"
             "delivery DVB-S2\nmodulation 8PSK\nlnb_low 10750000\nlnb_high 10750000\n")
    rec = kdvb.loop.record()
    assert (rec["delsys"], rec["frequency"], rec["symbol_rate"]) == (SYS_DVBS2, 1342000, 30000000)
    assert (rec["modulation"], rec["fec"], rec["rolloff"], rec["pilot"]) == (
        kdvb.PSK_8, FEC_AUTO, ROLLOFF_AUTO, PILOT_AUTO)
    v.conf.write_text(v.conf.read_text().replace("lnb_high 10750000", "lnb_high 10600000"))
    v.signal(signal.SIGHUP)
    wait_for(lambda: kdvb.loop.record()["tunes"] == 2, what="the tuning after the reload")
    rec = kdvb.loop.record()
    assert (rec["delsys"], rec["frequency"]) == (SYS_DVBS2, 1492000)


def test_an_interface_that_is_not_a_tap_stops_start_up(tmp_path, network, syslog):
    sh("ip", "link", "add", "dvb0", "type", "dummy")
    try:
        conf = tmp_path / "velk.conf"
        conf.write_text(f"device {ADAPTER}\nport {PORT}\n")
        r = subprocess.run([str(velk_bin()), "--no-detach", "-c", str(conf)],
                           capture_output=True, timeout=20)
        assert r.returncode == 22  # EINVAL
        wait_for(lambda: logged(syslog, "dvb0 exists and is not a TAP interface"),
                 what="the refusal logged")
    finally:
        sh("ip", "link", "del", "dvb0")


def test_a_second_velk_on_the_adapter_touches_nothing(velk, tmp_path, syslog):
    # The front end and the demux are locked before any request: a second velk, on
    # another port, names the first and neither tunes nor opens a filter.
    first = velk("filter_1 100\n")
    assert kdvb.loop.record()["tunes"] == 1
    other = tmp_path / "other"
    other.mkdir()
    conf = other / "velk.conf"
    conf.write_text(f"device {ADAPTER}\nport {PORT + 1}\nfrequency 12000000\nfilter_1 200\n")
    r = subprocess.run([str(velk_bin()), "--no-detach", "-c", str(conf)], capture_output=True,
                       text=True, timeout=20)
    said = f"open {ADAPTER}: in use by velk (pid {first.pid()})"
    assert (r.returncode, r.stderr) == (16, f"velk: {said}\n")  # EBUSY
    wait_for(lambda: logged(syslog, said), what="the holder logged")
    assert kdvb.loop.record()["tunes"] == 1
    assert len(first.filters()) == 1
    first.stop()

    # The demux alone held (the front end free): the same, with the holder named too.
    with open(ADAPTER / "demux0", "r+b", buffering=0) as demux:
        fcntl.lockf(demux, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = subprocess.run([str(velk_bin()), "--no-detach", "-c", str(conf)],
                           capture_output=True, text=True, timeout=20)
        assert r.returncode == 16
        assert f"open {ADAPTER}: in use by " in r.stderr and f"(pid {os.getpid()})" in r.stderr
    assert kdvb.loop.record()["tunes"] == 1


GROUP, OTHER = "239.1.2.3", "239.1.2.4"
SRC = "198.51.100.7"


def stream(tmp_path, name, datagrams, *options):
    """velk-mpe's stream of these (destination, payload) UDP datagrams, to port 5000."""
    pcap = tmp_path / f"{name}.pcap"
    write_pcap(pcap, [(i * 0.001, ipv4_udp(SRC, dst, 4000, 5000, payload, ident=i + 1))
                      for i, (dst, payload) in enumerate(datagrams)])
    out = tmp_path / f"{name}.ts"
    run_mpe("--pcap", pcap, "-o", out, *options)
    return out.read_bytes()


def demux_counts(v):
    m = re.search(r"^demux (.*)$", v.status(), re.M)
    return {k: int(n) for k, n in re.findall(r"(\w+)=(\d+)", m[1])}


def slot_counts(line):
    m = re.search(r" sections=(\d+) bytes=(\d+)$", line)
    return int(m[1]), int(m[2])


def frames_of(capture):
    """(destination, source, payload) of each UDP frame that came out of dvb0."""
    out = []
    for f in capture.frames(settle=0.5):
        if f[12:14] != b"\x08\x00" or f[23] != 17:
            continue
        out.append((f[0:6].hex(":"), f[6:12].hex(":"), f[42:]))
    return out


def test_the_demux_passes_exactly_the_joined_groups_and_configured_addresses(velk, tmp_path):
    v = velk("filter_0 1\n")  # 10.77.0.1: 00:02:0a:4d:00:01 on PID 1, as velk-mpe sends it
    host_sysctls()
    sh("ip", "addr", "add", "10.77.9.1/24", "dev", "dvb0")
    assert Path("/sys/class/net/dvb0/address").read_text().strip() == LOCAL_MAC
    v.ctl("join", GROUP)
    wait_for(lambda: len(v.filters()) == 2, what="the group's filter")
    big = bytes(range(256)) * 20  # two sections
    datagrams = [(GROUP, b"group one"), (OTHER, b"other group"), (LOCAL, b"to this host"),
                 ("10.77.0.2", b"to another host"), (GROUP, big), (GROUP, b"group two")]
    ts = stream(tmp_path, "mixed", datagrams)
    cap = Capture("dvb0")
    rx = Receiver(5000, groups=[GROUP, OTHER])
    try:
        kdvb.write_dvr(ts)
        got = frames_of(cap)
        # In order for each filter; the filters' descriptors are read one after another.
        assert [p for d, _, p in got if d == "01:00:5e:01:02:03"] == [b"group one", big,
                                                                      b"group two"]
        assert [p for d, _, p in got if d == LOCAL_MAC] == [b"to this host"]
        assert len(got) == 4
        assert {s for _, s, _ in got} == {SOURCE_MAC}
        assert sorted(rx.datagrams(settle=0.5)) == sorted([b"group one", b"to this host", big,
                                                          b"group two"])
        wait_for(lambda: demux_counts(v) == dict(sections=5, frames=4, dropped=0, overflows=0,
                                                 refused=0), what="the status file's counts")
        # Each filter's own share: the host's one section, the group's four (three datagrams,
        # 5,222 bytes of them, and each section's 16 of header and CRC).
        counts = {f.split()[2]: slot_counts(f) for f in v.filters()}
        assert counts["configured"][0] == 1
        assert counts["requested"][0] == 4 and counts["requested"][1] >= 4 * 16 + 5222

        # A leave stops the group's sections; the host's own go on (LLC/SNAP this time).
        v.ctl("leave", GROUP)
        wait_for(lambda: len(v.filters()) == 1, what="the group's filter gone")
        kdvb.write_dvr(stream(tmp_path, "snap", datagrams, "--llc-snap"))
        assert [p for _, _, p in frames_of(cap)] == [b"to this host"]
        assert rx.datagrams(settle=0.5) == [b"to this host"]
        wait_for(lambda: demux_counts(v)["frames"] == 5, what="one frame more")
        # Joined again, the group's new filter starts from nothing.
        v.ctl("join", GROUP)
        wait_for(lambda: len(v.filters()) == 2, what="the group's filter again")
        assert [slot_counts(f) for f in v.filters() if " requested " in f] == [(0, 0)]
    finally:
        cap.close()
        rx.close()


def test_a_stream_in_pieces_passes_whole_and_a_lone_datagram_after_it(velk, tmp_path):
    """While sections keep coming, velk looks at its filters on a period rather than at each
    section: however the looks fall, each group's datagrams pass whole and in order, a filter
    stopped between looks costs the others nothing, and one datagram after a quiet spell
    passes with no stream behind it to bring a look."""
    v = velk()
    host_sysctls()
    v.ctl("join", GROUP)
    v.ctl("join", OTHER)
    wait_for(lambda: len(v.filters()) == 2, what="two filters")
    sent = [(GROUP if i % 2 else OTHER, b"%05d" % i + bytes(1000)) for i in range(600)]
    ts = stream(tmp_path, "pieces", sent)
    of = {g: [p for d, p in sent if d == g] for g in (GROUP, OTHER)}
    rx = Receiver(5000, groups=[GROUP, OTHER])
    rx.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)  # the whole stream
    fd = os.open(ADAPTER / "dvr0", os.O_WRONLY | os.O_CLOEXEC)
    try:
        # Pieces of 48 packets a couple of milliseconds apart, as a card's buffers come;
        # OTHER's filter stopped after the first half.
        piece = 188 * 48
        half = len(ts) // 2 // piece * piece
        for at in range(0, len(ts), piece):
            if at == half:
                v.ctl("leave", OTHER)
                wait_for(lambda: len(v.filters()) == 1, what="OTHER's filter gone")
            os.write(fd, ts[at:at + piece])
            time.sleep(0.002)
        got = rx.datagrams(settle=0.5)
        assert [p for p in got if int(p[:5]) % 2] == of[GROUP]
        other = [p for p in got if not int(p[:5]) % 2]
        assert other == of[OTHER][:len(other)] and len(other) <= len(of[OTHER]) // 2
        counts = demux_counts(v)
        assert counts["overflows"] == 0 and counts["dropped"] == 0

        time.sleep(0.3)  # quiet: the looks end, and the filters' set waits again
        os.write(fd, stream(tmp_path, "lone", [(GROUP, b"after a quiet spell")]))
        assert rx.datagrams(settle=0.5) == [b"after a quiet spell"]
    finally:
        os.close(fd)
        rx.close()


def test_an_overflowing_filter_is_counted_said_and_read_on(velk, tmp_path, syslog):
    v = velk("filter_0 1\n")
    host_sysctls()
    # Some 1.6 MB for the host while velk cannot read: more than a filter's buffer holds.
    flood = stream(tmp_path, "flood", [(LOCAL, bytes([i % 256]) * 4000) for i in range(400)])
    v.signal(signal.SIGSTOP)
    try:
        kdvb.write_dvr(flood)
    finally:
        v.signal(signal.SIGCONT)
    wait_for(lambda: demux_counts(v)["overflows"] >= 1, what="an overflow counted")
    assert demux_counts(v)["frames"] < 400  # the kernel drops what the buffer held, too
    wait_for(lambda: logged(syslog, "demux filter 0: buffer overflow, sections lost"),
             what="the overflow logged")
    before = demux_counts(v)["frames"]
    kdvb.write_dvr(stream(tmp_path, "after", [(LOCAL, b"after the overflow")]))
    wait_for(lambda: demux_counts(v)["frames"] == before + 1, what="reading going on")


def dmx_stops(trace):
    """The descriptors velk stopped a section filter on (DMX_STOP), in order."""
    return [int(m[1]) for m in re.finditer(
        r"^\d*\s*ioctl\((\d+), (?:DMX_STOP|_IOC\(_IOC_NONE, 0x6f, 0x2a, 0\))", trace, re.M)]


def test_sigterm_stops_every_filter(velk, tmp_path):
    # A PID past 13 bits: the kernel refuses the filter (EINVAL), velk counts it.
    v = velk("filter_0 1\nfilter_1 300 00:02:0a:4d:00:09\nfilter_2 9000\n", strace=True)
    v.ctl("join", GROUP)
    v.ctl("join", OTHER)
    wait_for(lambda: len(v.filters()) == 4, what="four filters")
    assert re.search(r"^failures .*SETBFILTER=1 ", v.status(), re.M)
    pid = v.pid()
    demux = {int(fd) for fd in os.listdir(f"/proc/{pid}/fd")
             if os.readlink(f"/proc/{pid}/fd/{fd}") == str(ADAPTER / "demux0")}
    held = min(demux)  # opened at start-up, before any filter, and held locked for the run
    assert len(demux - {held}) == 4
    assert v.stop() == 0
    trace = v.trace.read_text()
    # Every filter's descriptor stopped, and closed, by velk itself; the held one closed too.
    assert set(dmx_stops(trace)) == demux - {held}, trace[-2000:]
    for fd in demux:
        assert re.search(rf"^\d*\s*close\({fd}\)\s+= 0", trace, re.M), fd
    assert not Path("/sys/class/net/dvb0").exists()  # the TAP velk made went with it


def test_lock_recovery_and_the_data_watchdog_tune_the_adapter_again(velk, tmp_path, syslog):
    v = velk("filter_0 1\nretune_after 2\nnodata_after 2\n")
    host_sysctls()
    tunes = kdvb.loop.record()["tunes"]
    # Locked, a filter running, nothing on dvb0 (the TAP's own count): the tuning again.
    wait_for(lambda: kdvb.loop.record()["tunes"] > tunes, 6, "a retune for want of data")
    assert logged(syslog, "locked but no data for 2 s: retuning")
    kdvb.write_dvr(stream(tmp_path, "data", [(LOCAL, b"data again")]))
    wait_for(lambda: logged(syslog, "data resumed after"), 4, "data resumed")

    kdvb.loop.set(status=kdvb.FE_HAS_SIGNAL)
    tunes = kdvb.loop.record()["tunes"]
    wait_for(lambda: kdvb.loop.record()["tunes"] > tunes, 6, "a retune for want of lock")
    assert logged(syslog, "no lock for 2 s: retuning")
    assert kdvb.loop.record()["frequency"] == 2062750  # the start-up tuning, as it was


NO_FEC_AUTO, NO_DVBS2, NO_MULTISTREAM, NARROW = 1, 2, 4, 8


def start_refused(tmp_path, text):
    """velk on the adapter with this configuration: it must not start."""
    conf = tmp_path / "refused.conf"
    conf.write_text(f"device {ADAPTER}\nlocal_interface vm0\nport {PORT}\n" + text)
    r = subprocess.run([str(velk_bin()), "--no-detach", "-c", str(conf)],
                       capture_output=True, timeout=20)
    return r.returncode


@pytest.mark.parametrize("caps_off, text, said", [
    (NO_FEC_AUTO, "", "tuning refused: fec: none given, and the front end 'loopdvb DVB-S/S2' "
                      "cannot find the code rate itself (no FE_CAN_FEC_AUTO in caps 0x"),
    (NO_FEC_AUTO, "delivery DVB-S2\nmodulation 8PSK\nfec 3/4\nrolloff auto\n",
     "tuning refused: rolloff auto: the front end 'loopdvb DVB-S/S2' finds nothing itself"),
    (NO_DVBS2, "delivery DVB-S2\nmodulation QPSK\n",
     "tuning refused: delivery DVB-S2: the front end 'loopdvb DVB-S/S2' does not list it "
     "(DTV_ENUM_DELSYS: DVB-S)"),
    (NO_MULTISTREAM, "delivery DVB-S2\nmodulation 16APSK\nstream_id 9\n",
     "tuning refused: stream_id 9: the front end 'loopdvb DVB-S/S2' cannot select one "
     "(no FE_CAN_MULTISTREAM"),
    (NARROW, "frequency 11500000\nttk 0\nsymbolrate 40000000\n", "tuning refused: symbolrate 40000000: outside the front "
                                      "end's 2000000 to 30000000 (FE_GET_INFO)"),
    (NARROW, "frequency 12662750\n", "tuning refused: frequency 12662750 kHz: 2062750 kHz after "
                                     "the oscillator, outside the front end's 950000 to 1950000"),
], ids=["fec-auto", "rolloff-auto", "dvb-s2", "multistream", "symbol-rate", "frequency"])
def test_what_the_front_end_cannot_take_stops_start_up(tmp_path, network, syslog, loop, caps_off,
                                                       text, said):
    loop.set(caps_off=caps_off)
    assert start_refused(tmp_path, text) == 22  # EINVAL
    wait_for(lambda: logged(syslog, said), what=said)
    assert loop.record()["tunes"] == 0


def test_reduced_caps_tune_with_what_the_front_end_can_take(velk, loop):
    loop.set(caps_off=NO_FEC_AUTO | NO_MULTISTREAM)
    velk("delivery DVB-S2\nmodulation 32APSK\nfec 9/10\nfrequency 11778000\nttk 0\n")
    rec = loop.record()
    assert (rec["delsys"], rec["modulation"], rec["fec"]) == (SYS_DVBS2, kdvb.APSK_32,
                                                             kdvb.FEC_9_10)
    # Nothing auto that the front end did not claim: the standard's roll-off, no pilots.
    assert (rec["rolloff"], rec["pilot"]) == (kdvb.ROLLOFF_35, kdvb.PILOT_OFF)


def test_a_reload_the_front_end_cannot_take_changes_nothing(velk, loop, syslog):
    loop.set(caps_off=NO_DVBS2)
    v = velk("frequency 11778000\nttk 0\nfec 3/4\n")
    assert loop.record()["tunes"] == 1
    v.conf.write_text(v.conf.read_text() + "delivery DVB-S2\nmodulation 8PSK\nfrequency 11800000\n")
    v.signal(signal.SIGHUP)
    wait_for(lambda: logged(syslog, "delivery DVB-S2: the front end 'loopdvb DVB-S/S2' does not "
                                    "list it (DTV_ENUM_DELSYS: DVB-S): nothing changed"),
             what="the reload refused")
    time.sleep(0.3)
    assert loop.record()["tunes"] == 1
    assert "tuning khz=11778000 " in v.status()


def test_diseqc_has_its_gaps_on_the_bus(velk, loop):
    v = velk("frequency 11778000\nttk 0\npolarisation 1\n")
    v.ctl("tune", "--freq", "12662750", "--symbolrate", "22000000", "--polarisation", "0",
          "--ttk", "1", "--diseqc", "1")
    wait_for(lambda: loop.record()["tunes"] == 2, what="the second tuning")
    sec = loop.sec()
    # Each tuning: tone off, the supply, >= 15 ms, the command, >= 15 ms, the burst for the
    # same input, >= 15 ms, the tone.
    first, second = sec[:4], sec[4:]
    assert [(w, x) for w, x, _ in first] == [("tone", SEC_TONE_OFF), ("voltage", SEC_VOLTAGE_18),
                                             ("diseqc", 4), ("burst", kdvb.SEC_MINI_A)]
    assert [(w, x) for w, x, _ in second] == [("tone", SEC_TONE_OFF), ("voltage", SEC_VOLTAGE_13),
                                              ("diseqc", 4), ("burst", kdvb.SEC_MINI_B),
                                              ("tone", SEC_TONE_ON)]
    assert all(gap >= 15000 for _, _, gap in first[2:] + second[2:]), sec
    assert loop.record()["diseqc"][-1] == bytes.fromhex("e01038f5")


def test_a_tuning_that_never_locks_is_said_once_and_counted(velk, loop, syslog):
    loop.set(status=kdvb.FE_HAS_SIGNAL | kdvb.FE_HAS_CARRIER)
    v = velk("frequency 11778000\nttk 0\n")
    wait_for(lambda: logged(syslog, "no lock 5 s after tuning: signal carrier"), 10,
             "the tuning without lock said")
    wait_for(lambda: "unlocked_tunings=1\n" in v.status(), what="it counted")
    time.sleep(1.5)
    assert sum("after tuning" in m.text for m in syslog.messages) == 1
    loop.set(status=kdvb.FE_LOCKED)
    wait_for(lambda: v.lock() == ("yes", 127), what="the lock")


def signal_line(v):
    return re.search(r"^signal (.*)$", v.status(), re.M)[1]


def samples(path):
    out = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            out[name.split("{")[0]] = float(value)
    return out


S_NA, S_DB, S_REL, S_COUNT = (kdvb.FE_SCALE_NOT_AVAILABLE, kdvb.FE_SCALE_DECIBEL,
                              kdvb.FE_SCALE_RELATIVE, kdvb.FE_SCALE_COUNTER)
SIGNAL_SERIES = {"velk_signal_strength_dbm", "velk_signal_strength_ratio",
                 "velk_carrier_to_noise_decibels", "velk_carrier_to_noise_ratio",
                 "velk_pre_fec_bit_errors_total", "velk_pre_fec_bits_total",
                 "velk_post_fec_bit_errors_total", "velk_post_fec_bits_total",
                 "velk_uncorrected_blocks_total", "velk_blocks_total"}


def test_each_statistic_in_each_scale(velk, loop):
    prom = Path(tempfile.mkdtemp(dir="/tmp")) / "velk.prom"  # a line holds 79 characters
    v = velk(f"frequency 11778000\nttk 0\nmetrics_file {prom}\n")
    loop.set(strength_dbm=-52250, cnr=9500, cnr_relative=40000, pre_bit_errors=30,
             pre_bit_count=3000000, bit_errors=5, bit_count=1000000, block_errors=3)
    cases = [
        # strength, cnr, pre, post, blocks: the line, and the series there
        ((S_NA, S_NA, S_NA, S_NA, S_NA),
         "strength_dbm=n/a strength_relative=n/a cnr_db=n/a cnr_relative=n/a pre_ber=n/a "
         "post_ber=n/a uncorrected_blocks=n/a", {}),
        ((S_DB, S_REL, S_COUNT, S_NA, S_COUNT),
         "strength_dbm=-52.250 strength_relative=n/a cnr_db=n/a cnr_relative=40000 "
         "pre_ber=1.00e-05 post_ber=n/a uncorrected_blocks=3",
         {"velk_signal_strength_dbm": -52.25, "velk_carrier_to_noise_ratio": 40000 / 65535,
          "velk_pre_fec_bit_errors_total": 30, "velk_pre_fec_bits_total": 3000000,
          "velk_uncorrected_blocks_total": 3, "velk_blocks_total": 1000}),
        ((S_REL, S_DB, S_NA, S_COUNT, S_NA),
         "strength_dbm=n/a strength_relative=49152 cnr_db=9.500 cnr_relative=n/a pre_ber=n/a "
         "post_ber=5.00e-06 uncorrected_blocks=n/a",
         {"velk_signal_strength_ratio": 49152 / 65535, "velk_carrier_to_noise_decibels": 9.5,
          "velk_post_fec_bit_errors_total": 5, "velk_post_fec_bits_total": 1000000}),
        # A counter reported in a level's scale is no count.
        ((S_DB, S_DB, S_REL, S_DB, S_REL),
         "strength_dbm=-52.250 strength_relative=n/a cnr_db=9.500 cnr_relative=n/a pre_ber=n/a "
         "post_ber=n/a uncorrected_blocks=n/a",
         {"velk_signal_strength_dbm": -52.25, "velk_carrier_to_noise_decibels": 9.5}),
    ]
    for scales, line, series in cases:
        loop.set(**dict(zip(["strength_scale", "cnr_scale", "pre_scale", "post_scale",
                             "block_scale"], scales)))
        wait_for(lambda: signal_line(v).startswith(line), what=line)

        def signal_series():
            return {k: x for k, x in samples(prom).items() if k in SIGNAL_SERIES}
        wait_for(lambda: signal_series().keys() == series.keys(), what=f"the series of {scales}")
        got = signal_series()
        for k, x in series.items():
            assert got[k] == pytest.approx(x), k
    # The card's own figures stay as they were: vber per 10^7 after the inner code, nest in dB.
    m = re.search(r"^lock yes sync=127 fsync=1 afc=0 agc=\d+ nest=(\d+) vber=(\d+)", v.status(),
                  re.M)
    assert m and m[1] == "10"  # 9.5 dB, rounded


def test_a_channel_file_tunes_and_a_reload_reads_it_again(velk, loop, syslog):
    d = Path(tempfile.mkdtemp(dir="/tmp"))  # a line holds 79 characters
    chans = d / "ch.conf"
    chans.write_text("[one]\n\tDELIVERY_SYSTEM = DVBS2\n\tFREQUENCY = 11362000\n"
                     "\tPOLARIZATION = HORIZONTAL\n\tSYMBOL_RATE = 22000000\n\tINNER_FEC = 2/3\n"
                     "\tMODULATION = PSK/8\n\tSAT_NUMBER = 1\n"
                     "[two]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 12188000\n"
                     "\tPOLARIZATION = VERTICAL\n\tSYMBOL_RATE = 27500000\n\tINNER_FEC = 3/4\n")
    v = velk(f"channel_file {chans}\nchannel one\n")
    rec = loop.record()
    assert (rec["delsys"], rec["frequency"], rec["modulation"], rec["fec"]) == (
        SYS_DVBS2, 1612000, kdvb.PSK_8, kdvb.FEC_2_3)
    assert (rec["voltage"], rec["tone"], rec["diseqc"][-1]) == (SEC_VOLTAGE_18, SEC_TONE_OFF,
                                                                bytes.fromhex("e01038f6"))
    v.conf.write_text(v.conf.read_text().replace("channel one", "channel two"))
    v.signal(signal.SIGHUP)
    wait_for(lambda: loop.record()["tunes"] == 2, what="the second channel")
    rec = loop.record()
    assert (rec["delsys"], rec["frequency"], rec["voltage"], rec["tone"]) == (
        SYS_DVBS, 1588000, SEC_VOLTAGE_13, SEC_TONE_ON)
    assert rec["diseqcs"] == 1  # no SAT_NUMBER: no switch command
    # A channel the file does not have: the reload changes nothing.
    v.conf.write_text(v.conf.read_text().replace("channel two", "channel three"))
    v.signal(signal.SIGHUP)
    wait_for(lambda: logged(syslog, "channel three: " + str(chans) + ": no channel 'three' "
                                    "(2 in the file)"), what="the unknown channel said")
    wait_for(lambda: logged(syslog, "nothing changed"), what="the reload refused")
    assert loop.record()["tunes"] == 2


def test_a_broadcast_over_the_adapter_is_served_once_and_a_forged_one_refused(velk, tmp_path):
    """The uplink's signed datagram through the adapter's demux, the group's filter and dvb0
    into velk, which then starts the requested filter."""
    from nacl import signing as nacl  # python3-nacl, a dependency of the tests
    seed, bgroup = bytes(range(32)), "239.255.0.1"
    keys = Path("/run/velk-bkeys")
    keys.write_text(f"7 {nacl.SigningKey(seed).verify_key.encode().hex()}\n")
    keys.chmod(0o600)
    v = velk(f"broadcast_group {bgroup}\nbroadcast_keys {keys}\n"
             "broadcast_state /run/velk-bstate\nreceiver_tags fleet\n")
    host_sysctls()
    sh("ip", "addr", "add", "10.77.9.1/24", "dev", "dvb0")
    wait_for(lambda: len(v.filters()) == 1, what="the group's filter")
    assert " configured " in v.filters()[0] and " pid=1 " in v.filters()[0]
    good = broadcast(join(GROUP), 10, seed, 7, 2, b"fleet")
    forged = bytearray(broadcast(join(OTHER), 11, seed, 7))
    forged[5] ^= 1
    pcap, out = tmp_path / "up.pcap", tmp_path / "up.ts"
    write_pcap(pcap, [(i * 0.001, ipv4_udp(SRC, bgroup, 4000, 1061, d, ident=i + 1))
                      for i, d in enumerate([good, good, bytes(forged)])])
    run_mpe("--pcap", pcap, "-o", out)
    kdvb.write_dvr(out.read_bytes())
    line = "broadcast served=1 skipped=0 repeated=1 refused length=0 key=0 signature=1 "
    wait_for(lambda: line in v.status(), what="the broadcasts counted")
    wait_for(lambda: len(v.filters()) == 2, what="the requested group's filter")
    assert any("pid=515 " in f and " requested " in f for f in v.filters())
    keys.unlink()
