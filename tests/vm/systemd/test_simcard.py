# SPDX-License-Identifier: ISC
"""The stand-in card's package, velk-simcard, installed and removed with dpkg under the VM's
systemd: its postinst starts the stand-in, which starts the packaged velk.service on the
shipped configuration; a stream fed as the README says reaches dvb0 from the loopback and not
from another address; removing it takes /dev/video and dvb0 away and velk rides that out."""

import socket
import subprocess
import tempfile
import time
from pathlib import Path

import test_package
from test_dvbapi import wait_for
from test_package import prop, sh, velk_deb

pytestmark = test_package.pytestmark
SIMCARD = "velk-simcard.service"
MPE = Path(__file__).resolve().parents[3] / "build/mpe/velk-mpe"
OTHER = "10.77.9.2"  # an address of this host's own that is not the loopback's


def rx():
    return int(Path("/sys/class/net/dvb0/statistics/rx_packets").read_text())


def stream(path):
    """One datagram for 239.1.2.3 as velk-mpe makes it, its transport stream in PATH."""
    mpe = subprocess.Popen([str(MPE), "--udp", "127.0.0.1:6000", "--dest", "239.1.2.3:7000",
                            "--count", "1", "-o", str(path)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        def sent():  # again until velk-mpe has its socket
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.sendto(b"hello", ("127.0.0.1", 6000))
            return mpe.poll() is not None
        wait_for(sent, 10, "velk-mpe's datagram")
    finally:
        mpe.kill()
        mpe.wait()
    return path.read_bytes()


def feed(ts, source):
    """TS to the stand-in's port on the loopback, from SOURCE, seven packets a datagram."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        for i in range(0, len(ts), 7 * 188):
            s.sendto(ts[i:i + 7 * 188], ("127.0.0.1", 5004))


def status_text():
    return prop("velk.service", "StatusText")


def test_the_stand_ins_package_runs_the_packaged_velk_and_goes_without_stopping_it():
    deb = Path(velk_deb())
    simcard, = deb.parent.glob("velk-simcard_*.deb")
    sh("systemctl", "stop", test_package.UNIT, check=False)  # dvb0 is the stand-in's now
    sh("dpkg", "-i", str(deb), str(simcard))
    try:
        wait_for(lambda: prop(SIMCARD, "ActiveState") == "active", 30, "the stand-in")
        wait_for(lambda: status_text().startswith("locked, sync "), 30,
                 "velk.service locked on the stand-in")
        assert sh("findmnt", "-n", "-o", "FSTYPE", "/dev/video").stdout == "fuse.velk-simcard\n"
        pid = prop("velk.service", "MainPID")

        # The stand-in takes its stream from the loopback's addresses alone: the same
        # datagrams to its port, from another of the host's addresses, are refused.
        sh("velkctl", "join", "239.1.2.3")
        wait_for(lambda: "pid=515 " in Path("/run/velk-simcard/state").read_text(), 10,
                 "the group's filter")
        sh("ip", "link", "add", "other0", "type", "dummy")
        sh("ip", "addr", "add", f"{OTHER}/32", "dev", "other0")
        with tempfile.TemporaryDirectory() as d:
            ts = stream(Path(d) / "ts")
        before = rx()
        feed(ts, OTHER)
        time.sleep(1)  # what would pass arrives in milliseconds
        assert rx() == before
        feed(ts, "127.0.0.1")
        wait_for(lambda: rx() == before + 1, 10, "the datagram on dvb0")

        sh("dpkg", "-r", "velk-simcard")
        assert prop(SIMCARD, "ActiveState") == "inactive"
        assert not Path("/dev/video").exists()
        assert subprocess.run(["ip", "link", "show", "dvb0"], capture_output=True).returncode
        wait_for(lambda: status_text() == "card gone: /dev/video", 10, "velk finding it gone")
        assert prop("velk.service", "MainPID") == pid
    finally:
        sh("systemctl", "stop", "velk.service", check=False)
        sh("ip", "link", "del", "other0", check=False)
