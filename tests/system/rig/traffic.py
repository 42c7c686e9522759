# SPDX-License-Identifier: ISC
"""Traffic for the demo: a minute of stream made by velk-mpe, played by the card in a loop.

Every second one datagram for each of three groups, and one for this host's own address
(eth0's, through velk's filter_0) when the configuration has a filter_0 line. start(bench)
makes the stream, starts it, and returns the lines the demo prints about it.
"""

import fcntl
import os
import socket
import struct
from pathlib import Path

from rig import mpegts as ts
from rig.datapath import host_sysctls, run_mpe

GROUPS = ("239.1.2.3", "239.1.2.4", "239.5.6.7")
PORT = 5000
SOURCE = "198.51.100.7"  # the uplink's side, somewhere beyond the satellite
RATE = 150_400  # bit/s: 100 packets a second
LENGTH = 60  # seconds before the stream starts again
RECEIVER = Path(__file__).resolve().parents[1] / "receiver.py"
SIOCGIFADDR = 0x8915


def _host_filter():
    """(address, PID) for datagrams to this host, or None: eth0's address and filter_0's PID
    from the configuration the demo wrote."""
    try:
        lines = Path("/etc/velk.conf").read_text().splitlines()
        pid = next(int(w[1]) for w in map(str.split, lines) if len(w) > 1 and w[0] == "filter_0")
    except (OSError, StopIteration, ValueError):
        return None
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            ifr = fcntl.ioctl(s.fileno(), SIOCGIFADDR, struct.pack("256s", b"eth0"))
        except OSError:
            return None
    return socket.inet_ntoa(ifr[20:24]), pid


def start(bench):
    host_sysctls()
    root = Path(bench.root) / "demo-traffic"
    root.mkdir(exist_ok=True)
    host = _host_filter()
    records, routes = [], []
    for second in range(LENGTH):
        for k, group in enumerate(GROUPS):
            text = f"{group} #{second + 1}: greetings from the transponder\n"
            records.append((second + 0.2 * k, group, text))
        if host:
            records.append((second + 0.6, host[0], f"{host[0]} #{second + 1}: for this host\n"))
    if host:
        routes = ["--route", f"{host[0]},pid={host[1]}"]
    pcap, stream = root / "demo.pcap", root / "demo.ts"
    ts.write_pcap(pcap, [(t, ts.ipv4_udp(SOURCE, dst, 4000, PORT, text.encode(), n + 1))
                         for n, (t, dst, text) in enumerate(records)])
    run_mpe("--pcap", pcap, "--rate", RATE, "--length", LENGTH, "-o", stream, *routes)
    bench.card.control(f"ts {stream} {RATE} loop")

    enter = f"nsenter --target {os.getpid()} --mount --net"
    groups = ", ".join(f"{g} (PID {ts.group_pid(g)})" for g in GROUPS)
    text = f"""
The card plays a looping stream: every second a datagram to UDP port {PORT} of each of
{groups}{f', and of {host[0]} (PID {host[1]}, filter_0)' if host else ''}.
Watch a group in a third terminal; its datagrams appear once velk has joined it:
  {enter} /usr/bin/python3 {RECEIVER} 239.1.2.3
"""
    if host:
        text += f"""The host's own datagrams come in through filter_0 from the start:
  {enter} /usr/bin/python3 {RECEIVER} {host[0]}
"""
    return text
