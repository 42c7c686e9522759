# SPDX-License-Identifier: ISC
"""Namespaces, mounts and iproute2: the calls the bench makes through libc.

The test process itself moves into fresh mount and network namespaces and back again, so it
must stay single-threaded while inside: the kernel refuses to move a multi-threaded process
between mount namespaces.
"""

import ctypes
import os
import shutil
import stat
import subprocess
import threading
from pathlib import Path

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


def become_subreaper():
    """Orphans in the bench (daemons that fork away) are handed to this process."""
    _check(_libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), "prctl")


class BenchUnavailable(Exception):
    """The machine cannot host the bench (no namespaces, no binary...)."""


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


class Namespaces:
    """The process's own mount and network namespaces, swapped for fresh ones by enter()
    and given back by leave()."""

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


DEV_NODES = [("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
             ("urandom", 1, 9), ("tty", 5, 0), ("net/tun", 10, 200), ("fuse", 10, 229)]


def private_dev(stage):
    """A fresh /dev built in stage (an empty directory) and moved over /dev: the usual
    character devices, /dev/fuse and /dev/net/tun for the card, nothing of the host's."""
    stage = Path(stage)
    stage.mkdir()
    mount("tmpfs", stage, "tmpfs", MS_NOSUID, "mode=755,size=16m")
    for name, major, minor in DEV_NODES:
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
