#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""velk's benchmarks, on the simulated card in private namespaces (the system tests' rig,
tests/system/rig).

    make bench                          # as root; installs hyperfine, time, linux-perf, valgrind
    PYTHONPATH=tests/system /usr/bin/python3 bench/velkbench.py [--only PART,...]
        [--idle-seconds S] [--json FILE]

Parts, in the order they run:
  idle        wake-ups and CPU time of an idle velk: trace mode, daemon mode, daemon mode with -w
  throughput  datagrams per second and CPU per datagram: velk against a bare receive loop
              (and the same loop waiting as velk waits), ignored types and dropped senders;
              join/leave pairs against the bare loop doing the same card requests and the
              card's round trip alone; velk's memory over the whole run
  callgrind   user-space instructions per datagram (stable on a noisy machine)
  latency     join sent -> SETBFILTER reaching the stand-in, idle and under a flood
  startup     exec -> control socket bound
  demux       the stand-in's demultiplexer: bench/demux.sh, when it exists

docs/benchmarks.md explains each method and records the figures. Every loop here is bounded
in count and time, and all traffic stays on the loopback of a private network namespace.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    from rig import (REPO, Bench, BenchUnavailable, config, ip, mount, simcard_bin, umount,
                     velk_bin, wait_bound)
except ImportError as e:
    sys.exit(f"velkbench: {e}: run with PYTHONPATH=tests/system (make bench does)")

TOOLS = ("recvloop", "flood", "latency", "cardloop", "startup")
PARTS = ("idle", "throughput", "callgrind", "latency", "startup", "demux")
PACKAGES = {"hyperfine": "hyperfine", "perf": "linux-perf", "valgrind": "valgrind",
            "/usr/bin/time": "time"}
BASE_PORT = 1061  # the bare receive loop, beside velk's 1060
PSELECT_PORT = 1062  # the bare loop waiting as velk waits
DROP_ADDR = "10.9.9.9"  # a local sender velk does not allow (loopback of the namespace)
SETBFILTER_LEN = 40 + 32 + 44  # FUSE header, ioctl header, the filter record


def say(*a):
    print(*a, flush=True)


# --- the tools ------------------------------------------------------------------------------

def build_dir():
    return Path(os.environ.get("VELK_BUILD") or velk_bin().parents[1])


def tools():
    """Paths of the bench programs: the CMake build's when current, else built here."""
    out, paths = build_dir() / "bench-tools", {}
    for name in TOOLS:
        src = REPO / "bench" / f"{name}.cpp"
        newest = max(p.stat().st_mtime for p in (src, REPO / "bench/udpq.hpp",
                                                 REPO / "daemon/velk.h"))
        made = build_dir() / "bench" / f"velk-{name}"
        if made.exists() and made.stat().st_mtime >= newest:
            paths[name] = str(made)
            continue
        binary = out / f"velk-{name}"
        if not binary.exists() or binary.stat().st_mtime < newest:
            out.mkdir(parents=True, exist_ok=True)
            cmd = [os.environ.get("CXX", "c++"), "-std=c++20", "-O2", "-g", "-Wall", "-Wextra",
                   "-Werror", "-fno-exceptions", "-fno-rtti", "-Wl,--as-needed",
                   f"-I{REPO / 'daemon'}", "-o", str(binary), str(src)]
            say("build:", " ".join(cmd))
            subprocess.run(cmd, check=True)
        paths[name] = str(binary)
    return paths


def missing_packages(parts):
    need = {"hyperfine": {"startup"}, "perf": {"idle", "latency"}, "valgrind": {"callgrind"},
            "/usr/bin/time": {"throughput"}}
    return sorted({PACKAGES[t] for t, used in need.items()
                   if used & set(parts) and not shutil.which(t)})


def hw_counters():
    """Whether perf can count instructions here (not on many virtual machines)."""
    if not shutil.which("perf"):
        return False
    r = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"],
                       capture_output=True, text=True)
    return r.returncode == 0 and "not supported" not in r.stderr and "<not" not in r.stderr


# --- processes ------------------------------------------------------------------------------

def status(pid):
    """The counters of /proc/PID/status that matter here, as integers (kB for memory)."""
    keys = ("VmRSS", "VmHWM", "RssAnon", "RssFile", "voluntary_ctxt_switches",
            "nonvoluntary_ctxt_switches")
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        k, _, v = line.partition(":")
        if k in keys:
            out[k] = int(v.split()[0])
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def oncpu_ns(pid):
    """Time on a CPU, user and kernel, in nanoseconds (the scheduler's own account)."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def cputicks_s(pid):
    """utime + stime of /proc/PID/stat, in seconds (clock-tick resolution)."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def new_bench(root, name):
    path = root / name
    path.mkdir()
    return Bench(path)


def keyvals(line):
    return {k: float(v) if "." in v else int(v)
            for k, v in (t.split("=", 1) for t in line.split() if "=" in t)}


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def spread(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "runs": len(values)}


class Cpus:
    """The receiver on a CPU of its own, senders on the others (on machines with 3 or more)."""

    def __init__(self):
        self.all = sorted(os.sched_getaffinity(0))
        self.split = len(self.all) >= 3

    def receiver(self, pid):
        if self.split:
            os.sched_setaffinity(pid, {self.all[-1]})

    def senders(self):
        return {"preexec_fn": lambda: os.sched_setaffinity(0, self.all[:-1])} if self.split \
            else {}


def velk_status_counts(path):
    text = Path(path).read_text()
    nums = {}
    for kind in ("datagrams", "dropped"):
        m = re.search(rf"^{kind} (.*)$", text, re.M)
        nums.update(keyvals(m.group(1)))
    return nums


def next_status(path, timeout=5):
    """The status file as the next tick writes it."""
    before = os.stat(path).st_mtime_ns
    deadline = time.monotonic() + timeout
    while os.stat(path).st_mtime_ns == before:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{path} was not rewritten in {timeout} s")
        time.sleep(0.05)
    return velk_status_counts(path)


def find_velk(bench, parent=None, timeout=10):
    """velk's pid: the daemon that forked off, or the child of a wrapper such as time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for pid in bench.processes("velk"):
            try:
                stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if stat[0] != "Z" and (parent is None or int(stat[1]) == parent):
                return pid
        time.sleep(0.01)
    raise RuntimeError("velk not found")


# --- the flood ------------------------------------------------------------------------------

class Flood:
    def __init__(self, tool, cpus, senders, perf_events=None):
        self.tool, self.cpus, self.senders = tool, cpus, senders
        self.perf_events = perf_events

    def argv(self, kind, count, port, senders=None, seconds=300, fill=0.4):
        a = [self.tool, "--kind", kind, "--count", str(count), "--port", str(port),
             "--senders", str(senders or self.senders), "--seconds", str(seconds),
             "--fill", str(fill)]
        if kind == "dropped":
            a += ["--src", DROP_ADDR, "--dst", DROP_ADDR]
        return a

    def run(self, kind, count, port, senders=None):
        r = subprocess.run(self.argv(kind, count, port, senders), capture_output=True, text=True,
                           timeout=600, **self.cpus.senders())
        if r.returncode != 0:
            raise RuntimeError(f"velk-flood {kind}: {r.stderr.strip()} {r.stdout.strip()}")
        return keyvals(r.stdout)

    def start(self, kind, port, seconds):
        return subprocess.Popen(self.argv(kind, 0, port, seconds=seconds),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                **self.cpus.senders())


def measure(flood, pid, kind, count, port, senders=None):
    """CPU and wall time of the receiver pid over one flood; per datagram it took in. Where
    perf can count (flood.perf_events), its counts per datagram too."""
    counter = PerfStat(pid, flood.perf_events) if flood.perf_events else None
    st0, cpu0 = status(pid), oncpu_ns(pid)
    r = flood.run(kind, count, port, senders)
    cpu1, st1 = oncpu_ns(pid), status(pid)
    handled = r["sent"] - r["drops"]
    m = {"kind": kind, "handled": handled, "drops": r["drops"], "seconds": r["seconds"],
         "per_s": handled / r["seconds"], "cpu_ns": (cpu1 - cpu0) / handled,
         "wall_ns": r["seconds"] * 1e9 / handled,
         # each time the queue ran dry the receiver slept: few means it was kept busy
         "sleeps": st1["voluntary_ctxt_switches"] - st0["voluntary_ctxt_switches"],
         "starved": r["starved"]}
    if counter:
        m["perf_per_datagram"] = {k: v / handled for k, v in counter.stop().items()}
    return m


class PerfStat:
    """perf stat attached to a running process until stop(); the counts by event."""

    def __init__(self, pid, events):
        fd, name = tempfile.mkstemp(prefix="velkbench-perf-")
        os.close(fd)
        self.out = Path(name)
        self.proc = subprocess.Popen(["perf", "stat", "-x,", "-o", str(self.out), "-e", events,
                                      "-p", str(pid)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        time.sleep(0.3)  # attached

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(30)
        counts = perf_counts(self.out)
        self.out.unlink()
        return counts


def perf_counts(path):
    """perf stat -x, output: the count of each event."""
    counts = {}
    for line in Path(path).read_text().splitlines():
        f = line.split(",")
        if len(f) > 3 and f[2]:  # a task that never ran is "<not counted>"
            counts[f[2]] = float(f[0]) if f[0][:1].isdigit() else 0.0
    return counts


# --- part: throughput and memory ------------------------------------------------------------

def part_throughput(t, a, root):
    cpus = Cpus()
    events = a.perf_events or ("instructions:u,instructions:k" if hw_counters() else None)
    flood = Flood(t["flood"], cpus, a.senders, events)
    res = {"perf_events": events, "count": a.count, "rounds": a.rounds, "senders": a.senders,
           "pairs": a.pairs, "cpus": len(cpus.all)}
    bench = new_bench(root, "throughput")
    bench.start()
    try:
        ip("addr", "add", f"{DROP_ADDR}/32", "dev", "lo")
        os.makedirs("/run/velk", exist_ok=True)
        config(bench, "status_file /run/velk/status\n")
        timev = root / "velk.time-v"
        wrapper = bench.run(["/usr/bin/time", "-v", "-o", timev, velk_bin()], name="velk")
        wait_bound()
        vpid = find_velk(bench, parent=wrapper.pid)
        if not os.path.exists("/run/velk/status"):
            raise RuntimeError(f"{velk_bin()} wrote no status file: it did not read "
                               "/etc/velk.conf (a build configured for another sysconfdir?)")
        base = bench.run([t["recvloop"], str(BASE_PORT)], name="recvloop")
        wait_bound(BASE_PORT)
        # The same loop waiting as velk waits, to tell its wait from the rest of its work.
        pwait = bench.run([t["recvloop"], "--pselect", str(PSELECT_PORT)], name="recvloop")
        wait_bound(PSELECT_PORT)
        for pid in (vpid, base.pid, pwait.pid):
            cpus.receiver(pid)

        # Warm-up: every page the request path touches is touched once,
        sent, base_sent = {"other": 0, "disallowed": 0}, 0
        for kind, key in (("ignored", "other"), ("dropped", "disallowed")):
            r = flood.run(kind, 20000, 1060)
            sent[key] += r["sent"] - r["drops"]
            r = flood.run(kind, 20000, BASE_PORT)
            base_sent += r["sent"] - r["drops"]
            flood.run(kind, 20000, PSELECT_PORT)
        # and every periodic path has run: the first tick allocates stdout's buffer
        next_status("/run/velk/status")
        next_status("/run/velk/status")
        warm = sent["other"] + sent["disallowed"]
        mem0 = status(vpid)
        say(f"throughput: velk pid {vpid}, VmRSS {mem0['VmRSS']} kB after warm-up")

        runs = {(w, k): [] for w in ("velk", "base", "pselect") for k in ("ignored", "dropped")}
        for rnd in range(a.rounds):
            for kind, key in (("ignored", "other"), ("dropped", "disallowed")):
                order = [("velk", vpid, 1060), ("base", base.pid, BASE_PORT),
                         ("pselect", pwait.pid, PSELECT_PORT)]
                for who, pid, port in order[rnd % 3:] + order[:rnd % 3]:
                    m = measure(flood, pid, kind, a.count, port)
                    runs[(who, kind)].append(m)
                    if who == "velk":
                        sent[key] += m["handled"]
                    elif who == "base":
                        base_sent += m["handled"]
                    say(f"  round {rnd + 1} {who:7} {kind:8} {m['per_s']:>10.0f}/s "
                        f"cpu {m['cpu_ns']:6.0f} ns/datagram  sleeps {m['sleeps']} "
                        f"drops {m['drops']}")
        counted = next_status("/run/velk/status")
        mem1 = status(vpid)

        for kind in ("ignored", "dropped"):
            v = [m["cpu_ns"] for m in runs[("velk", kind)]]
            b = [m["cpu_ns"] for m in runs[("base", kind)]]
            pw = [m["cpu_ns"] for m in runs[("pselect", kind)]]
            ratios = [x / y for x, y in zip(v, b)]
            res[kind] = {
                "velk_cpu_ns": spread(v), "base_cpu_ns": spread(b),
                "pselect_loop_cpu_ns": spread(pw),
                "velk_over_pselect_loop": statistics.median(v) / statistics.median(pw),
                "velk_per_s": spread([m["per_s"] for m in runs[("velk", kind)]]),
                "base_per_s": spread([m["per_s"] for m in runs[("base", kind)]]),
                "ratio": spread(ratios),
                "ratio_of_medians": statistics.median(v) / statistics.median(b),
                "perf_per_datagram": {w: perf_medians(runs[(w, kind)])
                                      for w in ("velk", "base", "pselect")} if events else None,
                "velk_sleeps": sum(m["sleeps"] for m in runs[("velk", kind)]),
                "base_sleeps": sum(m["sleeps"] for m in runs[("base", kind)]),
                "drops": sum(m["drops"] for m in runs[("velk", kind)] + runs[("base", kind)]),
                "goal": "velk within 1.5x of the baseline's CPU per datagram",
                "met": statistics.median(v) / statistics.median(b) <= 1.5,
            }
        res["counted"] = {k: {"sent": sent[k], "velk_counted": counted[k]} for k in sent}
        if any(counted[k] != sent[k] for k in sent):
            raise RuntimeError(f"velk's counters {counted} disagree with what it took in {sent}")

        # Join/leave pairs while the status file is rewritten after each filter change.
        st = bench.card.state().requests
        m = measure(flood, vpid, "joinleave", 2 * a.pairs, 1060, senders=1)
        st2 = bench.card.state().requests
        check_pairs(st, st2, a.pairs)
        res["joinleave_status_file"] = m
        say(f"  join/leave with the status file: {m['wall_ns'] / 1000:.1f} us/request wall, "
            f"{m['cpu_ns'] / 1000:.1f} us CPU")
        mem2 = status(vpid)
        total = sent["other"] + sent["disallowed"] + 2 * a.pairs
        res["memory"] = {"requests": total - warm, "after_warmup": mem0,
                         "after_floods": mem1, "after_all": mem2,
                         "growth_kb": mem2["VmRSS"] - mem0["VmRSS"],
                         "needed": needed(velk_bin())}

        # velk's own figures, no status file: join/leave against the card alone.
        # Trace mode has no handlers: SIGTERM's default action ends velk (SIGINT would not:
        # time ignores it, and so does its child)
        os.kill(vpid, signal.SIGTERM)
        wrapper.wait(10)
        base.stop()
        pwait.stop()
        res["memory"]["time_v_max_rss_kb"] = int(re.search(
            r"Maximum resident set size \(kbytes\): (\d+)", timev.read_text()).group(1))
        got = keyvals(base.read_all().decode())["datagrams"]
        if got != base_sent:
            raise RuntimeError(f"the baseline took in {got} datagrams, not {base_sent}")

        config(bench, "")
        velk = bench.start_velk()
        wait_bound()
        bare = bench.run([t["recvloop"], str(BASE_PORT), "/dev/video"], name="recvloop")
        wait_bound(BASE_PORT)
        for pid in (velk.pid, bare.pid):
            cpus.receiver(pid)
        for port in (1060, BASE_PORT):
            flood.run("joinleave", 2000, port, senders=1)  # warm-up
        jl, jb, card = [], [], []
        for _ in range(a.rounds):
            for runs, pid, port in ((jl, velk.pid, 1060), (jb, bare.pid, BASE_PORT)):
                st = bench.card.state().requests
                runs.append(measure(flood, pid, "joinleave", 2 * a.pairs, port, senders=1))
                check_pairs(st, bench.card.state().requests, a.pairs)
            # The card alone, from the receivers' CPU.
            pin = {"preexec_fn": lambda: cpus.receiver(0)}
            r = subprocess.run([t["cardloop"], "--pairs", str(a.pairs)], capture_output=True,
                               text=True, timeout=600, check=True, **pin)
            card.append(keyvals(r.stdout))
            say(f"  join/leave velk {jl[-1]['wall_ns'] / 1000:6.1f} us/request (cpu "
                f"{jl[-1]['cpu_ns'] / 1000:.1f} us); bare loop {jb[-1]['wall_ns'] / 1000:6.1f} "
                f"us (cpu {jb[-1]['cpu_ns'] / 1000:.1f} us); card alone "
                f"{card[-1]['seconds'] / (2 * a.pairs) * 1e6:6.1f} us/ioctl")
        velk.stop()
        bare.stop()
        wall = [m["wall_ns"] / 1000 for m in jl]
        cpu = [m["cpu_ns"] / 1000 for m in jl]
        bwall = [m["wall_ns"] / 1000 for m in jb]
        bcpu = [m["cpu_ns"] / 1000 for m in jb]
        res["joinleave"] = {
            "velk_wall_us": spread(wall), "velk_cpu_us": spread(cpu),
            "bare_wall_us": spread(bwall), "bare_cpu_us": spread(bcpu),
            "velk_over_bare_wall_us": spread([x - y for x, y in zip(wall, bwall)]),
            "velk_over_bare_cpu_us": spread([x - y for x, y in zip(cpu, bcpu)]),
            "card_wall_us": spread([c["seconds"] / (2 * a.pairs) * 1e6 for c in card]),
            "card_client_cpu_us": spread([c["cpu_seconds"] / (2 * a.pairs) * 1e6
                                          for c in card]),
            "velk_per_s": spread([m["per_s"] for m in jl]),
        }
    finally:
        bench.close()
    return res


def needed(binary):
    r = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True)
    return re.findall(r"\(NEEDED\).*\[(.+)\]", r.stdout)


def perf_medians(runs):
    return {e: statistics.median(m["perf_per_datagram"][e] for m in runs)
            for e in runs[0]["perf_per_datagram"]}


def check_pairs(before, after, pairs):
    for req in ("SETBFILTER", "SHUTDOWN"):
        if after[req] - before[req] != pairs:
            raise RuntimeError(f"{pairs} pairs made {after[req] - before[req]} {req}: "
                               "a join or leave was lost")


# --- part: callgrind ------------------------------------------------------------------------

def callgrind_run(bench, t, root, who, kind, count, port):
    out = root / f"callgrind.{who}.{kind}.{count}.{len(os.listdir(root))}"
    prog = {"velk": [str(velk_bin())], "base": [t["recvloop"], str(port)],
            "pselect": [t["recvloop"], "--pselect", str(port)]}[who]
    proc = bench.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *prog],
                     name="callgrind")
    wait_bound(port, timeout=60)
    handled = 0
    if count:
        flood = Flood(t["flood"], Cpus(), 2)
        r = flood.run(kind, count, port, senders=1 if kind == "joinleave" else 2)
        handled = r["sent"] - r["drops"]
    proc.stop(signal.SIGTERM, timeout=60)
    text = out.read_text()
    return handled, int(re.search(r"^totals: (\d+)", text, re.M).group(1))


def part_callgrind(t, a, root):
    res = {}
    bench = new_bench(root, "callgrind")
    bench.start()
    try:
        ip("addr", "add", f"{DROP_ADDR}/32", "dev", "lo")
        small, large = a.callgrind_count // 6, a.callgrind_count
        os.makedirs("/run/velk", exist_ok=True)
        cases = [("base", "ignored", BASE_PORT, small, large, ""),
                 ("pselect", "ignored", PSELECT_PORT, small, large, ""),
                 ("velk", "ignored", 1060, small, large, ""),
                 ("velk", "dropped", 1060, small, large, ""),
                 ("velk", "joinleave", 1060, small // 10, large // 10, ""),
                 ("velk", "joinleave", 1060, small // 10, large // 10,
                  "status_file /run/velk/status\n")]
        for who, kind, port, n1, n2, conf in cases:
            config(bench, conf)
            if kind == "joinleave":
                n1, n2 = 2 * (n1 // 2), 2 * (n2 // 2)
            h1, i1 = callgrind_run(bench, t, root, who, kind, n1, port)
            h2, i2 = callgrind_run(bench, t, root, who, kind, n2, port)
            per = (i2 - i1) / (h2 - h1)
            unit = "request" if kind == "joinleave" else "datagram"
            name = f"{who}_{kind}" + ("_status_file" if conf else "")
            res[name] = {"instructions_per_" + unit: per, "runs": [[h1, i1], [h2, i2]]}
            say(f"callgrind: {name}: {per:.0f} user-space instructions per {unit}")
    finally:
        bench.close()
    res["ratio_ignored"] = (res["velk_ignored"]["instructions_per_datagram"]
                            / res["base_ignored"]["instructions_per_datagram"])
    return res


# --- part: latency --------------------------------------------------------------------------

def perf_has(event):
    r = subprocess.run(["perf", "list", event], capture_output=True, text=True)
    return event in r.stdout


def latency_run(bench, t, root, vpid, port, count, gap_us, name):
    """Pairs sent by velk-latency, timed by perf in the kernel: the client's sys_enter_sendto
    of each join, then the first FUSE request of the filter record's size that velk sends the
    stand-in's connection (or, without fuse tracepoints, velk's first wake-up of the stand-in)."""
    client = subprocess.Popen([t["latency"], "--count", str(count), "--gap-us", str(gap_us),
                               "--port", str(port)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if client.stdout.readline() != "ready\n":
        raise RuntimeError("velk-latency did not start")
    data = root / f"perf.{name}"
    if perf_has("fuse:fuse_request_send"):
        conn = os.stat(bench.card.mountpoint).st_dev
        target = ["-e", "fuse:fuse_request_send", "--filter",
                  f"opcode == 39 && len == {SETBFILTER_LEN} && connection == {conn}"]
    else:
        target = ["-e", "sched:sched_wakeup", "--filter", f"pid == {bench.card.proc.pid}"]
    rec = subprocess.Popen(["perf", "record", "-q", "-k", "CLOCK_MONOTONIC", "-o", str(data),
                            "-p", f"{client.pid},{vpid}", "-e", "syscalls:sys_enter_sendto",
                            "--filter", f"common_pid == {client.pid}", *target],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # perf attaches
    client.stdin.write("go\n")
    client.stdin.flush()
    out = client.stdout.read()
    client.wait(120)
    rec.send_signal(signal.SIGINT)
    err = rec.communicate(timeout=60)[1]
    script = subprocess.run(["perf", "script", "-i", str(data), "--ns", "-F", "pid,time,event"],
                            capture_output=True, text=True, timeout=120)
    if script.returncode != 0:
        raise RuntimeError(f"perf: {err} {script.stderr}")
    sends, arrivals = [], []
    for line in script.stdout.splitlines():
        parts = line.split()
        if len(parts) < 3:
            continue
        ts = float(parts[1].rstrip(":"))
        (sends if parts[2].startswith("syscalls:") else arrivals).append(ts)
    joins = sends[0::2]
    lat, lost, j = [], 0, 0
    for i, t0 in enumerate(joins):
        limit = joins[i + 1] if i + 1 < len(joins) else float("inf")
        while j < len(arrivals) and arrivals[j] < t0:
            j += 1
        if j < len(arrivals) and arrivals[j] < limit:
            lat.append(arrivals[j] - t0)
            j += 1
        else:
            lost += 1
    # The card's own clock (CLOCK_MONOTONIC, milliseconds) for the last joins it kept.
    events = [e.time for e in bench.card.state().events_of("SETBFILTER")]
    tail = min(len(events), len(joins))
    card = sorted(e - s for e, s in zip(events[-tail:], joins[-tail:]))
    us = [x * 1e6 for x in lat]
    return {"samples": len(us), "lost": lost, "client": out.strip(),
            "p50_us": pct(us, 50), "p90_us": pct(us, 90), "p99_us": pct(us, 99),
            "max_us": max(us), "min_us": min(us),
            "card_clock_p50_ms": card[len(card) // 2] * 1000 if card else None,
            "method": target[1]}


def part_latency(t, a, root):
    res = {}
    cpus = Cpus()
    bench = new_bench(root, "latency")
    bench.start()
    tracing = False
    try:
        if not os.listdir("/sys/kernel/tracing"):
            mount("tracefs", "/sys/kernel/tracing", "tracefs")
            tracing = True
        config(bench, "")
        velk = bench.start_velk("-q")  # no tick for 300 s after the first, and no watchdog
        velk.wait(10)
        wait_bound()
        vpid = find_velk(bench)
        # The floor: the bare loop sending the same SETBFILTER for each join.
        bare = bench.run([t["recvloop"], str(BASE_PORT), "/dev/video"], name="recvloop")
        wait_bound(BASE_PORT)
        for pid in (vpid, bare.pid):
            cpus.receiver(pid)
        time.sleep(1.5)  # velk's first lock report (and its card request) is behind us
        for who, pid, port in (("velk", vpid, 1060), ("bare", bare.pid, BASE_PORT)):
            r = res[who] = {}
            r["idle"] = latency_run(bench, t, root, pid, port, a.latency_samples, 2000,
                                    f"{who}.idle")
            flood = Flood(t["flood"], cpus, a.senders).start("ignored", port, seconds=300)
            time.sleep(0.5)
            r["flood"] = latency_run(bench, t, root, pid, port, a.latency_samples, 4000,
                                     f"{who}.flood")
            flood.send_signal(signal.SIGTERM)
            r["flood"]["flood"] = keyvals(flood.communicate(timeout=30)[0])
            for k in ("idle", "flood"):
                say(f"latency {who} {k}: p50 {r[k]['p50_us']:.0f} us, p90 {r[k]['p90_us']:.0f} "
                    f"us, p99 {r[k]['p99_us']:.0f} us ({r[k]['samples']} samples, "
                    f"{r[k]['lost']} lost)")
            say(f"  the flood: {r['flood']['flood']}")
        if tracing:
            umount("/sys/kernel/tracing")
    finally:
        bench.close()
    return res


# --- part: start-up -------------------------------------------------------------------------

def part_startup(t, a, root):
    res = {}
    bench = new_bench(root, "startup")
    bench.start()
    try:
        config(bench, (REPO / "etc" / "velk.conf").read_text())  # the file velk ships with
        r = subprocess.run([t["startup"], "--runs", str(a.startup_runs), "--", str(velk_bin())],
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError(f"velk-startup: {r.stderr}")
        lines = r.stdout.split()
        ms = [int(x) / 1e6 for x in lines[:-2]]
        res["exec_to_bound_ms"] = {"median": statistics.median(ms), "p90": pct(ms, 90),
                                   "min": min(ms), "max": max(ms), "runs": len(ms)}
        res["poll_ns"] = keyvals(" ".join(lines[-2:]))["poll_ns"]
        res["goal"] = "median under 5 ms"
        res["met"] = res["exec_to_bound_ms"]["median"] < 5
        say(f"startup: exec -> bound median {res['exec_to_bound_ms']['median']:.2f} ms, "
            f"p90 {res['exec_to_bound_ms']['p90']:.2f} ms")
        # The floor: a libc program that binds the port first thing (exec, loader, libc).
        r = subprocess.run([t["startup"], "--runs", str(a.startup_runs), "--", t["recvloop"]],
                           capture_output=True, text=True, timeout=600, check=True)
        floor = [int(x) / 1e6 for x in r.stdout.split()[:-2]]
        res["bare_loop_exec_to_bound_ms"] = {"median": statistics.median(floor),
                                             "p90": pct(floor, 90)}
        say(f"startup: the bare loop, exec -> bound median {statistics.median(floor):.2f} ms")
        js = root / "hyperfine.json"
        h = subprocess.run(["hyperfine", "-N", "--style", "none", "--warmup", "3", "--runs",
                            str(a.hyperfine_runs), "--export-json", str(js),
                            f"{t['startup']} --runs 1 -- {velk_bin()}"],
                           capture_output=True, text=True, timeout=600)
        if h.returncode == 0:
            hr = json.loads(js.read_text())["results"][0]
            res["hyperfine_cycle_ms"] = {"median": hr["median"] * 1e3, "mean": hr["mean"] * 1e3,
                                         "stddev": hr["stddev"] * 1e3, "min": hr["min"] * 1e3}
            say(f"startup: hyperfine, fork + exec + bound + kill: median "
                f"{hr['median'] * 1e3:.2f} ms")
    finally:
        bench.close()
    return res


# --- part: idle -----------------------------------------------------------------------------

IDLE_MODES = {"trace": [], "daemon": ["-q"], "daemon-watchdog": ["-q", "-w"]}


def idle_child(mode, seconds, out):
    """One idle velk in a bench of its own; run as a separate process of this script."""
    root = Path(tempfile.mkdtemp(prefix=f"velk-idle-{mode}-"))
    bench = Bench(root)
    bench.start()
    try:
        config(bench, "")
        argv = [str(velk_bin()), *IDLE_MODES[mode]]
        # Trace mode's status line goes nowhere: nothing here would drain a pipe for it.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        if mode != "trace":
            proc.wait(10)
        wait_bound()
        pid = find_velk(bench) if mode != "trace" else proc.pid
        time.sleep(2)  # past start-up and the first tick
        card0, st0, cpu0, tk0 = bench.card.state(), status(pid), oncpu_ns(pid), cputicks_s(pid)
        mark = bench.syslog.mark()
        perf_out = root / "perf-stat.csv"
        t0 = time.monotonic()
        subprocess.run(["perf", "stat", "-x,", "-o", str(perf_out), "-e",
                        "context-switches,task-clock", "-p", str(pid), "--", "sleep",
                        str(seconds)], check=True, timeout=seconds + 60)
        elapsed = time.monotonic() - t0
        card1, st1, cpu1, tk1 = bench.card.state(), status(pid), oncpu_ns(pid), cputicks_s(pid)
        perf = perf_counts(perf_out)
        card = {k: card1.requests[k] - card0.requests[k] for k in card0.requests}
        feeds = card1.watchdog.feeds - card0.watchdog.feeds
        vol = st1["voluntary_ctxt_switches"] - st0["voluntary_ctxt_switches"]
        # Every request to the stand-in is a FUSE round trip: velk sleeps until it answers.
        trips = card["VGFRONTEND"] + card["VSFRONTEND"] + feeds
        per_min = 60 / elapsed
        res = {"mode": mode, "seconds": elapsed, "wakeups_per_min": vol * per_min,
               "card_round_trips_per_min": trips * per_min,
               "timer_wakeups_per_min": (vol - trips) * per_min,
               "involuntary_per_min": (st1["nonvoluntary_ctxt_switches"]
                                       - st0["nonvoluntary_ctxt_switches"]) * per_min,
               "cpu_ms": (cpu1 - cpu0) / 1e6, "cpu_ms_per_10min": (cpu1 - cpu0) / 1e6 * 600
               / elapsed, "cputicks_s": tk1 - tk0, "perf": perf,
               "lock_reports": len([m for m in bench.syslog.messages[mark:]
                                    if m.ident == "velk" and "Sync[" in m.text]),
               "watchdog_feeds": feeds, "rss_kb": st1["VmRSS"], "hwm_kb": st1["VmHWM"]}
        Path(out).write_text(json.dumps(res))
    finally:
        bench.close()
        shutil.rmtree(root, ignore_errors=True)


def part_idle(t, a, root):
    kids = {}
    for mode in IDLE_MODES:
        out = root / f"idle-{mode}.json"
        kids[mode] = (subprocess.Popen([sys.executable, __file__, "--idle-child", mode,
                                        "--idle-seconds", str(a.idle_seconds)]
                                       + ["--idle-out", str(out)]), out)
    say(f"idle: three velks, {a.idle_seconds} s each, in parallel")
    res = {}
    for mode, (proc, out) in kids.items():
        if proc.wait(a.idle_seconds + 180) != 0:
            raise RuntimeError(f"idle {mode} failed")
        res[mode] = json.loads(out.read_text())
        r = res[mode]
        say(f"idle {mode}: {r['wakeups_per_min']:.1f} wake-ups/min "
            f"({r['card_round_trips_per_min']:.1f} of them card round trips), CPU "
            f"{r['cpu_ms']:.2f} ms in {r['seconds']:.0f} s ({r['cpu_ms_per_10min']:.1f} ms "
            "per 10 min)")
    return res


# --- part: demux ----------------------------------------------------------------------------

def part_demux(t, a, root):
    script = REPO / "bench" / "demux.sh"
    if not script.exists():
        say("demux: bench/demux.sh is not there yet; nothing to run (the hook is in place)")
        return {"skipped": "bench/demux.sh not present"}
    r = subprocess.run(["sh", str(script), str(build_dir())], capture_output=True, text=True,
                       timeout=1800)
    say("demux:\n" + r.stdout + r.stderr)
    if r.returncode != 0:
        raise RuntimeError(f"bench/demux.sh exited {r.returncode}")
    return {"output": r.stdout}


# --- the summary ----------------------------------------------------------------------------

def summary(r):
    """The goals, and the figures that answer them, of the parts that ran."""
    lines = []

    def goal(text, ok):
        lines.append(f"  {'met   ' if ok else 'MISSED'}  {text}")

    if "throughput" in r:
        tp = r["throughput"]
        for kind in ("ignored", "dropped"):
            k = tp[kind]
            goal(f"{kind}: velk {k['ratio_of_medians']:.2f}x the baseline's CPU per datagram "
                 f"(goal 1.5x); {k['velk_per_s']['median']:.0f} datagrams/s, baseline "
                 f"{k['base_per_s']['median']:.0f}", k["met"])
        jl = tp["joinleave"]
        lines.append(f"          join/leave: {jl['velk_wall_us']['median']:.1f} us a request, the "
                     f"bare loop {jl['bare_wall_us']['median']:.1f}, the card alone "
                     f"{jl['card_wall_us']['median']:.1f}")
        m = tp["memory"]
        goal(f"peak RSS {m['after_all']['VmHWM']} kB (goal under 2048)",
             m["after_all"]["VmHWM"] < 2048)
        goal(f"RSS growth {m['growth_kb']} kB over {m['requests']} requests", m["growth_kb"] <= 0)
    if "callgrind" in r:
        c = r["callgrind"]
        lines.append(f"          user-space instructions: velk "
                     f"{c['velk_ignored']['instructions_per_datagram']:.0f} a datagram, "
                     f"baseline {c['base_ignored']['instructions_per_datagram']:.0f}; "
                     f"{c['velk_joinleave']['instructions_per_request']:.0f} a join or leave")
    if "latency" in r:
        for k in ("idle", "flood"):
            x = r["latency"]["velk"][k]
            lines.append(f"          latency {k}: p50 {x['p50_us']:.0f} us, p99 "
                         f"{x['p99_us']:.0f} us")
    if "idle" in r:
        idle = r["idle"]
        goal(f"trace mode: {idle['trace']['timer_wakeups_per_min']:.1f} timer wake-ups a minute "
             "(goal 60)", round(idle["trace"]["timer_wakeups_per_min"]) == 60)
        goal(f"daemon mode: {idle['daemon']['timer_wakeups_per_min']:.1f} a minute (goal: the "
             "300 s report only)", idle["daemon"]["timer_wakeups_per_min"] <= 0.21)
        goal(f"daemon mode with -w: {idle['daemon-watchdog']['timer_wakeups_per_min']:.1f} a "
             "minute (goal: the feeds, 60)",
             round(idle["daemon-watchdog"]["timer_wakeups_per_min"]) == 60)
        worst = max(x["cpu_ms_per_10min"] for x in idle.values())
        goal(f"CPU over 10 idle minutes: at most {worst / 1000:.3f} s (goal: rounds to 0)",
             worst < 500)
    if "startup" in r:
        st = r["startup"]
        goal(f"start-up median {st['exec_to_bound_ms']['median']:.2f} ms (goal under 5)",
             st["met"])
    return "\n".join(lines)


# --- main -----------------------------------------------------------------------------------

def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--only", default=",".join(PARTS), help="parts to run, comma-separated")
    p.add_argument("--idle-seconds", type=int, default=60)
    p.add_argument("--count", type=int, default=300000, help="datagrams per flood")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--senders", type=int, default=4)
    p.add_argument("--pairs", type=int, default=10000, help="join/leave pairs per run")
    p.add_argument("--callgrind-count", type=int, default=60000)
    p.add_argument("--latency-samples", type=int, default=1000)
    p.add_argument("--startup-runs", type=int, default=300)
    p.add_argument("--hyperfine-runs", type=int, default=100)
    p.add_argument("--perf-events", help="perf stat events to count per datagram (default: "
                   "instructions:u,instructions:k where the machine counts them)")
    p.add_argument("--json", help="write the figures here (default BUILD/bench-results.json)")
    p.add_argument("--idle-child", choices=IDLE_MODES, help=argparse.SUPPRESS)
    p.add_argument("--idle-out", help=argparse.SUPPRESS)
    a = p.parse_args()

    if a.idle_child:
        idle_child(a.idle_child, a.idle_seconds, a.idle_out)
        return 0
    parts = [x for x in a.only.split(",") if x]
    if bad := [x for x in parts if x not in PARTS]:
        p.error(f"no such part: {', '.join(bad)}")
    if os.geteuid() != 0:
        say("velkbench: run as root (namespaces, FUSE, perf)")
        return 1
    if missing := missing_packages(parts):
        say(f"velkbench: missing tools; install them with:\n  apt-get install -y "
            f"{' '.join(missing)}")
        return 1
    for binary in (velk_bin(), simcard_bin()):
        if not binary.exists():
            say(f"velkbench: {binary} is not built (make build)")
            return 1
    t = tools()
    root = Path(tempfile.mkdtemp(prefix="velkbench-"))
    results = {"machine": {"cpus": os.cpu_count(), "kernel": os.uname().release,
                           "hw_counters": hw_counters()}, "args": vars(a)}
    try:
        for part in parts:
            fn = globals()[f"part_{part}"]
            results[part] = fn(t, a, root)
    except BenchUnavailable as e:
        say(f"velkbench: {e}")
        return 1
    finally:
        out = Path(a.json) if a.json else build_dir() / "bench-results.json"
        out.write_text(json.dumps(results, indent=1, default=str))
        say(f"figures: {out}")
        shutil.rmtree(root, ignore_errors=True)
    say("summary:\n" + summary(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
