#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""velk's benchmarks, on the simulated card in private namespaces (the system tests' rig,
tests/system/rig).

    make bench                          # as root; installs hyperfine, time, linux-perf, valgrind
    PYTHONPATH=tests/system /usr/bin/python3 bench/velkbench.py [--only PART,...]
        [--idle-seconds S] [--json FILE]

Parts, in the order they run:
  idle        wake-ups and CPU time of an idle velk: trace mode, daemon mode, daemon mode with -w
  memory      what velk costs the host beyond shared pages (unique and proportional set size,
              smaps_rollup) beside its resident size, and the smaps breakdown, after the same
              floods: velk (daemon and trace mode), the reference velk (--reference-rev), the
              bare loop
  throughput  datagrams per second and CPU per datagram under a flood: velk against a bare
              receive loop (and the same loop waiting as velk waits), ignored types and dropped
              senders; join/leave pairs with and without a status file, against the bare loop
              doing the same card requests and the card's round trip alone; RSS growth
  wakeup      CPU per datagram at one datagram per wake-up: velk against the bare loop
  callgrind   user-space instructions per datagram (stable on a noisy machine)
  latency     join sent -> SETBFILTER reaching the stand-in, idle and under a flood: velk and
              the reference velk in turn, then the bare loop
  startup     exec -> control socket bound
  burst       the largest burst of joins (8 senders at once) that the control socket's default
              buffer holds without a drop, and the same with the kernel's default buffer

At the end, a table of the goals: each as velk's figure over its reference's, against its
limit (also under "goals" in the JSON).
  demux       the stand-in's demultiplexer: bench/demux.sh, when it exists
  dvb         velk on a Linux DVB adapter: an 80 Mbit/s stream through 20 filters, in the
              test VM (tests/vm/vm.py, bench/dvbbench.py), scaled by the VM's slowdown

docs/benchmarks.md explains each method and records the figures. Every loop here is bounded
in count and time, and all traffic stays on the loopback of a private network namespace.
"""

import argparse
import json
import os
import re
import shlex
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

TOOLS = ("recvloop", "flood", "latency", "cardloop", "startup", "recvloop-static", "syscost")
# The bare loop once more, linked as velk is (static-pie), for the memory comparison.
TOOL_SOURCE = {"recvloop-static": ("recvloop", ["-fPIE", "-static-pie"])}
PARTS = ("idle", "memory", "throughput", "wakeup", "callgrind", "latency", "startup", "burst",
         "demux", "dvb")
PACKAGES = {"hyperfine": "hyperfine", "perf": "linux-perf", "valgrind": "valgrind",
            "/usr/bin/time": "time"}
BASE_PORT = 1061  # the bare receive loop, beside velk's 1060
PSELECT_PORT = 1062  # the bare loop waiting as velk waits
VARIANT_PORT = 1063  # the first of --wakeup-variants' (--flood-variants') velks, the next above
DROP_ADDR = "10.9.9.9"  # a local sender velk does not allow (loopback of the namespace)
SETBFILTER_LEN = 40 + 32 + 44  # FUSE header, ioctl header, the filter record
# The goals (limits of velk's figure over its reference's)
FLOOD_LIMIT = 0.70  # CPU per datagram under a flood, over the bare loop's
WAKEUP_LIMIT = 1.05  # the same at one datagram per wake-up
LATENCY_LIMIT = 1.00  # p99 of a join under a flood, over the reference velk's
STATUS_RATE_LIMIT = 0.90  # join/leave rate with a status file, over the rate without
USS_LIMIT_KB = 512  # velk's unique memory (private pages), dynamic build


def say(*a):
    print(*a, flush=True)


# --- the tools ------------------------------------------------------------------------------

def build_dir():
    return Path(os.environ.get("VELK_BUILD") or velk_bin().parents[1])


def tools():
    """Paths of the bench programs: the CMake build's when current, else built here."""
    out, paths = build_dir() / "bench-tools", {}
    for name in TOOLS:
        source, flags = TOOL_SOURCE.get(name, (name, []))
        src = REPO / "bench" / f"{source}.cpp"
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
                   "-Werror", "-fno-exceptions", "-fno-rtti", "-Wl,--as-needed", *flags,
                   f"-I{REPO / 'daemon'}", "-o", str(binary), str(src)]
            say("build:", " ".join(cmd))
            subprocess.run(cmd, check=True)
        paths[name] = str(binary)
    return paths


def reference_velk(rev):
    """velk as it was at rev, built once into BUILD/reference-COMMIT (daemon only, the build
    type of the bench's velk) and kept there."""
    commit = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short=12", rev],
                            capture_output=True, text=True, check=True).stdout.strip()
    out = build_dir() / f"reference-{commit}"
    binary = out / "build" / "daemon" / "velk"
    if binary.exists():
        return binary, commit
    shutil.rmtree(out, ignore_errors=True)
    (out / "src").mkdir(parents=True)
    say(f"reference: building velk at {rev} ({commit}) in {out}")
    tar = subprocess.run(["git", "-C", str(REPO), "archive", commit], capture_output=True,
                         check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(out / "src")], input=tar, check=True)
    subprocess.run(["cmake", "-S", str(out / "src"), "-B", str(out / "build"),
                    "-DVELK_DAEMON_ONLY=ON", "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(out / "build"), "-j2", "--target", "velk"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary, commit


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


def cpu_list(text):
    """"0", "1-4" or "1,3": a set of CPU numbers."""
    out = set()
    for part in filter(None, text.split(",")):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


class Cpus:
    """The receiver on a CPU of its own, the senders on others: by default the first CPU this
    script may use takes the receivers, the next ones (as many as there are senders, at least
    one) the senders; on a machine of one CPU all share it."""

    def __init__(self, a=None):
        self.all = sorted(os.sched_getaffinity(0))
        rc = getattr(a, "receiver_cpu", None)
        sc = getattr(a, "sender_cpus", None)
        senders = getattr(a, "senders", 4)
        self.recv = {rc} if rc is not None else {self.all[0]}
        rest = [c for c in self.all if c not in self.recv] or self.all
        self.send = cpu_list(sc) if sc else set(rest[:max(1, senders)])

    def receiver(self, pid):
        os.sched_setaffinity(pid, self.recv)

    def senders(self):
        return {"preexec_fn": lambda: os.sched_setaffinity(0, self.send)}

    def describe(self):
        return {"receiver": sorted(self.recv), "senders": sorted(self.send),
                "machine": len(self.all)}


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

    def argv(self, kind, count, port, senders=None, seconds=300, fill=0.4, paced=None,
             also=()):
        a = [self.tool, "--kind", kind, "--count", str(count), "--port", str(port),
             "--senders", str(senders or self.senders), "--seconds", str(seconds),
             "--fill", str(fill)]
        if paced is not None:
            a += ["--paced", str(paced)]
        for p in also:
            a += ["--also", str(p)]
        if kind == "dropped":
            a += ["--src", DROP_ADDR, "--dst", DROP_ADDR]
        return a

    def run(self, kind, count, port, senders=None, paced=None, also=()):
        r = subprocess.run(self.argv(kind, count, port, senders, paced=paced, also=also),
                           capture_output=True, text=True,
                           timeout=600, **self.cpus.senders())
        if r.returncode != 0:
            raise RuntimeError(f"velk-flood {kind}: {r.stderr.strip()} {r.stdout.strip()}")
        return keyvals(r.stdout)

    def start(self, kind, port, seconds):
        return subprocess.Popen(self.argv(kind, 0, port, seconds=seconds),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                **self.cpus.senders())


def measure(flood, pid, kind, count, port, senders=None, paced=None, settle=None):
    """CPU and wall time of the receiver pid over one flood; per datagram it took in. Where
    perf can count (flood.perf_events), its counts per datagram too. The flood ends when the
    queue is empty, but a receiver that takes a batch at a time may still be at work on it:
    settle() waits until it is done, and its time is added."""
    counter = PerfStat(pid, flood.perf_events) if flood.perf_events else None
    st0, cpu0 = status(pid), oncpu_ns(pid)
    r = flood.run(kind, count, port, senders, paced)
    if settle:
        r["seconds"] += settle()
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

def stop_daemon(bench, pid):
    os.kill(pid, signal.SIGTERM)
    bench.wait_pid(pid, 10)


def variant_list(text):
    """LABEL=BINARY,...: (label, binary) pairs."""
    return [v.partition("=")[::2] for v in text.split(",") if v]


def part_throughput(t, a, root):
    cpus = Cpus(a)
    events = a.perf_events or ("instructions:u,instructions:k" if hw_counters() else None)
    flood = Flood(t["flood"], cpus, a.senders, events)
    # Other builds of velk in the same rounds, each on a port and a status file of its own.
    variants = variant_list(a.flood_variants)
    res = {"perf_events": events, "count": a.count, "rounds": a.rounds, "senders": a.senders,
           "pairs": a.pairs, "cpus": cpus.describe(),
           "variants": {label: {"binary": binary} for label, binary in variants}}
    bench = new_bench(root, "throughput")
    bench.start()
    tracing = False
    try:
        # Tracepoints among the events (syscalls:sys_enter_getsockopt, say) need tracefs
        # in the bench's own mounts.
        if any(e.partition(":")[2] not in ("", "u", "k") for e in (events or "").split(",")) \
                and not os.listdir("/sys/kernel/tracing"):
            mount("tracefs", "/sys/kernel/tracing", "tracefs")
            tracing = True
        ip("addr", "add", f"{DROP_ADDR}/32", "dev", "lo")
        os.makedirs("/run/velk", exist_ok=True)
        config(bench, "status_file /run/velk/status\n")
        others = []
        for i, (label, binary) in enumerate(variants):
            bench.write_etc(f"velk-{label}.conf", f"status_file /run/velk/status-{label}\n")
            others.append((label, bench.run([binary, "--port", str(VARIANT_PORT + i), "-c",
                                             f"/etc/velk-{label}.conf"], name="velk"),
                           VARIANT_PORT + i))
            wait_bound(VARIANT_PORT + i)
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
        for pid in (vpid, base.pid, pwait.pid, *(p.pid for _, p, _ in others)):
            cpus.receiver(pid)

        # Warm-up: every page the request path touches is touched once,
        sent, base_sent = {"other": 0, "disallowed": 0}, 0
        vsent = {label: {"other": 0, "disallowed": 0} for label, _ in variants}
        for kind, key in (("ignored", "other"), ("dropped", "disallowed")):
            r = flood.run(kind, 20000, 1060)
            sent[key] += r["sent"] - r["drops"]
            r = flood.run(kind, 20000, BASE_PORT)
            base_sent += r["sent"] - r["drops"]
            flood.run(kind, 20000, PSELECT_PORT)
            for label, _, port in others:
                r = flood.run(kind, 20000, port)
                vsent[label][key] += r["sent"] - r["drops"]
        # and every periodic path has run: the first tick allocates stdout's buffer
        next_status("/run/velk/status")
        next_status("/run/velk/status")
        warm = sent["other"] + sent["disallowed"]
        mem0 = status(vpid)
        say(f"throughput: velk pid {vpid}, VmRSS {mem0['VmRSS']} kB after warm-up")

        whos = ("velk", "base", "pselect", *(label for label, _ in variants))
        runs = {(w, k): [] for w in whos for k in ("ignored", "dropped")}
        for rnd in range(a.rounds):
            for kind, key in (("ignored", "other"), ("dropped", "disallowed")):
                order = [("velk", vpid, 1060), ("base", base.pid, BASE_PORT),
                         ("pselect", pwait.pid, PSELECT_PORT),
                         *((label, p.pid, port) for label, p, port in others)]
                first = rnd % len(order)
                for who, pid, port in order[first:] + order[:first]:
                    m = measure(flood, pid, kind, a.count, port)
                    runs[(who, kind)].append(m)
                    if who == "velk":
                        sent[key] += m["handled"]
                    elif who == "base":
                        base_sent += m["handled"]
                    elif who in vsent:
                        vsent[who][key] += m["handled"]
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
                "goal": "velk at most 0.70x the baseline's CPU per datagram",
                "met": statistics.median(v) / statistics.median(b) <= FLOOD_LIMIT,
            }
            for label, _ in variants:
                x = [m["cpu_ns"] for m in runs[(label, kind)]]
                res["variants"][label][kind] = {
                    "cpu_ns": spread(x), "ratio": spread([p / q for p, q in zip(x, b)]),
                    "ratio_of_medians": statistics.median(x) / statistics.median(b),
                    "over_velk": spread([p / q for p, q in zip(x, v)]),
                    "sleeps": sum(m["sleeps"] for m in runs[(label, kind)]),
                    "perf_per_datagram": perf_medians(runs[(label, kind)]) if events else None}
                say(f"throughput {kind}: {label} {statistics.median(x):.0f} ns, velk "
                    f"{statistics.median(v):.0f} ns, the bare loop {statistics.median(b):.0f} ns; "
                    f"{label} / velk round by round "
                    f"{res['variants'][label][kind]['over_velk']['median']:.3f} "
                    f"({res['variants'][label][kind]['over_velk']['min']:.3f}-"
                    f"{res['variants'][label][kind]['over_velk']['max']:.3f})")
        res["counted"] = {k: {"sent": sent[k], "velk_counted": counted[k]} for k in sent}
        if any(counted[k] != sent[k] for k in sent):
            raise RuntimeError(f"velk's counters {counted} disagree with what it took in {sent}")
        for label, _ in variants:
            got = next_status(f"/run/velk/status-{label}")
            if any(got[k] != vsent[label][k] for k in sent):
                raise RuntimeError(f"{label}'s counters {got} disagree with what it took in "
                                   f"{vsent[label]}")

        mem2 = status(vpid)
        total = sent["other"] + sent["disallowed"]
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
        for _, p, _ in others:
            p.stop()
        res["memory"]["time_v_max_rss_kb"] = int(re.search(
            r"Maximum resident set size \(kbytes\): (\d+)", timev.read_text()).group(1))
        got = keyvals(base.read_all().decode())["datagrams"]
        if got != base_sent:
            raise RuntimeError(f"the baseline took in {got} datagrams, not {base_sent}")

        # Join/leave pairs: one velk in daemon mode, its status file set and unset in turn
        # by a reload between runs, against the bare loop doing the same card requests and
        # the card's round trip alone.
        config(bench, "")
        bench.start_velk("-q").wait(10)
        wait_bound()
        dpid = find_velk(bench)
        bare = bench.run([t["recvloop"], str(BASE_PORT), "/dev/video"], name="recvloop")
        wait_bound(BASE_PORT)
        for pid in (dpid, bare.pid):
            cpus.receiver(pid)
        statusfile = [False]

        def use_status(on):
            if on == statusfile[0]:
                return
            config(bench, "status_file /run/velk/status\n" if on else "")
            mark = bench.syslog.mark()
            os.kill(dpid, signal.SIGHUP)
            bench.syslog.wait_for("reloaded", since=mark)
            statusfile[0] = on

        for port in (1060, BASE_PORT):
            measure(flood, dpid if port == 1060 else bare.pid, "joinleave", 2000, port,
                    senders=1, settle=card_settled(bench, 1000))  # warm-up
        use_status(True)
        measure(flood, dpid, "joinleave", 2000, 1060, senders=1,
                settle=card_settled(bench, 1000))
        jl, js, jb, card = [], [], [], []
        for rnd in range(a.rounds):
            order = [("plain", jl, dpid, 1060), ("status", js, dpid, 1060),
                     ("bare", jb, bare.pid, BASE_PORT)]
            for who, runs, pid, port in order[rnd % 3:] + order[:rnd % 3]:
                if who != "bare":
                    use_status(who == "status")
                st = bench.card.state().requests
                runs.append(measure(flood, pid, "joinleave", 2 * a.pairs, port, senders=1,
                                    settle=card_settled(bench, a.pairs)))
                check_pairs(st, bench.card.state().requests, a.pairs)
            # The card alone, from the receivers' CPU.
            pin = {"preexec_fn": lambda: cpus.receiver(0)}
            r = subprocess.run([t["cardloop"], "--pairs", str(a.pairs)], capture_output=True,
                               text=True, timeout=600, check=True, **pin)
            card.append(keyvals(r.stdout))
            say(f"  join/leave velk {jl[-1]['wall_ns'] / 1000:6.1f} us/request (cpu "
                f"{jl[-1]['cpu_ns'] / 1000:.1f} us); with the status file "
                f"{js[-1]['wall_ns'] / 1000:6.1f} us (cpu {js[-1]['cpu_ns'] / 1000:.1f} us); "
                f"bare loop {jb[-1]['wall_ns'] / 1000:6.1f} us (cpu "
                f"{jb[-1]['cpu_ns'] / 1000:.1f} us); card alone "
                f"{card[-1]['seconds'] / (2 * a.pairs) * 1e6:6.1f} us/ioctl")
        stop_daemon(bench, dpid)
        bare.stop()
        wall = [m["wall_ns"] / 1000 for m in jl]
        cpu = [m["cpu_ns"] / 1000 for m in jl]
        swall = [m["wall_ns"] / 1000 for m in js]
        scpu = [m["cpu_ns"] / 1000 for m in js]
        bwall = [m["wall_ns"] / 1000 for m in jb]
        bcpu = [m["cpu_ns"] / 1000 for m in jb]
        rate = statistics.median(m["per_s"] for m in js) / statistics.median(
            m["per_s"] for m in jl)
        res["joinleave"] = {
            "velk_wall_us": spread(wall), "velk_cpu_us": spread(cpu),
            "status_file_wall_us": spread(swall), "status_file_cpu_us": spread(scpu),
            "bare_wall_us": spread(bwall), "bare_cpu_us": spread(bcpu),
            "velk_over_bare_wall_us": spread([x - y for x, y in zip(wall, bwall)]),
            "velk_over_bare_cpu_us": spread([x - y for x, y in zip(cpu, bcpu)]),
            "card_wall_us": spread([c["seconds"] / (2 * a.pairs) * 1e6 for c in card]),
            "card_client_cpu_us": spread([c["cpu_seconds"] / (2 * a.pairs) * 1e6
                                          for c in card]),
            "velk_per_s": spread([m["per_s"] for m in jl]),
            "status_file_per_s": spread([m["per_s"] for m in js]),
            "status_file_rate_ratio": rate,
            "status_file_rate_ratios": spread([x["per_s"] / y["per_s"]
                                               for x, y in zip(js, jl)]),
            "status_file_cpu_ratio": statistics.median(scpu) / statistics.median(cpu),
            "goal": "with a status file at least 0.90 of the rate without",
            "met": rate >= STATUS_RATE_LIMIT,
        }
        if tracing:
            umount("/sys/kernel/tracing")
    finally:
        bench.close()
    return res


def needed(binary):
    r = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True)
    return re.findall(r"\(NEEDED\).*\[(.+)\]", r.stdout)


def perf_medians(runs):
    return {e: statistics.median(m["perf_per_datagram"][e] for m in runs)
            for e in runs[0]["perf_per_datagram"]}


def card_settled(bench, pairs):
    """A settle() for measure(): waits until the card has had every pair's requests."""
    before = bench.card.state().requests

    def settle():
        t0 = time.monotonic()
        while True:
            now = bench.card.state().requests
            if all(now[q] - before[q] >= pairs for q in ("SETBFILTER", "SHUTDOWN")):
                return time.monotonic() - t0
            if time.monotonic() - t0 > 10:
                return time.monotonic() - t0  # check_pairs says what was lost
            time.sleep(0.0005)
    return settle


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
    return {**lat_stats(us), "lost": lost, "client": out.strip(),
            "card_clock_p50_ms": card[len(card) // 2] * 1000 if card else None,
            "method": target[1], "us": us}


def lat_stats(us):
    return {"samples": len(us), "p50_us": pct(us, 50), "p90_us": pct(us, 90),
            "p99_us": pct(us, 99), "max_us": max(us), "min_us": min(us)}


def part_latency(t, a, root):
    """velk against the reference velk (the tree before batched receive), in chunks taken in
    turn so that both see the same machine; then the bare loop with the card, the floor."""
    ref, commit = reference_velk(a.reference_rev)
    res = {"reference_rev": commit, "chunks": a.latency_chunks}
    cpus = Cpus(a)
    bench = new_bench(root, "latency")
    bench.start()
    tracing = False
    per = max(1, a.latency_samples // a.latency_chunks)
    pooled = {(w, k): [] for w in ("velk", "reference") for k in ("idle", "flood")}
    chunk_p99 = {key: [] for key in pooled}
    floods = {key: [] for key in pooled}
    try:
        if not os.listdir("/sys/kernel/tracing"):
            mount("tracefs", "/sys/kernel/tracing", "tracefs")
            tracing = True
        config(bench, "")

        def one(who, pid, port, kind, count, name):
            gap = 2000 if kind == "idle" else 4000
            flood = None
            if kind == "flood":
                flood = Flood(t["flood"], cpus, a.senders).start("ignored", port, seconds=300)
                time.sleep(0.5)
            r = latency_run(bench, t, root, pid, port, count, gap, name)
            if flood:
                flood.send_signal(signal.SIGTERM)
                r["flood"] = keyvals(flood.communicate(timeout=30)[0])
            return r

        for c in range(a.latency_chunks):
            order = [("velk", velk_bin()), ("reference", ref)]
            for who, binary in order if c % 2 == 0 else order[::-1]:
                # daemon mode: no tick for 300 s after the first, and no watchdog
                bench.run([str(binary), "-q"], name="velk").wait(10)
                wait_bound()
                vpid = find_velk(bench)
                cpus.receiver(vpid)
                time.sleep(1.5)  # velk's first lock report (and its card request) is behind us
                for kind in ("idle", "flood"):
                    r = one(who, vpid, 1060, kind, per, f"{who}.{kind}.{c}")
                    pooled[(who, kind)] += r.pop("us")
                    chunk_p99[(who, kind)].append(r["p99_us"])
                    floods[(who, kind)].append(r.get("flood"))
                    say(f"latency {who} {kind} chunk {c + 1}: p50 {r['p50_us']:.0f} us, p99 "
                        f"{r['p99_us']:.0f} us ({r['samples']} samples, {r['lost']} lost)")
                stop_daemon(bench, vpid)
        for (who, kind), us in pooled.items():
            res.setdefault(who, {})[kind] = {**lat_stats(us),
                                             "chunk_p99_us": spread(chunk_p99[(who, kind)]),
                                             "floods": floods[(who, kind)]}
        for kind in ("idle", "flood"):
            v, r = res["velk"][kind], res["reference"][kind]
            res[f"p99_ratio_{kind}"] = v["p99_us"] / r["p99_us"]
            res[f"p50_ratio_{kind}"] = v["p50_us"] / r["p50_us"]
            res[f"chunk_p99_ratios_{kind}"] = spread(
                [x / y for x, y in zip(chunk_p99[("velk", kind)],
                                       chunk_p99[("reference", kind)])])
        res["goal"] = "p99 under a flood no worse than the reference velk's"
        res["met"] = res["p99_ratio_flood"] <= LATENCY_LIMIT

        # The floor: the bare loop sending the same SETBFILTER for each join.
        bare = bench.run([t["recvloop"], str(BASE_PORT), "/dev/video"], name="recvloop")
        wait_bound(BASE_PORT)
        cpus.receiver(bare.pid)
        res["bare"] = {}
        for kind in ("idle", "flood"):
            r = one("bare", bare.pid, BASE_PORT, kind, a.latency_samples, f"bare.{kind}")
            r.pop("us")
            res["bare"][kind] = r
        bare.stop()
        for who in ("velk", "reference", "bare"):
            for k in ("idle", "flood"):
                x = res[who][k]
                say(f"latency {who} {k}: p50 {x['p50_us']:.0f} us, p90 {x['p90_us']:.0f} us, "
                    f"p99 {x['p99_us']:.0f} us ({x['samples']} samples)")
        say(f"latency: p99 under the flood velk / reference {res['p99_ratio_flood']:.2f} "
            f"(chunk by chunk {res['chunk_p99_ratios_flood']['min']:.2f} to "
            f"{res['chunk_p99_ratios_flood']['max']:.2f})")
        if tracing:
            umount("/sys/kernel/tracing")
    finally:
        bench.close()
    return res


# --- part: one datagram per wake-up ---------------------------------------------------------

def part_wakeup(t, a, root):
    """CPU per datagram when each datagram finds the receiver asleep: one sender sends one
    datagram, waits for the queue to be empty again, pauses, and sends the next to the next
    receiver, so that velk, the bare loop and the pselect loop take turns a datagram at a time
    and share whatever else the machine is doing. A round's ratio is velk's CPU over the bare
    loop's in that round; the goal is the median of the rounds' ratios. Each round starts the
    three afresh: where a process's stack and pages fall moves its figure by a few per cent,
    and one process for every round would keep its luck throughout."""
    cpus = Cpus(a)
    flood = Flood(t["flood"], cpus, 1)
    gap = a.wakeup_gap_us
    # Other builds of velk taking the same turns, each on a port and a status file of its own.
    variants = variant_list(a.wakeup_variants)
    res = {"count": a.wakeup_count, "rounds": a.rounds, "gap_us": gap, "cpus": cpus.describe(),
           "variants": {label: {"binary": binary, "needed": needed(binary)}
                        for label, binary in variants}}
    bench = new_bench(root, "wakeup")
    bench.start()
    try:
        ip("addr", "add", f"{DROP_ADDR}/32", "dev", "lo")
        os.makedirs("/run/velk", exist_ok=True)
        config(bench, "status_file /run/velk/status\n")
        for label, _ in variants:
            bench.write_etc(f"velk-{label}.conf", f"status_file /run/velk/status-{label}\n")
        whos = ("velk", "base", "pselect", *(label for label, _ in variants))
        runs = {(w, k): [] for w in whos for k in ("ignored", "dropped")}
        for rnd in range(a.rounds):
            velk = bench.start_velk()
            wait_bound()
            base = bench.run([t["recvloop"], str(BASE_PORT)], name="recvloop")
            wait_bound(BASE_PORT)
            # The same loop waiting as velk waited, to tell the wait from the rest of its work.
            pwait = bench.run([t["recvloop"], "--pselect", str(PSELECT_PORT)], name="recvloop")
            wait_bound(PSELECT_PORT)
            who3 = (("velk", velk.pid, 1060), ("base", base.pid, BASE_PORT),
                    ("pselect", pwait.pid, PSELECT_PORT))
            others = []
            for i, (label, binary) in enumerate(variants):
                port = VARIANT_PORT + i
                others.append(bench.run([binary, "--port", str(port), "-c",
                                         f"/etc/velk-{label}.conf"], name="velk"))
                wait_bound(port)
                who3 += ((label, others[-1].pid, port),)
            for _, pid, _ in who3:
                cpus.receiver(pid)
            flood.run("ignored", 3000, 1060, senders=1, paced=gap,
                      also=[port for _, _, port in who3[1:]])  # warm-up
            for kind in ("ignored", "dropped"):
                first = rnd % len(who3)
                order = who3[first:] + who3[:first]  # who goes first changes
                before = {w: (status(pid), oncpu_ns(pid)) for w, pid, _ in order}
                r = flood.run(kind, len(who3) * a.wakeup_count, order[0][2], senders=1,
                              paced=gap, also=[port for _, _, port in order[1:]])
                if r["drops"]:
                    raise RuntimeError(f"wakeup: {r['drops']} datagrams dropped")
                for who, pid, _ in order:
                    st0, cpu0 = before[who]
                    st1, cpu1 = status(pid), oncpu_ns(pid)
                    sleeps = st1["voluntary_ctxt_switches"] - st0["voluntary_ctxt_switches"]
                    runs[(who, kind)].append({"cpu_ns": (cpu1 - cpu0) / a.wakeup_count,
                                              "wakeups_per_datagram": sleeps / a.wakeup_count})
                cpu = {w: runs[(w, kind)][-1]["cpu_ns"] for w, _, _ in who3}
                say(f"  round {rnd + 1} {kind:8} cpu ns/datagram velk {cpu['velk']:6.0f}  base "
                    f"{cpu['base']:6.0f}  pselect {cpu['pselect']:6.0f}  velk/base "
                    f"{cpu['velk'] / cpu['base']:.3f}" +
                    "".join(f"  {label}/base {cpu[label] / cpu['base']:.3f}"
                            for label, _ in variants))
            for p in (velk, base, pwait, *others):
                p.stop()
        for kind in ("ignored", "dropped"):
            v = [m["cpu_ns"] for m in runs[("velk", kind)]]
            b = [m["cpu_ns"] for m in runs[("base", kind)]]
            pw = [m["cpu_ns"] for m in runs[("pselect", kind)]]
            ratios = [x / y for x, y in zip(v, b)]
            ratio = statistics.median(ratios)
            res[kind] = {"velk_cpu_ns": spread(v), "base_cpu_ns": spread(b),
                         "pselect_loop_cpu_ns": spread(pw),
                         "velk_over_pselect_loop": statistics.median(
                             x / y for x, y in zip(v, pw)),
                         "ratio_of_medians": statistics.median(v) / statistics.median(b),
                         "ratio": spread(ratios),
                         "velk_wakeups_per_datagram": statistics.median(
                             m["wakeups_per_datagram"] for m in runs[("velk", kind)]),
                         "base_wakeups_per_datagram": statistics.median(
                             m["wakeups_per_datagram"] for m in runs[("base", kind)]),
                         "goal": "at most 1.05x the bare loop's CPU per datagram",
                         "met": ratio <= WAKEUP_LIMIT}
            for label, _ in variants:
                x = [m["cpu_ns"] for m in runs[(label, kind)]]
                res["variants"][label][kind] = {
                    "cpu_ns": spread(x), "ratio": spread([p / q for p, q in zip(x, b)])}
            say(f"wakeup {kind}: velk {statistics.median(v):.0f} ns, bare loop "
                f"{statistics.median(b):.0f} ns, ratio (median of rounds) {ratio:.3f}; the "
                f"pselect loop {statistics.median(pw):.0f} ns, velk / it "
                f"{res[kind]['velk_over_pselect_loop']:.3f}" +
                "".join(f"; {label} / bare loop "
                        f"{res['variants'][label][kind]['ratio']['median']:.3f}"
                        for label, _ in variants))
    finally:
        bench.close()
    return res


# --- part: memory ---------------------------------------------------------------------------

def smaps(pid):
    """/proc/PID/smaps as a list of mappings: start, end, perm, name and the kB fields."""
    rows = []
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            rows.append({"start": int(m.group(1), 16), "end": int(m.group(2), 16),
                         "perm": m.group(3), "name": m.group(4).strip()})
        else:
            k, _, v = line.partition(":")
            f = v.split()
            if rows and len(f) == 2 and f[1] == "kB":
                rows[-1][k] = int(f[0])
    return rows


# Uss: the pages no other process maps (Private_Clean + Private_Dirty), what the
# process costs the host; Pss adds its share of the shared ones.
MEM_FIELDS = ("Rss", "Pss", "Uss")


def rollup(pid):
    """/proc/PID/smaps_rollup's totals in kB: Rss, Pss and Uss."""
    f = {}
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        k, _, v = line.partition(":")
        if v.split()[1:] == ["kB"]:
            f[k] = int(v.split()[0])
    return {"Rss": f["Rss"], "Pss": f["Pss"], "Uss": f["Private_Clean"] + f["Private_Dirty"]}


def mem_groups(rows, binary):
    """Rss, Pss and Uss by what a mapping holds. The anonymous mapping right after an
    object's last one is its .bss; the binary's mappings by their permissions."""
    binary = os.path.realpath(binary)
    groups, prev = {}, None
    for r in rows:
        name = r["name"]
        if name == binary:
            key = {"r-xp": "binary: code", "rw-p": "binary: .data"}.get(
                r["perm"], "binary: read-only (headers, .rodata, RELRO)")
        elif name.startswith("/"):
            base = os.path.basename(name)
            key = ("ld.so" if base.startswith("ld-linux") else
                   "libc" if base.startswith("libc.so") else
                   "libsodium" if base.startswith("libsodium") else base)
        elif name in ("[heap]", "[stack]"):
            key = name
        elif name.startswith("[v"):
            key = "vdso, vvar, vsyscall"
        elif not name and prev and prev["name"].startswith("/") and prev["end"] == r["start"]:
            key = ("binary: .bss" if prev["name"] == binary
                   else mem_groups([prev], binary).popitem()[0] + " .bss")
        else:
            key = "anonymous, other"
        g = groups.setdefault(key, dict.fromkeys(MEM_FIELDS, 0))
        g["Rss"] += r.get("Rss", 0)
        g["Pss"] += r.get("Pss", 0)
        g["Uss"] += r.get("Private_Clean", 0) + r.get("Private_Dirty", 0)
        prev = r
    return groups


def part_memory(t, a, root):
    """What each receiver costs the host after the same floods, one at a time on port 1060:
    unique and proportional set size (smaps_rollup) beside the resident and peak resident
    size, and the smaps breakdown. velk in daemon and in trace mode, the reference velk
    likewise, the bare loop dynamic (libc) and static-pie."""
    ref, commit = reference_velk(a.reference_rev)
    cpus = Cpus(a)
    flood = Flood(t["flood"], cpus, a.senders)
    subjects = {"velk, daemon mode": ([str(velk_bin()), "-q"], velk_bin()),
                "velk, trace mode": ([str(velk_bin())], velk_bin()),
                f"reference {commit[:7]}, daemon mode": ([str(ref), "-q"], ref),
                f"reference {commit[:7]}, trace mode": ([str(ref)], ref),
                "bare loop": ([t["recvloop"]], t["recvloop"]),
                "bare loop, static-pie": ([t["recvloop-static"]], t["recvloop-static"])}
    res = {"reference_rev": commit, "rounds": a.mem_rounds, "count": a.mem_count,
           "pairs": a.mem_pairs, "subjects": {}}
    runs = {name: [] for name in subjects}
    bench = new_bench(root, "memory")
    bench.start()
    try:
        ip("addr", "add", f"{DROP_ADDR}/32", "dev", "lo")
        os.makedirs("/run/velk", exist_ok=True)
        config(bench, "status_file /run/velk/status\n")
        names = list(subjects)
        for rnd in range(a.mem_rounds):
            for name in names[rnd % len(names):] + names[:rnd % len(names)]:
                argv, binary = subjects[name]
                proc = bench.run(argv, name=Path(argv[0]).name)
                daemon = "-q" in argv
                if daemon:
                    proc.wait(10)
                wait_bound()
                pid = find_velk(bench) if daemon else proc.pid
                cpus.receiver(pid)
                for kind, n in (("ignored", a.mem_count), ("dropped", a.mem_count),
                                ("joinleave", 2 * a.mem_pairs)):
                    flood.run(kind, n, 1060, senders=1 if kind == "joinleave" else None)
                time.sleep(2.2)  # two ticks in trace mode: stdout's buffer, the status file
                st, rows, tot = status(pid), smaps(pid), rollup(pid)
                runs[name].append({"status": st, "rollup": tot,
                                   "groups": mem_groups(rows, binary),
                                   "smaps_rss_kb": sum(r.get("Rss", 0) for r in rows),
                                   "needed": needed(binary)})
                say(f"memory round {rnd + 1} {name:32} Uss {tot['Uss']:5} kB  Pss "
                    f"{tot['Pss']:5} kB  Rss {tot['Rss']:5} kB  VmHWM {st['VmHWM']:5} kB")
                if daemon:
                    stop_daemon(bench, pid)
                else:
                    proc.stop()
    finally:
        bench.close()
    for name, rs in runs.items():
        mid = sorted(rs, key=lambda r: r["rollup"]["Uss"])[len(rs) // 2]
        res["subjects"][name] = {
            "linked": "dynamic" if mid["needed"] else "static",
            **{f"{f}_kb": spread([r["rollup"][f] for r in rs]) for f in MEM_FIELDS},
            "VmHWM_kb": spread([r["status"]["VmHWM"] for r in rs]), "median_run": mid}
    sub = res["subjects"]
    res["velk_linked"] = sub["velk, daemon mode"]["linked"]
    for mode in ("daemon", "trace"):
        res[f"uss_{mode}_kb"] = sub[f"velk, {mode} mode"]["Uss_kb"]["median"]
    res["goal"] = f"velk's unique memory (Uss) under {USS_LIMIT_KB} KiB, dynamic build"
    res["met"] = max(res["uss_daemon_kb"], res["uss_trace_kb"]) < USS_LIMIT_KB
    say("memory, median run of each (kB; Rss / Pss / Uss):\n" + mem_table(res))
    return res


def mem_table(res):
    subjects = res["subjects"]
    keys = []
    for x in subjects.values():
        for k in x["median_run"]["groups"]:
            if k not in keys:
                keys.append(k)
    names = list(subjects)
    lines = ["| mapping | " + " | ".join(names) + " |",
             "|---|" + "---|" * len(names)]
    for k in sorted(keys):
        cells = []
        for n in names:
            g = subjects[n]["median_run"]["groups"].get(k)
            cells.append(" / ".join(str(g[f]) for f in MEM_FIELDS) if g else "")
        lines.append(f"| {k} | " + " | ".join(cells) + " |")
    for label, f in (("linked", lambda x: x["linked"]),
                     ("Uss (smaps_rollup), median", lambda x: x["Uss_kb"]["median"]),
                     ("Pss (smaps_rollup), median", lambda x: x["Pss_kb"]["median"]),
                     ("Rss (smaps_rollup), median", lambda x: x["Rss_kb"]["median"]),
                     ("VmRSS", lambda x: x["median_run"]["status"]["VmRSS"]),
                     ("VmHWM (peak RSS), median", lambda x: x["VmHWM_kb"]["median"]),
                     ("VmHWM, lowest-highest",
                      lambda x: f"{x['VmHWM_kb']['min']}-{x['VmHWM_kb']['max']}")):
        lines.append(f"| {label} | " + " | ".join(str(f(subjects[n])) for n in names) + " |")
    return "\n".join(lines)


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


# --- part: burst ----------------------------------------------------------------------------

def socket_drops(status_path):
    text = Path(status_path).read_text()
    return int(re.search(r"kernel_dropped=(\d+)", text).group(1))


def part_burst(t, a, root):
    """Bursts of joins of one group from 8 senders that start together and send as fast as
    sendmmsg takes them (velk-flood --burst), doubling until the kernel drops some: the
    largest burst with no drop in any of the rounds, with velk's default control_buffer and
    with the kernel's default buffer (net.core.rmem_default) that velk used to keep. Each
    drop the flood sees on the socket must be in velk's own count too."""
    cpus = Cpus(a)
    flood = Flood(t["flood"], cpus, 8)
    res = {"senders": 8, "rounds": a.rounds}
    kernel = int(Path("/proc/sys/net/core/rmem_default").read_text())
    # control_buffer is what the kernel doubles, as SO_RCVBUF's value
    for name, conf in (("default control_buffer", ""),
                       (f"kernel default ({kernel} bytes)", f"control_buffer {kernel // 2}\n")):
        bench = new_bench(root, f"burst-{len(res)}")
        bench.start()
        try:
            os.makedirs("/run/velk", exist_ok=True)
            config(bench, "status_file /run/velk/status\n" + conf)
            velk = bench.start_velk("-q")
            velk.wait(5)
            pid = find_velk(bench)
            cpus.receiver(pid)
            wait_bound()
            held, first_drop, n = 0, None, 500
            while n <= 256000 and first_drop is None:
                for _ in range(a.rounds):
                    before = socket_drops("/run/velk/status")
                    r = subprocess.run(flood.argv("join", n, 1060) + ["--burst"],
                                       capture_output=True, text=True, timeout=600,
                                       **cpus.senders())
                    if r.returncode != 0:
                        raise RuntimeError(f"velk-flood --burst: {r.stderr} {r.stdout}")
                    drops = keyvals(r.stdout)["drops"]
                    time.sleep(0.2)  # the status file after the last batch
                    counted = socket_drops("/run/velk/status") - before
                    if counted != drops:
                        raise RuntimeError(f"burst {n}: the socket dropped {drops}, velk "
                                           f"counted {counted}")
                    if drops:
                        first_drop = {"burst": n, "dropped": drops}
                        break
                else:
                    held = n
                n *= 2
            res[name] = {"largest_held": held, "first_drop": first_drop}
            say(f"burst, {name}: {held} joins held, first drop at "
                f"{first_drop['burst'] if first_drop else 'none up to 256000'}")
            stop_daemon(bench, pid)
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


# --- part: dvb ------------------------------------------------------------------------------

DVB_LIMIT = 0.10  # of a core, for a full transponder through 20 filters
DVB_NET_CPU_LIMIT = 1.2  # velk's CPU per datagram over the kernel's dvb_net's


def syscost(binary, runs, vm=None):
    """Median ns of CPU a pipe write and read take, on the host or (vm: its runner) in the VM."""
    if vm is None:
        return statistics.median(float(subprocess.run([binary], capture_output=True, text=True,
                                                      check=True, timeout=120).stdout)
                                 for _ in range(runs))
    return statistics.median(float(x) for x in re.findall(r"^syscost: ([\d.]+)$", vm, re.M))


def dvbnet_tool():
    """dvbnet, the tool that makes the kernel's dvb_net interfaces, from Debian's dvb-apps:
    downloaded and unpacked beside the VM's kernel (never installed: the package would pull
    in a /dev maker). Its path; the library it needs is in ../lib."""
    root = build_dir() / "vm" / "dvb-apps"
    tool = root / "usr" / "bin" / "dvbnet"
    if not tool.exists():
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(["apt-get", "download", "dvb-apps"], cwd=d, check=True,
                           capture_output=True, timeout=300)
            (deb,) = Path(d).glob("dvb-apps_*.deb")
            root.mkdir(parents=True, exist_ok=True)
            subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, timeout=60)
    return tool


def part_dvb(t, a, root):
    """velk on the kernel's DVB core: the test VM (tests/vm/vm.py) writes an 80 Mbit/s stream
    of MPE for 20 joined groups to the loopback adapter's dvr0 (bench/dvbbench.py). Without
    KVM the VM's processor is emulated; the same pipe job timed on the host and in the VM
    (velk-syscost) gives the factor that turns the VM's figure into the host's. In the same
    boot, velk beside the kernel's dvb_net on one stream (dvbbench.py --versus-dvbnet)."""
    runs = 5
    cmd = ("for i in 1 2 3 4 5; do echo syscost: $(" + shlex.quote(t["syscost"]) + "); done; "
           f"/usr/bin/python3 {shlex.quote(str(REPO / 'bench' / 'dvbbench.py'))} "
           f"--seconds {a.dvb_seconds}; "
           f"/usr/bin/python3 {shlex.quote(str(REPO / 'bench' / 'dvbbench.py'))} "
           f"--seconds {a.dvb_seconds} --versus-dvbnet {shlex.quote(str(dvbnet_tool()))}")
    # The rig and the VM's helpers (kdvb), as every benchmark gets them: by PYTHONPATH.
    path = [str(REPO / "tests" / "system"), str(REPO / "tests" / "vm"),
            *filter(None, os.environ.get("PYTHONPATH", "").split(os.pathsep))]
    env = {**os.environ, "VELK_VM_TIMES": "1", "PYTHONPATH": os.pathsep.join(path)}
    r = subprocess.run([sys.executable, str(REPO / "tests" / "vm" / "vm.py"), "--build",
                        str(build_dir()), "--", "sh", "-c", cmd], capture_output=True, text=True,
                       timeout=1800, env=env)
    out = r.stdout + r.stderr
    say("dvb:\n" + "\n".join(line for line in out.splitlines()
                             if line.startswith(("dvb:", "dvbnet:", "syscost:", "vm:"))))
    m = re.search(r"^dvbbench-json: (.*)$", out, re.M)
    side = re.search(r"^dvbnet-json: (.*)$", out, re.M)
    if r.returncode != 0 or not m or not side:
        raise RuntimeError(f"dvb: the VM run failed ({r.returncode}):\n{out[-3000:]}")
    res = json.loads(m[1])
    res["versus_dvb_net"] = json.loads(side[1])
    accel = re.search(r"^vm: (\w+): command started", out, re.M)
    res["accel"] = accel[1] if accel else "unknown"
    res["syscost_host_ns"] = syscost(t["syscost"], runs)
    res["syscost_vm_ns"] = syscost(None, runs, vm=out)
    res["vm_slowdown"] = res["syscost_vm_ns"] / res["syscost_host_ns"]
    res["velk_core_share_host_estimate"] = res["velk_core_share"] / res["vm_slowdown"]
    res["met"] = res["velk_core_share_host_estimate"] < DVB_LIMIT
    say(f"dvb: in the VM ({res['accel']}) velk took {res['velk_core_share'] * 100:.1f} % of a "
        f"core; the VM is {res['vm_slowdown']:.1f}x slower at the pipe job "
        f"({res['syscost_vm_ns']:.0f} / {res['syscost_host_ns']:.0f} ns), so on this host about "
        f"{res['velk_core_share_host_estimate'] * 100:.1f} %")
    return res


# --- the summary ----------------------------------------------------------------------------

def goals(r):
    """Each goal of the parts that ran: what, velk's figure over its reference's, the limit,
    whether it is met. A ratio is met when at most the limit (at least, for "min")."""
    out = []

    def goal(name, ratio, limit, figures, kind="max"):
        met = ratio <= limit if kind == "max" else ratio >= limit
        out.append({"goal": name, "ratio": ratio, "limit": limit, "bound": kind,
                    "met": met, "figures": figures})

    if "throughput" in r:
        tp = r["throughput"]
        for kind in ("ignored", "dropped"):
            k = tp[kind]
            goal(f"flood, {kind}: CPU per datagram, velk / bare loop", k["ratio_of_medians"],
                 FLOOD_LIMIT, f"{k['velk_cpu_ns']['median']:.0f} / {k['base_cpu_ns']['median']:.0f}"
                 f" ns; rounds {k['ratio']['min']:.2f}-{k['ratio']['max']:.2f}")
        jl = tp["joinleave"]
        goal("join/leave rate, status file set / not set", jl["status_file_rate_ratio"],
             STATUS_RATE_LIMIT, f"{jl['status_file_per_s']['median']:.0f} / "
             f"{jl['velk_per_s']['median']:.0f} per s; CPU {jl['status_file_cpu_ratio']:.2f}x; "
             f"rounds {jl['status_file_rate_ratios']['min']:.2f}-"
             f"{jl['status_file_rate_ratios']['max']:.2f}", "min")
    if "wakeup" in r:
        for kind in ("ignored", "dropped"):
            k = r["wakeup"][kind]
            goal(f"one per wake-up, {kind}: CPU per datagram, velk / bare loop",
                 k["ratio"]["median"], WAKEUP_LIMIT,
                 f"{k['velk_cpu_ns']['median']:.0f} / {k['base_cpu_ns']['median']:.0f} ns; "
                 f"rounds {k['ratio']['min']:.2f}-{k['ratio']['max']:.2f}; wake-ups a datagram "
                 f"{k['velk_wakeups_per_datagram']:.2f} / {k['base_wakeups_per_datagram']:.2f}")
    if "latency" in r:
        lt = r["latency"]
        v, ref = lt["velk"]["flood"], lt["reference"]["flood"]
        goal(f"p99 join -> SETBFILTER under a flood, velk / reference {lt['reference_rev'][:7]}",
             lt["p99_ratio_flood"], LATENCY_LIMIT,
             f"{v['p99_us']:.0f} / {ref['p99_us']:.0f} us; chunks "
             f"{lt['chunk_p99_ratios_flood']['min']:.2f}-"
             f"{lt['chunk_p99_ratios_flood']['max']:.2f}")
    if "memory" in r:
        m = r["memory"]
        sub = m["subjects"]
        for mode in ("daemon", "trace"):
            x = sub[f"velk, {mode} mode"]
            goal(f"unique memory, velk {mode} mode ({x['linked']}) / {USS_LIMIT_KB} KiB",
                 x["Uss_kb"]["median"] / USS_LIMIT_KB, 1.0,
                 f"Uss {x['Uss_kb']['median']}, Pss {x['Pss_kb']['median']}, Rss "
                 f"{x['Rss_kb']['median']} KiB; the bare loop Uss "
                 f"{sub['bare loop']['Uss_kb']['median']}")
    if "dvb" in r:
        d = r["dvb"]
        goal(f"DVB adapter, {d['filters']} filters at {d['offered_mbit']:.0f} Mbit/s: share of a "
             "core (VM figure / its slowdown)", d["velk_core_share_host_estimate"], DVB_LIMIT,
             f"{d['velk_core_share'] * 100:.1f} % in the VM ({d['accel']}) / "
             f"{d['vm_slowdown']:.1f}; {d['frames_on_dvb0']} of {d['datagrams_sent']} datagrams "
             f"on dvb0, overflows {d['demux'].get('overflows', 0)}")
        v = d["versus_dvb_net"]
        goal("DVB adapter at 80 Mbit/s: CPU per datagram, velk / dvb_net (the whole VM's)",
             v["cpu_ratio"], DVB_NET_CPU_LIMIT,
             f"{v['velk']['cpu_ns_per_datagram'] / 1e3:.1f} / "
             f"{v['dvb_net']['cpu_ns_per_datagram'] / 1e3:.1f} us, the median round; rounds "
             f"{min(v['cpu_ratios']):.2f}-{max(v['cpu_ratios']):.2f}")
        goal("DVB adapter: highest loss-free rate, velk / dvb_net", v["loss_free_ratio"], 1.0,
             f"{v['velk']['loss_free_mbit']:.0f} / {v['dvb_net']['loss_free_mbit']:.0f} Mbit/s",
             "min")
    return out


def summary(r):
    """The goal table, then the other goals and figures of the parts that ran."""
    lines = []
    table = r.get("goals") or []
    if table:
        w = max(len(g["goal"]) for g in table)
        lines.append(f"  {'goal':{w}}  ratio  limit   figures")
        for g in table:
            lim = ("<= " if g["bound"] == "max" else ">= ") + f"{g['limit']:.2f}"
            lines.append(f"  {g['goal']:{w}}  {g['ratio']:5.2f}  {lim}  "
                         f"{'met   ' if g['met'] else 'MISSED'}  {g['figures']}")

    def goal(text, ok):
        lines.append(f"  {'met   ' if ok else 'MISSED'}  {text}")

    if "throughput" in r:
        tp = r["throughput"]
        jl = tp["joinleave"]
        lines.append(f"          join/leave: {jl['velk_wall_us']['median']:.1f} us a request, the "
                     f"bare loop {jl['bare_wall_us']['median']:.1f}, the card alone "
                     f"{jl['card_wall_us']['median']:.1f}")
        m = tp["memory"]
        goal(f"RSS growth {m['growth_kb']} kB over {m['requests']} requests", m["growth_kb"] <= 0)
    if "callgrind" in r:
        c = r["callgrind"]
        lines.append(f"          user-space instructions: velk "
                     f"{c['velk_ignored']['instructions_per_datagram']:.0f} a datagram, "
                     f"baseline {c['base_ignored']['instructions_per_datagram']:.0f}; "
                     f"{c['velk_joinleave']['instructions_per_request']:.0f} a join or leave")
    if "wakeup" in r:
        for label, x in r["wakeup"].get("variants", {}).items():
            lines.append(f"          one per wake-up, {label} ("
                         f"{'dynamic' if x['needed'] else 'static'}) / bare loop: ignored "
                         f"{x['ignored']['ratio']['median']:.2f}, dropped "
                         f"{x['dropped']['ratio']['median']:.2f}")
    if "latency" in r:
        for who in ("velk", "reference"):
            for k in ("idle", "flood"):
                x = r["latency"][who][k]
                lines.append(f"          latency {who} {k}: p50 {x['p50_us']:.0f} us, p99 "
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
    if "burst" in r:
        b = r["burst"]["default control_buffer"]
        goal(f"a burst of {b['largest_held']} joins from 8 senders held by the default buffer "
             "(goal: several thousand)", b["largest_held"] >= 4000)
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
    p.add_argument("--latency-samples", type=int, default=1000, help="per receiver and case")
    p.add_argument("--latency-chunks", type=int, default=4,
                   help="velk and the reference take turns, this many times")
    p.add_argument("--reference-rev", default="2585f99",
                   help="the velk to compare latency and memory with, built from git and kept "
                   "in BUILD/reference-COMMIT (default: the tree before batched receive)")
    p.add_argument("--wakeup-count", type=int, default=10000, help="datagrams per paced run")
    p.add_argument("--wakeup-variants", default="",
                   help="LABEL=BINARY,...: other builds of velk taking the same turns (e.g. the "
                        "static link beside the dynamic one)")
    p.add_argument("--flood-variants", default="",
                   help="LABEL=BINARY,...: other builds of velk in the throughput part's rounds "
                        "(e.g. the tree before a change)")
    p.add_argument("--wakeup-gap-us", type=int, default=200,
                   help="pause after each paced datagram has been taken")
    p.add_argument("--dvb-seconds", type=float, default=10.0,
                   help="length of the DVB adapter's run in the VM")
    p.add_argument("--mem-rounds", type=int, default=3)
    p.add_argument("--mem-count", type=int, default=100000,
                   help="ignored and dropped datagrams before memory is read")
    p.add_argument("--mem-pairs", type=int, default=2000)
    p.add_argument("--receiver-cpu", type=int,
                   help="CPU of the receivers (default: the first this script may use)")
    p.add_argument("--sender-cpus", help="CPUs of the flooders, e.g. 1-4 (default: the next "
                   "ones, one a sender)")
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
            results["goals"] = goals(results)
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
