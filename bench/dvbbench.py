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

With --gse, the same datagrams as GSE in a DVB-S2 generic stream's baseband frames (velk-gse's,
full data fields) and velk with encapsulation gse: its CPU per PDU on dvb0.

With --versus-dvbnet DVBNET, instead: one stream of 20 groups on one PID into an interface of
the kernel's dvb_net (made with DVBNET) and into velk, in interleaved rounds with the writer
alone beside each: CPU per delivered datagram, losses, the highest loss-free rate.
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
    from rig.gse import run_gse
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


def stream(tmp, rounds, groups=GROUPS, name="flood"):
    """rounds datagrams for each group, round robin. Each group's PID gets 8 packets a
    datagram, so an even number of rounds keeps its continuity counter whole when the
    stream is written again from the start."""
    records = []
    for r in range(rounds):
        for g in groups:
            n = len(records)
            records.append((n * 1e-4, ipv4_udp("198.51.100.7", g, 4000, 5000,
                                                bytes([n & 0xFF]) * PAYLOAD, ident=n & 0xFFFF)))
    pcap = tmp / f"{name}.pcap"
    write_pcap(pcap, records)
    out = tmp / f"{name}.ts"
    run_mpe("--pcap", pcap, "-o", out, timeout=120)
    return out.read_bytes(), len(records)


# --- side by side with the kernel's dvb_net ---------------------------------------------------
#
# The same stream through the same loopback adapter, once into an interface of the kernel's
# dvb_net (made with dvbnet for the PID) and once into velk. The 20 groups share one PID, so
# that one dvb_net interface carries them all, as velk's 20 filters do: 239.K.1.1 for K = 1 to
# 20 keep their low 13 bits, 0x101, and differ in the hardware address.

SIDE_GROUPS = [f"239.{k}.1.1" for k in range(1, FILTERS + 1)]
SIDE_PID = 0x101
DATAGRAM_PACKETS = 8


def busy_ns():
    """The whole VM's time on its CPUs, all of them, not idle (from /proc/stat)."""
    f = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:9]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = f
    return (user + nice + system + irq + softirq + steal) * 1e9 / os.sysconf("SC_CLK_TCK")


def side_stream(tmp, rounds=100):
    ts, n = stream(tmp, rounds, SIDE_GROUPS, "side")
    # One PID: its continuity counter wraps whole when the stream starts again.
    assert len(ts) % (PACKET * 16) == 0 and len(ts) // PACKET == n * DATAGRAM_PACKETS
    return ts


def write_at(ts, rate, seconds):
    """ts to dvr0 over and over for seconds, paced at rate bits a second (None: as fast as
    the adapter takes it), in chunks of 7 whole datagrams (56 packets). (bytes written,
    seconds taken, chunks written more than a chunk's time late)."""
    chunk = PACKET * DATAGRAM_PACKETS * 7
    period = chunk * 8 / rate if rate else 0
    fd = os.open(kdvb.ADAPTER / "dvr0", os.O_WRONLY)
    written, pos, late = 0, 0, 0
    start = time.monotonic()
    try:
        while True:
            now = time.monotonic()
            if now - start >= seconds:
                break
            if rate:
                wait = start + written * 8 / rate - now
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
    finally:
        os.close(fd)
    return written, time.monotonic() - start, late


def run_once(ts, rate, seconds, rx):
    """One run: bytes written, datagrams sent and delivered (rx(): the interface's count),
    the VM's busy time."""
    rx0, b0 = rx(), busy_ns()
    written, wall, _ = write_at(ts, rate, seconds)
    # Until the receiving side has caught up: its count still for 0.5 s, at most 10 s.
    last, end = rx(), time.monotonic() + 10
    while time.monotonic() < end:
        time.sleep(0.5)
        if (n := rx()) == last:
            break
        last = n
    busy = busy_ns() - b0
    sent = written // (PACKET * DATAGRAM_PACKETS)
    got = rx() - rx0
    return {"rate_bits": rate, "offered_mbit": round(written * 8 / wall / 1e6, 1),
            "seconds": round(wall, 3), "sent": sent, "delivered": got,
            "lost": max(sent - got, 0), "busy_ns": busy}


def join_sockets(ifname):
    """One UDP socket on the stream's port that joins every group on ifname: the interface's
    multicast list, as an application's joins make it. Never read: the datagrams are counted
    where they enter the stack."""
    import socket
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", 5000))
    idx = socket.if_nametoindex(ifname)
    for g in SIDE_GROUPS:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(g) + bytes(4) + idx.to_bytes(4, sys.byteorder))
    return s


def sysctls(dev):
    for conf in ("all", "default", dev):
        Path(f"/proc/sys/net/ipv4/conf/{conf}/rp_filter").write_text("0")


def loss_free(ts, top, seconds, rx):
    """The highest rate without loss: the unpaced run's if it lost nothing, else halving the
    gap between the best lossless rate (80 Mbit/s, which the rounds ran) and the lowest
    lossy one, four times."""
    if top["lost"] == 0:
        return top["offered_mbit"], []
    good, bad = 80.0, top["offered_mbit"]
    tried = []
    for _ in range(4):
        mid = (good + bad) / 2
        r = run_once(ts, mid * 1e6, seconds, rx)
        tried.append({k: r[k] for k in ("offered_mbit", "sent", "delivered", "lost")})
        # A writer that could not keep the rate did not test it.
        if r["lost"] == 0 and r["offered_mbit"] >= 0.95 * mid:
            good = mid
        else:
            bad = mid
    return good, tried


class DvbNet:
    """An interface of dvb_net for the PID (made with dvbnet), joined to the groups; up only
    while it is measured. Its own filters hold a few exact addresses, and of the 20 groups 8
    pass; beyond them an operator turns on allmulticast, and its one filter passes every
    group on the PID."""

    def __init__(self, tool):
        self.tool = tool
        self.env = {**os.environ, "LD_LIBRARY_PATH": str(Path(tool).parent.parent / "lib")}
        before = set(os.listdir("/sys/class/net"))
        subprocess.run([tool, "-p", str(SIDE_PID)], check=True, env=self.env,
                       capture_output=True, timeout=10)
        (self.name,) = set(os.listdir("/sys/class/net")) - before
        self.num = int(self.name.rsplit("_", 1)[1])
        # Its interfaces start without a hardware address, which up refuses.
        self.ip("address", "02:00:00:0a:09:02")
        sysctls(self.name)
        self.ip("up")
        self.sock = join_sockets(self.name)
        self.ip("down")

    def ip(self, *args):
        subprocess.run(["ip", "link", "set", self.name, *args], check=True)

    def up(self, allmulti):
        self.ip("allmulticast", "on" if allmulti else "off")
        self.ip("up")
        time.sleep(0.5)  # its filters follow the interface's list from a work queue

    def rx(self):
        return rx_packets(self.name)

    def close(self):
        self.sock.close()
        subprocess.run(["ip", "link", "set", self.name, "down"])
        subprocess.run([self.tool, "-d", str(self.num)], env=self.env, capture_output=True,
                       timeout=10)


class Velk:
    """velk on the adapter, its 20 filters started only while it is measured."""

    def __init__(self, tmp, binary):
        conf, self.status = tmp / "side.conf", tmp / "side.status"
        conf.write_text(f"device {kdvb.ADAPTER}\nport {PORT}\nstatus_file {self.status}\n"
                        "retune_after 3600\n")
        self.status.unlink(missing_ok=True)  # the last velk's
        self.proc = subprocess.Popen([str(binary), "--no-detach", "-c", str(conf)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: self.proc.poll() is not None or
                 (self.status.exists() and Path("/sys/class/net/dvb0").exists()), 10,
                 "velk's status file and its dvb0")
        if self.proc.poll() is not None:
            sys.exit(f"dvbbench: velk exited {self.proc.returncode}")
        sysctls("dvb0")
        self.sock = join_sockets("dvb0")

    def running(self):
        return len(re.findall(r"^slot .*pid=257 running=1", self.status.read_text(), re.M))

    def ctl(self, verb, want):
        for g in SIDE_GROUPS:
            subprocess.run([str(velkctl_bin()), "--port", str(PORT), verb, g], check=True,
                           capture_output=True, timeout=10)
        wait_for(lambda: self.running() == want, 10, f"{want} running filters")

    def rx(self):
        return rx_packets("dvb0")

    def close(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(10)


def cpu_per_datagram(run, alone):
    """The VM's busy time over the writer's alone, in proportion to what each wrote, a
    datagram delivered."""
    own = alone["busy_ns"] * run["sent"] / max(alone["sent"], 1)
    return (run["busy_ns"] - own) / max(run["delivered"], 1)


def side_by_side(a, tmp):
    ts = side_stream(tmp)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kdvb.loop.reset()
    net = DvbNet(a.versus_dvbnet)
    # Another velk (--also-velk), for a change of its data path measured in the same rounds.
    others = [("velk", velk_bin())] + ([("other velk", a.also_velk)] if a.also_velk else [])
    rounds = []
    try:
        # Rounds at 80 Mbit/s, the writer alone (nothing on the PID: the demux only parses
        # the packets) beside each, so that a change in the machine's speed falls on all
        # alike; the ratio is the median round's.
        for k in range(a.rounds):
            alone = run_once(ts, 80e6, a.seconds, lambda: 0)
            net.up(allmulti=True)
            kn = run_once(ts, 80e6, a.seconds, net.rx)
            net.ip("down")
            r = {"alone": alone, "dvb_net": kn, "dvb_net_ns": round(cpu_per_datagram(kn, alone))}
            line = (f"dvbnet: round {k + 1} at 80 Mbit/s: writer alone VM busy "
                    f"{alone['busy_ns'] / 1e6:.0f} ms; dvb_net {kn['delivered']} of "
                    f"{kn['sent']} delivered, {r['dvb_net_ns'] / 1e3:.1f} us a datagram")
            for name, binary in others:
                velk = Velk(tmp, binary)
                try:
                    velk.ctl("join", FILTERS)
                    cpu0 = oncpu(velk.proc.pid)
                    vk = run_once(ts, 80e6, a.seconds, velk.rx)
                    vk["velk_cpu_ns"] = oncpu(velk.proc.pid) - cpu0
                finally:
                    velk.close()
                ns = round(cpu_per_datagram(vk, alone))
                r[name] = vk
                r[f"{name}_ns"] = ns
                r[f"{name}_ratio"] = ns / max(r["dvb_net_ns"], 1)
                line += (f"; {name} {vk['delivered']} of {vk['sent']}, {ns / 1e3:.1f} us "
                         f"({r[f'{name}_ratio']:.2f}x)")
            r["ratio"] = r["velk_ratio"]
            rounds.append(r)
            print(line)
        # What the joins alone give dvb_net.
        net.up(allmulti=False)
        joins = run_once(ts, 80e6, a.seconds, net.rx)
        net.ip("down")
        print(f"dvbnet: dvb_net with the joins alone: {joins['delivered']} of {joins['sent']} "
              "delivered")
        # As fast as the adapter takes it, then the highest rate without loss.
        alone_top = run_once(ts, None, a.step_seconds, lambda: 0)
        net.up(allmulti=True)
        kt = run_once(ts, None, a.step_seconds, net.rx)
        klf, ktried = loss_free(ts, kt, a.step_seconds, net.rx)
        net.ip("down")
        tops = {}
        for name, binary in others:
            velk = Velk(tmp, binary)
            try:
                velk.ctl("join", FILTERS)
                top = run_once(ts, None, a.step_seconds, velk.rx)
                tops[name] = (top, *loss_free(ts, top, a.step_seconds, velk.rx))
                time.sleep(1.1)
                demux = demux_counts(velk.status)
            finally:
                velk.close()
        vt, vlf, vtried = tops["velk"]
    finally:
        net.close()
    ratios = sorted(r["ratio"] for r in rounds)
    mid = sorted(rounds, key=lambda r: r["ratio"])[len(rounds) // 2]
    res = {"groups": FILTERS, "pid": SIDE_PID, "rounds": rounds, "joins_alone": joins,
           "cpu_ratio": mid["ratio"], "cpu_ratios": ratios,
           "dvb_net": {"cpu_ns_per_datagram": mid["dvb_net_ns"], "top": kt,
                       "loss_free_mbit": klf, "bisect": ktried},
           "velk": {"cpu_ns_per_datagram": mid["velk_ns"], "top": vt, "loss_free_mbit": vlf,
                    "bisect": vtried, "demux": demux},
           "alone_top": alone_top}
    res["loss_free_ratio"] = vlf / max(klf, 1e-9)
    if a.also_velk:
        ot, olf, otried = tops["other velk"]
        oratios = sorted(r["other velk_ratio"] for r in rounds)
        res["other_velk"] = {"binary": a.also_velk, "cpu_ratios": oratios,
                             "cpu_ratio": oratios[len(oratios) // 2], "top": ot,
                             "loss_free_mbit": olf, "bisect": otried}
        print(f"dvbnet: the other velk ({a.also_velk}): CPU a datagram "
              f"{res['other_velk']['cpu_ratio']:.2f}x dvb_net's, the median round; unpaced "
              f"{ot['offered_mbit']} Mbit/s, {ot['lost']} of {ot['sent']} lost, loss-free to "
              f"{olf:.1f}")
    print(f"dvbnet: unpaced: the writer alone {alone_top['offered_mbit']} Mbit/s; dvb_net "
          f"{kt['offered_mbit']} Mbit/s, {kt['lost']} of {kt['sent']} lost, loss-free to "
          f"{klf:.1f}; velk {vt['offered_mbit']} Mbit/s, {vt['lost']} of {vt['sent']} lost, "
          f"loss-free to {vlf:.1f}")
    print(f"dvbnet: velk / dvb_net: CPU a datagram at 80 Mbit/s {res['cpu_ratio']:.2f}x, the "
          f"median of {len(rounds)} rounds ({', '.join(f'{x:.2f}' for x in ratios)}; goal at "
          f"most 1.2); loss-free rate {res['loss_free_ratio']:.2f}x (goal at least 1)")
    print("dvbnet-json: " + json.dumps(res))
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=int, default=80_000_000, help="bits a second (80 Mbit/s)")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of the run")
    ap.add_argument("--versus-dvbnet", metavar="DVBNET",
                    help="instead: the same stream side by side into the kernel's dvb_net "
                    "(an interface DVBNET makes) and into velk")
    ap.add_argument("--step-seconds", type=float, default=4.0,
                    help="with --versus-dvbnet: the length of each run above 80 Mbit/s")
    ap.add_argument("--also-velk", metavar="VELK",
                    help="with --versus-dvbnet: another velk binary measured in the same "
                    "rounds")
    ap.add_argument("--gse", action="store_true",
                    help="the datagrams as GSE in baseband frames, velk with encapsulation gse")
    ap.add_argument("--rounds", type=int, default=5,
                    help="with --versus-dvbnet: rounds at 80 Mbit/s (--seconds each)")
    a = ap.parse_args()
    if not (kdvb.ADAPTER / "dvr0").exists():
        sys.exit("dvbbench: no loopback adapter: run it in the VM (tests/vm/vm.py)")

    tmp = Path(tempfile.mkdtemp(prefix="dvbbench."))
    if a.versus_dvbnet:
        return side_by_side(a, tmp)
    ts, count = stream(tmp, rounds=100)
    gse = ""
    if a.gse:
        records = [ipv4_udp("198.51.100.7", g, 4000, 5000, bytes([n & 0xFF]) * PAYLOAD,
                            ident=n & 0xFFFF)
                   for n, g in enumerate(GROUPS[i % FILTERS] for i in range(count))]
        ts = run_gse(tmp, records)[0].read_bytes()
        gse = "delivery DVB-S2\nmodulation 8PSK\nencapsulation gse\n"
    assert len(ts) % PACKET == 0
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kdvb.loop.reset()
    conf, status = tmp / "velk.conf", tmp / "status"
    conf.write_text(f"device {kdvb.ADAPTER}\nport {PORT}\nstatus_file {status}\n"
                    "retune_after 3600\n" + gse)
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
        rx0, cpu0, dm0 = rx_packets(), oncpu(velk.pid), demux_counts(status)
        written, wall, late = write_at(ts, a.rate, a.seconds)
        time.sleep(0.5)  # what velk still had to read
        cpu = oncpu(velk.pid) - cpu0
        rx = rx_packets() - rx0
        time.sleep(1.1)  # the status file's next second
        dm = {k: v - dm0.get(k, 0) for k, v in demux_counts(status).items()}
    finally:
        velk.terminate()
        velk.wait(10)

    # The GSE stream is written whole again and again: a frame cut where it starts again is
    # lost with its PDUs.
    sent = written * count // len(ts) if a.gse else written // (PACKET * 8)
    figures = {
        "rate_bits": a.rate, "filters": FILTERS, "gse": a.gse, "seconds": round(wall, 3),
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
