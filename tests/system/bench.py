"""System-test bench for velk.

Each Bench puts the test process itself into fresh mount and network namespaces, gives it a
private /dev (with the simulated card's files bind-mounted as /dev/video and /dev/watchdog and
a syslog socket at /dev/log), a private /etc (overlay), /run and /sys, then starts
velk-simcard. Processes started through the bench inherit all of that. Teardown kills every
process in the namespace, unmounts, and returns the test process to where it was.

The test process must stay single-threaded while a bench is up: the kernel refuses to move a
multi-threaded process between mount namespaces.
"""

import ctypes
import dataclasses
import os
import re
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_NOSUID = 0x2
MS_NODEV = 0x4
MS_NOEXEC = 0x8
MS_BIND = 0x1000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
MNT_DETACH = 0x2
PR_SET_CHILD_SUBREAPER = 36

LOG_NEWS = 7  # facility number, as found in PRI >> 3

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]
_libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
_libc.unshare.argtypes = [ctypes.c_int]
_libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]
_libc.prctl.argtypes = [ctypes.c_int] + [ctypes.c_ulong] * 4


def _check(ret, what):
    if ret != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"{what}: {os.strerror(err)}")


def _b(s):
    return None if s is None else os.fsencode(str(s))


def mount(source, target, fstype=None, flags=0, data=None):
    _check(_libc.mount(_b(source), _b(target), _b(fstype), flags, _b(data)),
           f"mount {source} on {target}")


def umount(target, flags=MNT_DETACH):
    _check(_libc.umount2(_b(target), flags), f"umount {target}")


def _unshare(flags):
    _check(_libc.unshare(flags), "unshare")


def _setns(fd, nstype):
    _check(_libc.setns(fd, nstype), "setns")


def simcard_bin():
    return Path(os.environ.get("VELK_SIMCARD") or REPO / "build/simcard/velk-simcard")


def velk_bin():
    return Path(os.environ.get("VELK_BIN") or REPO / "build/daemon/velk")


def unavailable(reason):
    """Skip for a missing facility; in CI a skip would hide a broken bench, so fail."""
    if os.environ.get("CI") == "true":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


class BenchUnavailable(Exception):
    """The machine cannot host the bench (no namespaces, no binary...)."""


class WaitTimeout(AssertionError):
    pass


def wait_for(predicate, timeout=5.0, interval=0.02, what=None):
    """Poll predicate until it returns something truthy and return that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise WaitTimeout(f"timed out after {timeout}s waiting for {what or predicate}")
        time.sleep(interval)


def _ip_tool():
    return shutil.which("ip") or next(
        (p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip") if os.path.exists(p)), "ip")


def ip(*args):
    """Run iproute2 inside the current namespaces; raises with its stderr on failure."""
    r = subprocess.run([_ip_tool(), *map(str, args)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"ip {' '.join(map(str, args))}: {r.stderr.strip()}")
    return r.stdout


# --- namespaces -------------------------------------------------------------------------

_in_userns_base = False


def _enter_userns_base():
    """Without root, become root of a user namespace once for the whole session.

    There is no way back to the real namespaces after this, so per-test namespaces are
    created below this base rather than below the host's.
    """
    global _in_userns_base
    if _in_userns_base or os.geteuid() == 0:
        return
    uid, gid = os.getuid(), os.getgid()
    _unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET)
    Path("/proc/self/setgroups").write_text("deny")
    Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
    Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    _in_userns_base = True


class _Namespaces:
    def __init__(self):
        self.inside = False
        self._fds = None
        self._cwd = None

    def enter(self):
        if threading.active_count() > 1:
            raise BenchUnavailable("the test process has threads; setns would refuse to return")
        try:
            _enter_userns_base()
        except OSError as e:
            raise BenchUnavailable(f"not root and no user namespace: {e}") from e
        self._cwd = os.getcwd()
        self._fds = (os.open("/proc/self/ns/mnt", os.O_RDONLY | os.O_CLOEXEC),
                     os.open("/proc/self/ns/net", os.O_RDONLY | os.O_CLOEXEC))
        try:
            _unshare(CLONE_NEWNS | CLONE_NEWNET)
        except OSError as e:
            self._close()
            raise BenchUnavailable(f"cannot create mount and network namespaces: {e}") from e
        self.inside = True
        # Nothing mounted from here on may propagate back to the host.
        mount(None, "/", None, MS_REC | MS_PRIVATE)

    def leave(self):
        if not self.inside:
            return
        if threading.active_count() > 1:
            raise RuntimeError("threads still running; cannot leave the bench's namespaces")
        mnt, net = self._fds
        _setns(net, CLONE_NEWNET)
        _setns(mnt, CLONE_NEWNS)  # resets cwd to the namespace's root
        self.inside = False
        os.chdir(self._cwd)
        self._close()

    def _close(self):
        for fd in self._fds or ():
            os.close(fd)
        self._fds = None


# --- processes --------------------------------------------------------------------------

class Proc:
    """A process started inside the bench; stdout is a pipe read without blocking."""

    def __init__(self, argv, *, stderr_path, env=None, cwd=None, stdin=subprocess.DEVNULL):
        self.argv = [str(a) for a in argv]
        self.stderr_path = Path(stderr_path)
        with open(self.stderr_path, "wb") as err:
            self.popen = subprocess.Popen(self.argv, stdin=stdin, stdout=subprocess.PIPE,
                                          stderr=err, env=env, cwd=cwd, start_new_session=True)
        os.set_blocking(self.popen.stdout.fileno(), False)
        self.output = bytearray()  # everything read so far
        self._pos = 0  # start of what read()/read_until() have not handed out yet
        self._eof = False

    @property
    def pid(self):
        return self.popen.pid

    @property
    def returncode(self):
        return self.popen.poll()

    def alive(self):
        return self.popen.poll() is None

    @property
    def stderr(self):
        return self.stderr_path.read_text(errors="replace")

    def _pump(self, timeout):
        """Read what stdout has, waiting up to timeout for the first bytes."""
        if self._eof:
            return False
        fd = self.popen.stdout.fileno()
        ready, _, _ = select.select([fd], [], [], max(timeout, 0))
        got = False
        while ready:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                self._eof = True
                break
            self.output += chunk
            got = True
        return got

    def read(self, timeout=0.0):
        """Bytes not yet handed out; waits up to timeout if there are none."""
        if self._pos == len(self.output):
            self._pump(timeout)
        else:
            self._pump(0)
        data = bytes(self.output[self._pos:])
        self._pos = len(self.output)
        return data

    def read_until(self, pattern, timeout=5.0):
        """Wait for bytes (or a compiled bytes regex) in the output; return up to its end."""
        deadline = time.monotonic() + timeout
        while True:
            rest = bytes(self.output[self._pos:])
            if isinstance(pattern, re.Pattern):
                m = pattern.search(rest)
                end = m.end() if m else -1
            else:
                i = rest.find(pattern)
                end = i + len(pattern) if i >= 0 else -1
            if end >= 0:
                self._pos += end
                return rest[:end]
            left = deadline - time.monotonic()
            if left <= 0 or (self._eof and not self._pump(0)):
                raise WaitTimeout(f"{self.argv[0]}: no {pattern!r} in output {rest[-400:]!r}; "
                                  f"stderr: {self.stderr[-400:]}")
            self._pump(min(left, 0.1))

    def read_all(self, timeout=5.0):
        """Read until the process closes stdout."""
        deadline = time.monotonic() + timeout
        while not self._eof and time.monotonic() < deadline:
            self._pump(min(deadline - time.monotonic(), 0.1))
        return self.read()

    def send_signal(self, sig):
        if self.alive():
            os.kill(self.pid, sig)

    def wait(self, timeout=5.0):
        return self.popen.wait(timeout)

    def stop(self, sig=signal.SIGTERM, timeout=5.0):
        """Signal and wait; returns the exit status."""
        self.send_signal(sig)
        return self.wait(timeout)


# --- syslog -----------------------------------------------------------------------------

# Runs as its own process so the log socket is always drained: a daemon blocks in syslog()
# once a handful of datagrams sit unread, and the test may not look for a while.
_DRAINER = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(1, b"ready\n")
while True:
    d = s.recv(1 << 17)
    os.write(out, struct.pack("<I", len(d)) + d)
"""

_SYSLOG_RE = re.compile(
    rb"<(\d{1,3})>"
    rb"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d|\S+) "  # RFC 3164 time, or one ISO token
    rb"(?:([^\s\[:]+)(?:\[(\d+)\])?: )?"
    rb"(.*)", re.S)


@dataclasses.dataclass
class LogMessage:
    raw: bytes
    pri: int
    facility: int
    level: int
    timestamp: str
    ident: str
    pid: int | None
    text: str


def parse_syslog(raw):
    m = _SYSLOG_RE.fullmatch(raw.rstrip(b"\0\n"))
    if not m:
        return LogMessage(raw, -1, -1, -1, "", "", None, raw.decode(errors="replace"))
    pri = int(m.group(1))
    return LogMessage(raw, pri, pri >> 3, pri & 7, m.group(2).decode(),
                      (m.group(3) or b"").decode(errors="replace"),
                      int(m.group(4)) if m.group(4) else None,
                      m.group(5).decode(errors="replace"))


class Syslog:
    """Datagrams that arrived on the bench's /dev/log, parsed, oldest first."""

    def __init__(self, record_path):
        self._path = Path(record_path)
        self._offset = 0
        self._messages = []

    def poll(self):
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return []
        new, pos = [], 0
        while pos + 4 <= len(data):
            (n,) = struct.unpack_from("<I", data, pos)
            if pos + 4 + n > len(data):
                break  # the drainer is mid-write
            new.append(parse_syslog(data[pos + 4:pos + 4 + n]))
            pos += 4 + n
        self._offset += pos
        self._messages += new
        return new

    @property
    def messages(self):
        self.poll()
        return list(self._messages)

    def mark(self):
        """Index to pass as since= to look only at messages after this point."""
        return len(self.messages)

    @staticmethod
    def _matcher(match):
        if callable(match):
            return match
        if isinstance(match, re.Pattern):
            return lambda m: match.search(m.text)
        return lambda m: match in m.text

    def find(self, match, since=0):
        ok = self._matcher(match)
        return [m for m in self.messages[since:] if ok(m)]

    def wait_for(self, match, timeout=5.0, since=0):
        """First message from index since on matching text, regex or predicate."""
        found = wait_for(lambda: self.find(match, since), timeout, what=f"syslog {match!r}")
        return found[0]


# --- the card's state file ---------------------------------------------------------------

def _fields(rest):
    return dict(tok.split("=", 1) for tok in rest.split() if "=" in tok)


def _ints(d, skip=()):
    return {k: int(v) for k, v in d.items() if k not in skip}


@dataclasses.dataclass
class Filter:
    handle: int
    pid: int
    words: list
    mac: str
    maskbytes: str
    raw: bytes
    fields: dict


@dataclasses.dataclass
class Event:
    seq: int
    req: str
    handle: int
    pid: int
    errno: int
    time: float
    compat: bool
    fields: dict


@dataclasses.dataclass
class WatchdogState:
    feeds: int
    bytes: int
    closes: int
    magic: bool
    times: list
    fields: dict


@dataclasses.dataclass
class CardState:
    text: str
    frontend_raw: bytes = b""
    frontend: dict = dataclasses.field(default_factory=dict)
    status: dict = dataclasses.field(default_factory=dict)
    locked: bool = False
    requests: dict = dataclasses.field(default_factory=dict)
    failures: dict = dataclasses.field(default_factory=dict)
    opens: dict = dataclasses.field(default_factory=dict)
    filters: list = dataclasses.field(default_factory=list)
    watchdog: WatchdogState = None
    tap: dict = dataclasses.field(default_factory=dict)
    ts: dict = dataclasses.field(default_factory=dict)  # the stream source, as text
    demux: dict = dataclasses.field(default_factory=dict)  # the demultiplexer's counters
    events: list = dataclasses.field(default_factory=list)

    def filter(self, handle):
        return next((f for f in self.filters if f.handle == handle), None)

    def events_of(self, *reqs):
        return [e for e in self.events if e.req in reqs]


def parse_state(text):
    st = CardState(text)
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        f = _fields(rest)
        if kind == "frontend" and "hex" in f:
            st.frontend_raw = bytes.fromhex(f["hex"])
        elif kind == "frontend":
            st.frontend = _ints(f)
        elif kind == "status":
            st.status = _ints(f, skip=("locked",))
            st.locked = f["locked"] == "1"
        elif kind in ("requests", "failures", "opens"):
            setattr(st, kind, _ints(f))
        elif kind == "filter":
            st.filters.append(Filter(int(f["handle"]), int(f["pid"]),
                                     [int(w, 16) for w in f["words"].split(",")],
                                     f["mac"], f["maskbytes"], bytes.fromhex(f["hex"]), f))
        elif kind == "watchdog":
            times = [float(t) for t in f.get("times", "").split(",") if t]
            st.watchdog = WatchdogState(int(f["feeds"]), int(f["bytes"]), int(f["closes"]),
                                        f["magic"] == "1", times, f)
        elif kind == "tap":
            st.tap = f
        elif kind == "ts":
            st.ts = f
        elif kind == "demux":
            st.demux = _ints(f)
        elif kind == "event":
            st.events.append(Event(int(f["seq"]), f["req"], int(f["handle"]), int(f["pid"]),
                                   int(f["errno"]), float(f.get("t", 0)),
                                   f.get("compat") == "1", f))
    return st


class SimCard:
    """The running velk-simcard and its files."""

    def __init__(self, mountpoint, proc, tap):
        self.mountpoint = Path(mountpoint)
        self.proc = proc
        self.tap = tap
        self.exit_status = None  # set when the bench stops it

    def path(self, name):
        return str(self.mountpoint / name)

    def raw_state(self):
        with open(self.path("state"), "rb") as f:
            return f.read().decode()

    def state(self):
        return parse_state(self.raw_state())

    def control(self, *commands):
        """Send commands in one write; a rejected command raises OSError(EINVAL)."""
        fd = os.open(self.path("control"), os.O_WRONLY)
        try:
            os.write(fd, ("\n".join(commands) + "\n").encode())
        finally:
            os.close(fd)

    def wait_state(self, predicate, timeout=5.0):
        """Poll state until predicate(state) holds; return that state."""
        last = []

        def check():
            last[:] = [self.state()]
            return predicate(last[0])
        try:
            wait_for(check, timeout, what="card state")
        except WaitTimeout as e:
            raise WaitTimeout(f"{e}; last state:\n{last[0].text if last else ''}") from None
        return last[0]


# --- the bench --------------------------------------------------------------------------

_DEV_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
              ("urandom", 1, 9), ("tty", 5, 0), ("net/tun", 10, 200), ("fuse", 10, 229)]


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
        self._ns = _Namespaces()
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
            _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)  # daemons that fork stay ours
            self._mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC)
            ip("link", "set", "lo", "up")
            self._make_dev()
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
            step(self._kill_namespace, keep)
            if self._drainer:
                step(self._kill_namespace, {self.card.proc.pid} if self.card else set())
            step(self.stop_simcard)
            step(self._kill_namespace, set())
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

    def _make_dev(self):
        stage = self.root / "bench-dev"
        stage.mkdir()
        mount("tmpfs", stage, "tmpfs", MS_NOSUID, "mode=755,size=16m")
        for name, major, minor in _DEV_NODES:
            node = stage / name
            node.parent.mkdir(exist_ok=True)
            try:
                os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(major, minor))
                os.chmod(node, 0o666)
            except PermissionError:  # user namespace: borrow the host's node
                node.touch()
                mount(f"/dev/{name}", node, None, MS_BIND)
                if name in ("fuse", "net/tun") and not os.access(node, os.R_OK | os.W_OK):
                    raise BenchUnavailable(f"not root, and /dev/{name} is not open to this user")
        for name, dest in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                           ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
            os.symlink(dest, stage / name)
        (stage / "shm").mkdir(mode=0o1777)
        (stage / "pts").mkdir()
        mount(stage, "/dev", None, MS_MOVE)
        self._mounts.append("/dev")

    def _make_etc_run(self):
        upper, work = self.root / "etc-upper", self.root / "etc-work"
        upper.mkdir()
        work.mkdir()
        self._mount("overlay", "/etc", "overlay", 0,
                    f"lowerdir=/etc,upperdir={upper},workdir={work}")
        self._mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=16m")

    def _start_syslog(self):
        record = self.root / "syslog.records"
        self._drainer = self._spawn([sys.executable, "-c", _DRAINER, "/dev/log", record],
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
        pids = self._namespace_pids(keep)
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

    # teardown helpers

    def _namespace_pids(self, keep):
        me = os.getpid()
        mine = os.stat("/proc/self/ns/net")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == me or int(entry) in keep:
                continue
            try:
                st = os.stat(f"/proc/{entry}/ns/net")
            except OSError:
                continue  # gone, or a zombie
            if (st.st_dev, st.st_ino) == (mine.st_dev, mine.st_ino):
                pids.append(int(entry))
        return pids

    def _reap(self):
        tracked = {p.pid: p for p in self._procs}
        for p in self._procs:
            p.popen.poll()
        while True:
            try:
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
            except ChildProcessError:
                return
            if info is None:
                return
            if info.si_pid in tracked:
                tracked[info.si_pid].popen.wait()
            else:
                os.waitpid(info.si_pid, 0)  # an orphan handed to us as subreaper

    def _kill_namespace(self, keep):
        """SIGKILL every process in the bench's network namespace except those in keep."""
        deadline = time.monotonic() + 10
        while pids := self._namespace_pids(keep):
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self._reap()
            if time.monotonic() > deadline:
                raise RuntimeError(f"processes survive SIGKILL: {pids}")
            time.sleep(0.005)
        self._reap()
