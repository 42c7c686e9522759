# SPDX-License-Identifier: ISC
"""A receiver serving a LAN, in the VM: igmpproxy routes from dvb0 (upstream) to a veth whose
other end is a host in a network namespace of its own. The LAN host joins a group with an
ordinary socket, the router joins it on dvb0, velk (follow_groups) starts the group's filter
on the adapter, the datagrams written to the adapter reach the LAN host, and the LAN host's
leave (its process killed: the kernel sends it) stops the filter again. igmpproxy's timers are
built in; quickleave, in the example configuration, is what makes its leave on dvb0 prompt.

    python3 tests/vm/vm.py -- python3 -m pytest -q tests/vm/test_lan.py
"""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kdvb
from kdvb import ADAPTER
from rig.datapath import Capture, run_mpe
from rig.mpegts import ipv4_udp, write_pcap
from rig.paths import REPO, unavailable, velk_bin
from rig.proc import wait_for

GROUP, OTHER = "239.1.2.3", "239.1.2.4"
UPNP = "239.255.255.250"  # a LAN's own group, outside the router's whitelist
SOURCE = "198.51.100.7"  # the feed's sender: routed nowhere here, as on a receiver
PORT = 5000
NETNS = "velk-lan"
ROUTER_ADDR, LAN_ADDR = "192.168.77.1", "192.168.77.2"
DVB_ADDR = "10.77.8.1"

# The LAN host: joins UPNP, then GROUP, on its interface with an ordinary socket, says so,
# then prints each datagram it gets as a line of hex until it is killed.
LAN_HOST = f"""
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", {PORT}))
for g in ("{UPNP}", "{GROUP}"):
    mreqn = struct.pack("4s4si", socket.inet_aton(g), socket.inet_aton("0.0.0.0"),
                        socket.if_nametoindex("lanhost"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
print("joined", flush=True)
while True:
    print(s.recv(65536).hex(), flush=True)
"""


def sh(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, f"{' '.join(cmd)}: {r.stderr}"
    return r.stdout


def sysctl(name, value=None):
    path = Path("/proc/sys/net/ipv4", *name.split("."))
    old = path.read_text().strip()
    if value is not None:
        path.write_text(f"{value}\n")
    return old


@pytest.fixture
def sysctls():
    """IPv4 sysctls set for the test, as they were afterwards (an interface's go with it)."""
    saved = []

    def set_(name, value):
        saved.append((name, sysctl(name, value)))

    yield set_
    for name, value in reversed(saved):
        if Path("/proc/sys/net/ipv4", *name.split(".")).exists():
            sysctl(name, value)


@pytest.fixture
def lan():
    """lan0 (the router's side, ROUTER_ADDR) and lanhost (LAN_ADDR) in a namespace of its own."""
    sh("ip", "netns", "add", NETNS)
    try:
        sh("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lanhost")
        sh("ip", "link", "set", "lanhost", "netns", NETNS)
        sh("ip", "addr", "add", f"{ROUTER_ADDR}/24", "dev", "lan0")
        sh("ip", "link", "set", "lan0", "up")
        for cmd in (["addr", "add", f"{LAN_ADDR}/24", "dev", "lanhost"],
                    ["link", "set", "lanhost", "up"], ["link", "set", "lo", "up"]):
            sh("ip", "-n", NETNS, *cmd)
        yield
    finally:
        subprocess.run(["ip", "link", "del", "lan0"], capture_output=True)
        subprocess.run(["ip", "netns", "del", NETNS], capture_output=True)


class Proc:
    """A process whose stdout is read a line at a time, with a timeout."""

    def __init__(self, cmd, stderr):
        self.p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=stderr)
        self.buf = b""

    def lines(self, settle=0.5):
        """The lines printed until none has come for settle seconds."""
        fd = self.p.stdout.fileno()
        while select.select([fd], [], [], settle)[0]:
            data = os.read(fd, 65536)
            if not data:
                break
            self.buf += data
        *done, self.buf = self.buf.split(b"\n")
        return [line.decode() for line in done]

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        return self.p.wait(10)


def stream(tmp_path, name, datagrams):
    """velk-mpe's stream of these (destination, ttl, payload) UDP datagrams from SOURCE."""
    pcap = tmp_path / f"{name}.pcap"
    write_pcap(pcap, [(i * 0.001, ipv4_udp(SOURCE, dst, 4000, PORT, payload, ident=i + 1,
                                           ttl=ttl))
                      for i, (dst, ttl, payload) in enumerate(datagrams)])
    out = tmp_path / f"{name}.ts"
    run_mpe("--pcap", pcap, "-o", out)
    return out.read_bytes()


def dvb0_groups():
    """The groups the host is a member of on dvb0, as /proc/net/igmp lists them."""
    groups, ours = [], False
    for line in Path("/proc/net/igmp").read_text().splitlines():
        if line[:1].isdigit():
            ours = line.split("\t")[1].split(":")[0].strip() == "dvb0"
        elif ours and line.startswith("\t"):
            word = int(line.split()[0], 16)
            groups.append(".".join(str(word >> s & 0xFF) for s in (0, 8, 16, 24)))
    return groups


def vifs():
    return [line.split()[1] for line in Path("/proc/net/ip_mr_vif").read_text().splitlines()[1:]]


def demux_fds(pid):
    """velk's filters' demux descriptors: not the one it holds, locked, for the run."""
    return sum(os.readlink(f"/proc/{pid}/fd/{fd}") == str(ADAPTER / "demux0")
               for fd in os.listdir(f"/proc/{pid}/fd")) - 1


def group_frames(capture, group_mac="01:00:5e:01:02:03"):
    return [f[42:] for f in capture.frames(settle=0.5)
            if f[0:6].hex(":") == group_mac and f[12:14] == b"\x08\x00"]


# The example the README gives, with the LAN on lan0.
ROUTER_CONF = (REPO / "etc/igmpproxy.conf.example").read_text().replace("eth1", "lan0")


def test_a_lan_host_behind_igmpproxy_gets_the_group_and_its_leave_stops_the_filter(
        tmp_path, lan, sysctls, loop):
    if not shutil.which("igmpproxy"):
        unavailable("no igmpproxy: apt-get install igmpproxy")
    status = tmp_path / "status"
    conf = tmp_path / "velk.conf"
    conf.write_text(f"device {ADAPTER}\nport 1071\nstatus_file {status}\nretune_after 3600\n"
                    "follow_groups yes\n")
    velk = subprocess.Popen([str(velk_bin()), "--no-detach", "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=(tmp_path / "velk.err").open("w"))
    router = lanhost = cap = None
    try:
        wait_for(lambda: velk.poll() is not None or status.exists(), 10,
                 what="velk's status file")
        assert velk.poll() is None, (tmp_path / "velk.err").read_text()
        sh("ip", "addr", "add", f"{DVB_ADDR}/24", "dev", "dvb0")
        sh("ip", "link", "set", "dvb0", "up")
        # The feed's sources are routed elsewhere or nowhere: no reverse-path filter on dvb0.
        for conf_ in ("all", "dvb0"):
            sysctls(f"conf.{conf_}.rp_filter", 0)
        assert demux_fds(velk.pid) == 0

        (tmp_path / "igmpproxy.conf").write_text(ROUTER_CONF)
        router_log = tmp_path / "igmpproxy.log"
        router = Proc(["igmpproxy", "-d", "-vv", str(tmp_path / "igmpproxy.conf")],
                      stderr=router_log.open("w"))
        wait_for(lambda: router.p.poll() is not None or {"dvb0", "lan0"} <= set(vifs()), 10,
                 what="the router's interfaces")
        assert router.p.poll() is None, router_log.read_text()
        assert GROUP not in dvb0_groups()

        # The LAN host joins: the router joins on dvb0, velk starts the group's filter.
        lanhost = Proc(["ip", "netns", "exec", NETNS, sys.executable, "-c", LAN_HOST],
                       stderr=subprocess.DEVNULL)
        assert lanhost.lines(settle=5) == ["joined"]
        wait_for(lambda: GROUP in dvb0_groups(), 10, what="the router's membership on dvb0")
        assert UPNP not in dvb0_groups()  # reported first, and kept off dvb0 by the whitelist
        wait_for(lambda: re.search(r"^slot \d+ membership key=0\.1\.2\.3 count=1 pid=515 "
                                   r"running=1 ", status.read_text(), re.M),
                 5, what="the group's filter held by the membership")
        assert demux_fds(velk.pid) == 1

        # The feed reaches the LAN host. The kernel makes the group's route at its first
        # datagram (igmpproxy answers its upcall), and what comes while it does may pass what
        # came before: once the first is through, the rest keep their order.
        cap = Capture("dvb0")
        kdvb.write_dvr(stream(tmp_path, "first", [(GROUP, 64, b"first")]))
        first = wait_for(lambda: lanhost.lines(), 5, what="the first datagram")
        assert first == [b"first".hex()]
        # Another group and a TTL of 1 do not: the one has no filter, the other came in on
        # dvb0 as any datagram of the group does and stayed there.
        payloads = [b"one", bytes(range(256)) * 8, b"three"]
        ts = stream(tmp_path, "feed", [(GROUP, 64, payloads[0]), (OTHER, 64, b"other group"),
                                       (GROUP, 1, b"ttl 1")]
                    + [(GROUP, 64, p) for p in payloads[1:]])
        kdvb.write_dvr(ts)
        assert group_frames(cap) == [b"first", payloads[0], b"ttl 1", *payloads[1:]]
        got = wait_for(lambda: lanhost.lines(), 5, what="the datagrams at the LAN host")
        assert [bytes.fromhex(h) for h in got] == payloads

        # The LAN host's leave: the router leaves dvb0 and velk stops the filter.
        lanhost.stop(signal.SIGKILL)
        wait_for(lambda: GROUP not in dvb0_groups(), 10, what="the router's leave on dvb0")
        wait_for(lambda: "running=1" not in status.read_text(), 5, what="the filter stopped")
        assert demux_fds(velk.pid) == 0
        kdvb.write_dvr(ts)
        assert group_frames(cap) == []
    finally:
        for p in (lanhost, router):
            if p:
                p.stop()
        if cap:
            cap.close()
        velk.terminate()
        assert velk.wait(10) == 0
