#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""velk on a Linux DVB adapter under a full transponder: the CPU it takes to pass the sections
of 20 filters from the demux to dvb0. Runs inside the test VM (tests/vm/vm.py), on the
project's loopback adapter; velkbench.py --only dvb boots it.

    python3 tests/vm/vm.py -- /usr/bin/python3 bench/dvbbench.py [--rate BITS] [--seconds S]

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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "system"))
sys.path.insert(0, str(HERE.parent / "tests" / "vm"))

import kdvb  # noqa: E402
from rig.datapath import run_mpe  # noqa: E402
from rig.mpegts import ipv4_udp, write_pcap  # noqa: E402
from rig.paths import velk_bin, velkctl_bin  # noqa: E402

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
    records = []
    for r in range(rounds):
        for g in SIDE_GROUPS:
            n = len(records)
            records.append((n * 1e-4, ipv4_udp("198.51.100.7", g, 4000, 5000,
                                                bytes([n & 0xFF]) * PAYLOAD, ident=n & 0xFFFF)))
    pcap = tmp / "side.pcap"
    write_pcap(pcap, records)
    out = tmp / "side.ts"
    run_mpe("--pcap", pcap, "-o", out, timeout=120)
    ts = out.read_bytes()
    # One PID: its continuity counter wraps whole when the stream starts again.
    assert len(ts) % (PACKET * 16) == 0 and len(ts) // PACKET == len(records) * DATAGRAM_PACKETS
    return ts


def write_at(ts, rate, seconds):
    """ts to dvr0 over and over for seconds, paced at rate bits a second (None: as fast as
    the adapter takes it), in chunks of 7 whole datagrams. (bytes written, seconds taken)."""
    chunk = PACKET * DATAGRAM_PACKETS * 7
    fd = os.open(kdvb.ADAPTER / "dvr0", os.O_WRONLY)
    written, pos = 0, 0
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
            piece = ts[pos:pos + chunk]
            if len(piece) < chunk:
                piece += ts[:chunk - len(piece)]
            os.write(fd, piece)
            pos = (pos + chunk) % len(ts)
            written += chunk
    finally:
        os.close(fd)
    return written, time.monotonic() - start


def run_once(ts, rate, seconds, rx):
    """One run: bytes written, datagrams sent and delivered (rx(): the interface's count),
    the VM's busy time."""
    rx0, b0 = rx(), busy_ns()
    written, wall = write_at(ts, rate, seconds)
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


def loss_free(ts, at80, top, seconds, rx):
    """The highest rate without loss: the unpaced run's if it lost nothing, else halving the
    gap between the best lossless rate and the lowest lossy one, four times."""
    if top["lost"] == 0:
        return top["offered_mbit"], []
    good = 80.0 if at80["lost"] == 0 else 0.0
    bad = top["offered_mbit"]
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


def path_figures(name, ts, a, rx, alone80):
    at80 = run_once(ts, 80e6, a.seconds, rx)
    top = run_once(ts, None, a.step_seconds, rx)
    lf, tried = loss_free(ts, at80, top, a.step_seconds, rx)
    # The writer's own cost, from its run alone, in proportion to what this run wrote.
    own = alone80["busy_ns"] * at80["sent"] / max(alone80["sent"], 1)
    cpu = at80["busy_ns"] - own
    out = {"at80": at80, "top": top, "loss_free_mbit": lf, "bisect": tried,
           "cpu_ns_per_datagram": round(cpu / max(at80["delivered"], 1))}
    print(f"dvbnet: {name}: 80 Mbit/s ({at80['offered_mbit']} offered): {at80['delivered']} of "
          f"{at80['sent']} delivered, {at80['lost']} lost, VM busy {at80['busy_ns'] / 1e6:.0f} ms,"
          f" writer alone {own / 1e6:.0f} ms: {out['cpu_ns_per_datagram'] / 1e3:.1f} us a "
          f"datagram; unpaced {top['offered_mbit']} Mbit/s: {top['delivered']} of {top['sent']}"
          f", {top['lost']} lost; loss-free to {lf:.1f} Mbit/s")
    return out


def dvb_net(a, ts, alone80, allmulti):
    """An interface of dvb_net for the PID, joined to the groups. Its own filters hold a few
    exact addresses (8 groups of the 20 pass); beyond them an operator turns on
    allmulticast, and the interface's one filter passes every group on the PID. Joins alone
    are run at 80 Mbit/s only, for what they deliver."""
    env = {**os.environ, "LD_LIBRARY_PATH": str(Path(a.versus_dvbnet).parent.parent / "lib")}
    before = set(os.listdir("/sys/class/net"))
    subprocess.run([a.versus_dvbnet, "-p", str(SIDE_PID)], check=True, env=env,
                   capture_output=True, timeout=10)
    (ifname,) = set(os.listdir("/sys/class/net")) - before
    num = int(ifname.rsplit("_", 1)[1])
    try:
        # dvb_net's interfaces start without a hardware address, which up refuses.
        subprocess.run(["ip", "link", "set", ifname, "address", "02:00:00:0a:09:02"],
                       check=True)
        subprocess.run(["ip", "link", "set", ifname, "up"], check=True)
        if allmulti:
            subprocess.run(["ip", "link", "set", ifname, "allmulticast", "on"], check=True)
        sysctls(ifname)
        sock = join_sockets(ifname)
        time.sleep(0.5)  # the interface's filters follow its list from a work queue
        name = f"dvb_net ({ifname}, {'allmulticast' if allmulti else 'joins alone'})"
        if allmulti:
            out = path_figures(name, ts, a, lambda: rx_packets(ifname), alone80)
        else:
            at80 = run_once(ts, 80e6, a.seconds, lambda: rx_packets(ifname))
            cpu = at80["busy_ns"] - alone80["busy_ns"] * at80["sent"] / max(alone80["sent"], 1)
            out = {"at80": at80, "cpu_ns_per_datagram": round(cpu / max(at80["delivered"], 1))}
            print(f"dvbnet: {name}: 80 Mbit/s: {at80['delivered']} of {at80['sent']} "
                  f"delivered, {at80['lost']} lost: {out['cpu_ns_per_datagram'] / 1e3:.1f} us "
                  "a datagram")
        sock.close()
        subprocess.run(["ip", "link", "set", ifname, "down"], check=True)
    finally:
        subprocess.run([a.versus_dvbnet, "-d", str(num)], env=env, capture_output=True,
                       timeout=10)
    return out


def side_by_side(a, tmp):
    ts = side_stream(tmp)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kdvb.loop.reset()
    # The writer alone: no filter on the PID, the demux only parses the packets.
    alone80 = run_once(ts, 80e6, a.seconds, lambda: 0)
    alone_top = run_once(ts, None, a.step_seconds, lambda: 0)
    print(f"dvbnet: the writer alone: 80 Mbit/s ({alone80['offered_mbit']} offered) VM busy "
          f"{alone80['busy_ns'] / 1e6:.0f} ms; unpaced {alone_top['offered_mbit']} Mbit/s")
    res = {"groups": FILTERS, "pid": SIDE_PID, "alone80": alone80, "alone_top": alone_top}

    res["dvb_net_joins"] = dvb_net(a, ts, alone80, allmulti=False)
    res["dvb_net"] = dvb_net(a, ts, alone80, allmulti=True)

    conf, status = tmp / "side.conf", tmp / "side.status"
    conf.write_text(f"device {kdvb.ADAPTER}\nport {PORT}\nstatus_file {status}\n"
                    "retune_after 3600\n")
    velk = subprocess.Popen([str(velk_bin()), "--no-detach", "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: velk.poll() is not None or status.exists(), 10, "velk's status file")
        if velk.poll() is not None:
            sys.exit(f"dvbbench: velk exited {velk.returncode}")
        for g in SIDE_GROUPS:
            subprocess.run([str(velkctl_bin()), "--port", str(PORT), "join", g], check=True,
                           capture_output=True, timeout=10)
        wait_for(lambda: len(re.findall(r"^slot .*pid=257 running=1", status.read_text(),
                                        re.M)) == FILTERS, 10, f"{FILTERS} running filters")
        sysctls("dvb0")
        sock = join_sockets("dvb0")
        cpu0 = oncpu(velk.pid)
        res["velk"] = path_figures("velk", ts, a, rx_packets, alone80)
        res["velk"]["velk_cpu_ns"] = oncpu(velk.pid) - cpu0
        time.sleep(1.1)
        res["velk"]["demux"] = demux_counts(status)
        sock.close()
    finally:
        velk.terminate()
        velk.wait(10)
    v, k = res["velk"], res["dvb_net"]
    res["cpu_ratio"] = v["cpu_ns_per_datagram"] / max(k["cpu_ns_per_datagram"], 1)
    res["loss_free_ratio"] = v["loss_free_mbit"] / max(k["loss_free_mbit"], 1e-9)
    print(f"dvbnet: velk / dvb_net: CPU a datagram at 80 Mbit/s {res['cpu_ratio']:.2f}x "
          f"(goal at most 1.2), loss-free rate {res['loss_free_ratio']:.2f}x (goal at least 1)")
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
    a = ap.parse_args()
    if not (kdvb.ADAPTER / "dvr0").exists():
        sys.exit("dvbbench: no loopback adapter: run it in the VM (tests/vm/vm.py)")

    tmp = Path(tempfile.mkdtemp(prefix="dvbbench."))
    if a.versus_dvbnet:
        return side_by_side(a, tmp)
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
