# SPDX-License-Identifier: ISC
"""A container that boots systemd as its init, with velk's package and the stand-in card.

    with Container(tmp_path, [tree]) as c:
        c.systemctl("start", "velk")
        c.card_state().filters

Layout. The test starts a rig process as init of fresh PID, mount and network namespaces
(unshare). The rig mounts tmpfs on /run, /tmp and /var/tmp (so that nothing systemd-nspawn
or the container makes reaches the machine's), gives its network namespace eth0 (one end of
a veth pair, addressed), starts velk-simcard there (which adds dvb0, a tap) and then
systemd-nspawn --volatile=yes -D /: the container's root is a tmpfs, its /usr the machine's
with the package trees laid over it (an overlay), /etc empty but for what systemd makes at
first boot. The card's video and watchdog files are bound in at /dev/video and
/dev/watchdog. The container shares the rig's network namespace: eth0 and dvb0 are its own.

Commands run inside with nsenter into the container's init. Teardown: the rig kills
systemd-nspawn and stops the card; when the rig exits the kernel ends whatever is left in
its namespaces, and with them every mount. The cgroup the rig ran in (systemd-nspawn
--keep-unit builds the container's cgroups below it) is removed last.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

from rig import parse_state, simcard_bin, unavailable, wait_for

ETH0 = "10.9.0.2/24"
BOOT_TIMEOUT = 60

# Runs as PID 1 of the rig's namespaces. argv[1] is its settings as JSON.
_RIG = r"""
import json, os, shutil, signal, subprocess, sys, time
cfg = json.loads(sys.argv[1])
top = cfg["top"]

def sh(*argv):
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)

stopping = []
signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))

# The test's folder and the package trees stay reachable below /run once /tmp is covered.
sh("mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run")
for source, target in [(top, "/run/rig")] + [(t, f"/run/tree{i}")
                                              for i, t in enumerate(cfg["trees"])]:
    os.mkdir(target)
    sh("mount", "--rbind", source, target)
# The card's binary may live below /tmp too (a checkout there): keep a copy.
simcard_bin = "/run/rig/velk-simcard"
shutil.copy2(cfg["simcard"], simcard_bin)
for d in ("/tmp", "/var/tmp"):
    sh("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", d)
sh("ip", "link", "set", "lo", "up")
sh("ip", "link", "add", "eth0", "type", "veth", "peer", "name", "peer0")
sh("ip", "link", "set", "peer0", "up")
sh("ip", "link", "set", "eth0", "up")
sh("ip", "addr", "add", cfg["eth0"], "dev", "eth0")

simcard = None
if cfg["card"]:
    card = "/run/rig/card"
    os.mkdir(card)
    err = open("/run/rig/simcard.stderr", "wb")
    simcard = subprocess.Popen([simcard_bin, "--tap", "dvb0", card], stdin=subprocess.DEVNULL,
                               stdout=err, stderr=err)
    deadline = time.monotonic() + 10
    while not all(os.path.exists(f"{card}/{n}") for n in ("video", "watchdog", "state")):
        if simcard.poll() is not None or time.monotonic() > deadline:
            sys.exit("velk-simcard did not start")
        time.sleep(0.02)

log = open("/run/rig/nspawn.log", "wb")
nspawn = subprocess.Popen(cfg["nspawn"], stdin=subprocess.DEVNULL, stdout=log, stderr=log)
print("up", flush=True)
while not stopping and nspawn.poll() is None:
    time.sleep(0.05)
if nspawn.poll() is None:
    nspawn.kill()
nspawn.wait()
if simcard:
    simcard.terminate()
    try:
        simcard.wait(5)
    except subprocess.TimeoutExpired:
        simcard.kill()
        simcard.wait()
"""


def children(pid):
    try:
        text = Path(f"/proc/{pid}/task/{pid}/children").read_text()
    except OSError:
        return []
    return [int(p) for p in text.split()]


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def _cgroup_roots():
    """Where this process's cgroup is, in the unified and the name=systemd hierarchies:
    the folders systemd-nspawn --keep-unit builds below."""
    mounts = {}
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        left, _, right = line.partition(" - ")
        fields, (fstype, _, opts) = left.split(), right.split()[:3]
        if fstype == "cgroup2":
            mounts[""] = fields[4]
        elif fstype == "cgroup" and "name=systemd" in opts.split(","):
            mounts["name=systemd"] = fields[4]
    roots = []
    for line in Path("/proc/self/cgroup").read_text().splitlines():
        _, controllers, path = line.split(":", 2)
        if controllers in mounts:
            roots.append(Path(mounts[controllers]) / path.lstrip("/"))
    return roots


def _rmtree_cgroup(path):
    for d in sorted((p for p in path.rglob("*") if p.is_dir()), key=lambda p: -len(p.parts)):
        d.rmdir()
    path.rmdir()


def tools_missing():
    for tool in ("systemd-nspawn", "nsenter", "unshare", "ip"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if os.geteuid() != 0:
        return "booting a container needs root"
    if not simcard_bin().exists():
        return f"velk-simcard not built: {simcard_bin()}"
    return None


class Container:
    """systemd booted in a container, with the package trees (each a folder holding usr/)
    laid over /usr. video, watchdog: bind the card's files in at /dev/video and
    /dev/watchdog. card=False: no card outside and no dvb0, but /dev/fuse, for a stand-in
    the container runs itself. etc: {path below /etc: text} bound in read-only before
    boot."""

    def __init__(self, tmp_path, trees, *, card=True, video=True, watchdog=True, etc=None):
        self.top = Path(tmp_path)
        self.trees = [Path(t) for t in trees]
        self.card = card
        self.video, self.watchdog = card and video, card and watchdog
        self.etc = etc or {}
        self.rig = None
        self.cgroups = []
        self.leader = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    # --- lifecycle -----------------------------------------------------------------------

    def _nspawn_argv(self):
        rig = Path("/run/rig")
        argv = ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--volatile=yes",
                "--directory=/", "--machine=velk-test", "--capability=CAP_NET_ADMIN",
                "--overlay-ro=" + ":".join(["/usr", *(f"/run/tree{i}/usr"
                                                      for i in range(len(self.trees))),
                                            "/usr"])]
        for name, wanted in (("video", self.video), ("watchdog", self.watchdog)):
            if wanted:
                argv.append(f"--bind={rig}/card/{name}:/dev/{name}")
        if not self.card:
            argv.append("--bind=/dev/fuse")
        for name in self.etc:
            argv.append(f"--bind-ro={rig}/etc/{name}:/etc/{name}")
        # No first-boot questions; and eth0 is set up by the rig, not by networkd, whose
        # wait-online would hold up network-online.target for two minutes.
        argv += ["--boot", "systemd.firstboot=off",
                 "systemd.mask=systemd-networkd-wait-online.service"]
        return argv

    def start(self):
        self.top.mkdir(parents=True, exist_ok=True)
        for name, text in self.etc.items():
            path = self.top / "etc" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        cfg = {"top": str(self.top), "trees": [str(t) for t in self.trees], "eth0": ETH0,
               "simcard": str(simcard_bin()), "card": self.card, "nspawn": self._nspawn_argv()}
        try:
            tag = f"velk-systemd-test-{os.getpid()}-{time.monotonic_ns()}"
            self.cgroups = [root / tag for root in _cgroup_roots()]
            for cg in self.cgroups:
                cg.mkdir()
            # The shell moves itself into the cgroups, then becomes unshare.
            enter = "".join(f'echo $$ > "{cg}/cgroup.procs"; ' for cg in self.cgroups)
            self.rig = subprocess.Popen(
                ["sh", "-c", enter + 'exec "$@"', "sh", "unshare", "--pid", "--fork",
                 "--kill-child", "--mount", "--net", "--propagation", "private",
                 sys.executable, "-c", _RIG, json.dumps(cfg)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=open(self.top / "rig.stderr", "wb"), text=True)
            if self.rig.stdout.readline() != "up\n":
                raise RuntimeError(f"the rig did not start: {self._tail('rig.stderr')}"
                                   f"{self._tail('simcard.stderr')}")
            self.leader = wait_for(self._find_leader, timeout=BOOT_TIMEOUT,
                                   what="the container's init")
            self._wait_booted()
        except BaseException:
            self.close()
            raise

    def _tail(self, name, n=2000):
        try:
            return (self.top / name).read_text(errors="replace")[-n:]
        except OSError:
            return ""

    def _find_leader(self):
        if self.rig.poll() is not None:
            raise RuntimeError(f"the rig exited {self.rig.returncode}: "
                               f"{self._tail('rig.stderr')}{self._tail('nspawn.log')}")
        for rig in children(self.rig.pid):
            for nspawn in children(rig):
                if comm(nspawn) == "systemd-nspawn":
                    for init in children(nspawn):
                        if comm(init) == "systemd":
                            return init
        return None

    def _wait_booted(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            r = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                         timeout=BOOT_TIMEOUT)
            if r.stdout.strip() in ("running", "degraded"):
                return
            if time.monotonic() > deadline:
                raise RuntimeError(f"the container did not boot: {r.stdout}{r.stderr}"
                                   f"{self._tail('nspawn.log')}")
            time.sleep(0.1)  # init up, its manager socket not yet

    def close(self):
        """Stop the container and the card; leave no process, mount or cgroup behind."""
        if self.rig:
            if self.rig.poll() is None:
                for rig in children(self.rig.pid):  # unshare itself ignores SIGTERM
                    os.kill(rig, signal.SIGTERM)
                try:
                    self.rig.wait(20)
                except subprocess.TimeoutExpired:
                    self.rig.kill()  # --kill-child: the rig's namespaces go with it
                    self.rig.wait()
            self.rig.stdout.close()
            self.rig = None
        for cg in self.cgroups:
            if cg.exists():
                wait_for(lambda: not any((d / "cgroup.procs").read_text().strip()
                                         for d in [cg, *cg.rglob("*")] if d.is_dir()),
                         timeout=10, what=f"{cg} to empty")
                _rmtree_cgroup(cg)
        self.cgroups = []

    # --- inside ----------------------------------------------------------------------------

    def run(self, argv, *, input=None, check=True, timeout=60):
        """Run argv inside the container; returns the CompletedProcess (text)."""
        r = subprocess.run(["nsenter", "-t", str(self.leader), "--all", *map(str, argv)],
                           input=input, capture_output=True, text=True, timeout=timeout,
                           stdin=None if input is not None else subprocess.DEVNULL,
                           env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMD_PAGER": "",
                                "SYSTEMD_COLORS": "0", "LC_ALL": "C.UTF-8"})
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(map(str, argv))} exited {r.returncode}:\n"
                                 f"{r.stdout}{r.stderr}")
        return r

    def systemctl(self, *args, check=False, timeout=60):
        return self.run(["systemctl", "--no-pager", "--no-ask-password", *args], check=check,
                        timeout=timeout)

    def show(self, unit, *props):
        """Unit properties as a dict of strings."""
        out = self.systemctl("show", unit, *(f"--property={p}" for p in props), check=True)
        return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)

    def write(self, path, text):
        self.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", path],
                 input=text)

    def read(self, path):
        return self.run(["cat", path]).stdout

    def journal(self, unit="velk.service", *, ident=None):
        """The unit's journal: its processes' syslog lines and systemd's own about it. A
        process that ends right after logging may be gone before journald has found its
        unit: ident picks the lines of a syslog identifier instead."""
        self.run(["journalctl", "--sync"], check=False)
        which = ["--identifier", ident] if ident else ["--unit", unit]
        return self.run(["journalctl", "--no-pager", "--output=cat", *which]).stdout

    def dropin(self, text, unit="velk.service", name="test.conf"):
        self.write(f"/etc/systemd/system/{unit}.d/{name}", text)
        self.systemctl("daemon-reload", check=True)

    # --- the card ----------------------------------------------------------------------------

    def _simcard_pid(self):
        for rig in children(self.rig.pid):
            for pid in children(rig):
                if comm(pid) == "velk-simcard":
                    return pid
        raise RuntimeError("velk-simcard is not running")

    def card_state(self):
        # The card's files are mounted in the rig's mount namespace only.
        path = f"/proc/{self._simcard_pid()}/root/run/rig/card/state"
        with open(path, "rb") as f:
            return parse_state(f.read().decode())


def skip_unless_possible():
    reason = tools_missing()
    if reason:
        unavailable(reason)
