# SPDX-License-Identifier: ISC
"""The bench: a private little host for one test.

A Bench puts the test process itself into fresh mount and network namespaces, gives it a
private /dev (with the simulated card's files bind-mounted as /dev/video and /dev/watchdog and
a syslog socket at /dev/log), a private /etc (overlay), /run and /sys, then starts
velk-simcard. Processes started through the bench inherit all of that. Teardown kills every
process in the namespace, unmounts, and returns the test process to where it was.
"""

import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from rig.cardstate import SimCard
from rig.ns import (MS_BIND, MS_NODEV, MS_NOEXEC, MS_NOSUID, BenchUnavailable, Namespaces,
                    become_subreaper, ip, mount, private_dev, umount)
from rig.paths import simcard_bin, unavailable, velk_bin
from rig.proc import Proc, WaitTimeout, kill_namespace, namespace_pids, wait_for
from rig.syslog import DRAINER, Syslog


class Bench:
    """A private little host: namespaces, /dev, /etc, /run, syslog and the simulated card.

    Options: tap (interface name, None for none), max_filters, simcard_args (extra argv),
    simcard (False: start it later with start_simcard()), eth0 (True for an unaddressed
    veth end, or "ADDR[/PREFIX]").
    """

    def __init__(self, tmp_path, *, tap="dvb0", max_filters=None, simcard_args=(),
                 simcard=True, eth0=None):
        self.root = Path(tmp_path)
        self.options = dict(tap=tap, max_filters=max_filters, simcard_args=tuple(simcard_args))
        self._want_simcard = simcard
        self._want_eth0 = eth0
        self._ns = Namespaces()
        self._procs = []
        self._mounts = []  # unmounted in reverse at teardown
        self._count = 0
        self._drainer = None
        self.card = None
        self.syslog = None
        self.simcard_exit = None

    # lifecycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        if not simcard_bin().exists() and self._want_simcard:
            raise BenchUnavailable(f"velk-simcard not built: {simcard_bin()}")
        self._ns.enter()
        try:
            become_subreaper()  # daemons that fork stay ours
            self._mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
            ip("link", "set", "lo", "up")
            private_dev(self.root / "bench-dev")
            self._mounts.append("/dev")
            self._make_etc_run()
            self._start_syslog()
            if self._want_simcard:
                self.start_simcard()
            if self._want_eth0:
                self.add_eth0(None if self._want_eth0 is True else self._want_eth0)
        except BaseException:
            self.close()
            raise

    def close(self):
        """Kill, unmount, leave. Safe to call twice and after a failed start."""
        errors = []

        def step(fn, *args):
            try:
                fn(*args)
            except BaseException as e:  # keep tearing down whatever happens
                errors.append(e)

        if self._ns.inside:
            keep = {p.pid for p in (self._drainer, self.card and self.card.proc) if p}
            step(kill_namespace, keep, self._procs)
            if self._drainer:
                step(kill_namespace, {self.card.proc.pid} if self.card else set(), self._procs)
            step(self.stop_simcard)
            step(kill_namespace, set(), self._procs)
            for target in reversed(self._mounts):
                step(umount, target)
            self._mounts.clear()
        step(self._ns.leave)
        if errors:
            raise errors[0]

    # pieces

    def _mount(self, source, target, fstype=None, flags=0, data=None):
        mount(source, target, fstype, flags, data)
        self._mounts.append(str(target))

    def _make_etc_run(self):
        upper, work = self.root / "etc-upper", self.root / "etc-work"
        upper.mkdir()
        work.mkdir()
        self._mount("overlay", "/etc", "overlay", 0,
                    f"lowerdir=/etc,upperdir={upper},workdir={work}")
        self._mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=16m")

    def _start_syslog(self):
        record = self.root / "syslog.records"
        self._drainer = self._spawn([sys.executable, "-c", DRAINER, "/dev/log", record],
                                    "syslog")
        self._drainer.read_until(b"ready\n", timeout=10)
        self.syslog = Syslog(record)

    def _spawn(self, argv, name, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self._count += 1
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = Proc(argv, stderr_path=self.root / f"{self._count:02d}-{name}.stderr",
                    env=full_env, cwd=cwd, stdin=stdin)
        self._procs.append(proc)
        return proc

    # public helpers

    def start_simcard(self, *extra_args):
        """Start velk-simcard and bind its device files into /dev."""
        if self.card and self.card.proc.alive():
            raise RuntimeError("velk-simcard is already running")
        binary = simcard_bin()
        if not binary.exists():
            unavailable(f"velk-simcard not built: {binary}")
        mountpoint = self.root / "card"
        mountpoint.mkdir(exist_ok=True)
        opts = self.options
        argv = [binary]
        argv += ["--tap", opts["tap"]] if opts["tap"] else ["--no-tap"]
        if opts["max_filters"] is not None:
            argv += ["--max-filters", str(opts["max_filters"])]
        argv += [*opts["simcard_args"], *extra_args, mountpoint]
        proc = self._spawn(argv, "simcard")
        self.card = SimCard(mountpoint, proc, opts["tap"])

        def ready():
            if not proc.alive():
                raise RuntimeError(f"velk-simcard exited {proc.returncode}: {proc.stderr}")
            return all(os.path.exists(mountpoint / n)
                       for n in ("video", "watchdog", "state", "control"))
        wait_for(ready, timeout=10, what="velk-simcard's files")
        for name in ("video", "watchdog"):
            Path("/dev", name).touch()
            mount(mountpoint / name, f"/dev/{name}", None, MS_BIND)
        return self.card

    def stop_simcard(self, timeout=5.0):
        """SIGTERM the card; it must unmount and exit 0 (raises otherwise)."""
        card = self.card
        if not card or card.exit_status is not None:
            return
        for name in ("video", "watchdog"):
            try:
                umount(f"/dev/{name}")
            except OSError:
                pass
        was_running = card.proc.alive()
        card.proc.send_signal(signal.SIGTERM)
        try:
            card.exit_status = card.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            card.proc.send_signal(signal.SIGKILL)
            card.exit_status = card.proc.wait(timeout)
            raise RuntimeError("velk-simcard ignored SIGTERM") from None
        finally:
            self.simcard_exit = card.exit_status
            if self.mounted(card.mountpoint):
                umount(card.mountpoint)
                if was_running:
                    raise RuntimeError("velk-simcard left its mount behind")
        if was_running and card.exit_status != 0:
            raise RuntimeError(f"velk-simcard exited {card.exit_status} on SIGTERM: "
                               f"{card.proc.stderr}")

    @staticmethod
    def mounted(path):
        path = os.path.realpath(path)
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == path for line in f)

    def run(self, argv, *, env=None, cwd=None, stdin=subprocess.DEVNULL, name=None):
        """Start a program inside the bench; returns a Proc (stdout piped, stderr to a file)."""
        return self._spawn(argv, name or Path(str(argv[0])).name, env=env, cwd=cwd, stdin=stdin)

    def start_velk(self, *args, env=None):
        binary = velk_bin()
        if not binary.exists():
            unavailable(f"velk not built: {binary}")
        return self.run([binary, *args], env=env, name="velk")

    def processes(self, name=None):
        """Pids of processes in the bench (not the card, the log drainer or the test itself),
        optionally only those whose /proc/PID/comm is name. Finds daemons that forked away."""
        keep = {p.pid for p in (self._drainer, self.card and self.card.proc) if p}
        pids = namespace_pids(keep)
        if name is None:
            return pids
        found = []
        for pid in pids:
            try:
                if Path(f"/proc/{pid}/comm").read_text().strip() == name:
                    found.append(pid)
            except OSError:
                pass
        return found

    def wait_pid(self, pid, timeout=5.0):
        """Wait for any process of the bench to end; returns its exit code (-N for signal N).

        Forked-off daemons are reparented to the test process (it is a subreaper), so their
        status can be collected too; a process that is somebody else's child gives None.
        """
        for p in self._procs:
            if p.pid == pid:
                return p.wait(timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                done, status = os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                if not Path(f"/proc/{pid}").exists():
                    return None
                done, status = 0, 0
            if done:
                return os.waitstatus_to_exitcode(status)
            if time.monotonic() > deadline:
                raise WaitTimeout(f"process {pid} still running after {timeout}s")
            time.sleep(0.01)

    def add_eth0(self, address=None, *, mac=None, name="eth0", peer="peer0"):
        """eth0 as one end of a veth pair (both ends stay in the bench), optionally addressed."""
        ip("link", "add", name, "type", "veth", "peer", "name", peer)
        if mac:
            ip("link", "set", name, "address", mac)
        ip("link", "set", peer, "up")
        ip("link", "set", name, "up")
        if address:
            ip("addr", "add", address if "/" in address else f"{address}/24", "dev", name)

    def send_udp(self, payload, *, src=None, dst="127.0.0.1", port=1060, sport=0):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            if src or sport:
                s.bind((src or "0.0.0.0", sport))
            s.sendto(payload, (dst, port))

    def write_etc(self, name, text, mode=0o644):
        path = Path("/etc", name)
        path.write_text(text)
        path.chmod(mode)
        return path

    def remove_etc(self, name):
        Path("/etc", name).unlink(missing_ok=True)
