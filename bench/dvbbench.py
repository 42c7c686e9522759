#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""velk on a Linux DVB adapter under a full transponder: the CPU it takes to pass the sections
of 20 filters from the demux to dvb0. Runs inside the test VM (tests/vm/vm.py), on the
project's loopback adapter; velkbench.py --only dvb boots it.

    PYTHONPATH=tests/system:tests/vm python3 tests/vm/vm.py -- \
        /usr/bin/python3 bench/dvbbench.py [--rate BITS] [--seconds S]

A transport stream of MPE sections, every one for one of 20 joined groups, is written to dvr0
at the rate of the transponder; the kernel's demux runs in the writer's context, velk reads
the sections and writes each datagram to its TAP. velk's time on a CPU (/proc/PID/schedstat)
over the run, divided by the run's length, is its share of a core. Every loop is bounded.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    import kdvb
    from rig.datapath import run_mpe
    from rig.mpegts import ipv4_udp, write_pcap
    from rig.paths import velk_bin, velkctl_bin
except ImportError as e:
    sys.exit(f"dvbbench: {e}: run with PYTHONPATH=tests/system:tests/vm (velkbench.py does)")

PORT = 1073
FILTERS = 20
GROUPS = [f"239.1.1.{n}" for n in range(1, FILTERS + 1)]  # PIDs 0x101 to 0x114
PAYLOAD = 1400  # a UDP payload: 1428-byte datagrams, each in 8 packets
PACKET = 188


def wait_for(cond, timeout, what):
    end = time.monotonic() + timeout
    while not (v := cond()):
        if time.monotonic() > end:
            sys.exit(f"dvbbench: timed out waiting for {what}")
        time.sleep(0.05)
    return v


def oncpu(pid):
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def rx_packets(dev="dvb0"):
    return int(Path(f"/sys/class/net/{dev}/statistics/rx_packets").read_text())


def demux_counts(status):
    m = re.search(r"^demux (.*)$", status.read_text(), re.M)
    return {k: int(n) for k, n in re.findall(r"(\w+)=(\d+)", m[1])} if m else {}


def stream(tmp, rounds):
    """rounds datagrams for each group, round robin. Each group's PID gets 8 packets a
    datagram, so an even number of rounds keeps its continuity counter whole when the
    stream is written again from the start."""
    records = []
    for r in range(rounds):
        for g in GROUPS:
            n = len(records)
            records.append((n * 1e-4, ipv4_udp("198.51.100.7", g, 4000, 5000,
                                                bytes([n & 0xFF]) * PAYLOAD, ident=n & 0xFFFF)))
    pcap = tmp / "flood.pcap"
    write_pcap(pcap, records)
    out = tmp / "flood.ts"
    run_mpe("--pcap", pcap, "-o", out, timeout=120)
    return out.read_bytes(), len(records)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=int, default=80_000_000, help="bits a second (80 Mbit/s)")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of the run")
    a = ap.parse_args()
    if not (kdvb.ADAPTER / "dvr0").exists():
        sys.exit("dvbbench: no loopback adapter: run it in the VM (tests/vm/vm.py)")

    tmp = Path(tempfile.mkdtemp(prefix="dvbbench."))
    ts, _ = stream(tmp, rounds=100)
    assert len(ts) % PACKET == 0
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kdvb.loop.reset()
    conf, status = tmp / "velk.conf", tmp / "status"
    conf.write_text(f"device {kdvb.ADAPTER}\nport {PORT}\nstatus_file {status}\n"
                    "retune_after 3600\n")
    velk = subprocess.Popen([str(velk_bin()), "--no-detach", "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: velk.poll() is not None or status.exists(), 10, "velk's status file")
        if velk.poll() is not None:
            sys.exit(f"dvbbench: velk exited {velk.returncode}")
        for g in GROUPS:
            subprocess.run([str(velkctl_bin()), "--port", str(PORT), "join", g], check=True,
                           capture_output=True, timeout=10)
        wait_for(lambda: len(re.findall(r"^slot .*running=1", status.read_text(), re.M))
                 == FILTERS, 10, f"{FILTERS} running filters")

        # Chunks of whole packets, each written at its time on the transponder's clock.
        chunk = PACKET * 56
        period = chunk * 8 / a.rate
        total = int(a.seconds * a.rate / 8) // chunk * chunk
        fd = os.open(kdvb.ADAPTER / "dvr0", os.O_WRONLY)
        rx0, cpu0, dm0 = rx_packets(), oncpu(velk.pid), demux_counts(status)
        start = time.monotonic()
        written, pos, late = 0, 0, 0
        while written < total and time.monotonic() - start < a.seconds * 3:
            due = start + written / chunk * period
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            elif wait < -period:
                late += 1
            piece = ts[pos:pos + chunk]
            if len(piece) < chunk:
                piece += ts[:chunk - len(piece)]
            os.write(fd, piece)
            pos = (pos + chunk) % len(ts)
            written += chunk
        os.close(fd)
        wall = time.monotonic() - start
        time.sleep(0.5)  # what velk still had to read
        cpu = oncpu(velk.pid) - cpu0
        rx = rx_packets() - rx0
        time.sleep(1.1)  # the status file's next second
        dm = {k: v - dm0.get(k, 0) for k, v in demux_counts(status).items()}
    finally:
        velk.terminate()
        velk.wait(10)

    sent = written // (PACKET * 8)
    figures = {
        "rate_bits": a.rate, "filters": FILTERS, "seconds": round(wall, 3),
        "offered_mbit": round(written * 8 / wall / 1e6, 1),
        "datagrams_sent": sent, "frames_on_dvb0": rx, "demux": dm,
        "velk_cpu_ns": cpu, "velk_core_share": round(cpu / (wall * 1e9), 4),
        "writes_late": late,
    }
    print(f"dvb: {FILTERS} filters, {figures['offered_mbit']} Mbit/s offered for {wall:.1f} s: "
          f"{sent} datagrams, {rx} frames on dvb0, demux {dm}")
    print(f"dvb: velk on a CPU {cpu / 1e6:.0f} ms of {wall * 1e3:.0f} ms: {figures['velk_core_share'] * 100:.2f} % of a "
          f"core ({cpu / max(rx, 1):.0f} ns a frame; on this machine's processor, which under "
          "TCG is emulated: velkbench.py scales it)")
    print("dvbbench-json: " + json.dumps(figures))  # for velkbench.py
    return 0


if __name__ == "__main__":
    sys.exit(main())
