# SPDX-License-Identifier: ISC
"""Processes of the bench: the programs it starts, waiting on them, and finding and killing
everything left in its network namespace (daemons that forked away included)."""

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path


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


def namespace_pids(keep=()):
    """Pids of the processes in this network namespace, except this one and those in keep."""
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


def reap(procs):
    """Collect every child that has ended: procs (Proc objects) through their Popen, and the
    orphans handed to this process as subreaper."""
    tracked = {p.pid: p for p in procs}
    for p in procs:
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


def kill_namespace(keep, procs):
    """SIGKILL every process in this network namespace except those in keep; reap them."""
    deadline = time.monotonic() + 10
    while pids := namespace_pids(keep):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        reap(procs)
        if time.monotonic() > deadline:
            raise RuntimeError(f"processes survive SIGKILL: {pids}")
        time.sleep(0.005)
    reap(procs)
