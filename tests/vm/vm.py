#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Run a command inside a QEMU VM that boots Debian's kernel, with the host's tree visible.

    python3 tests/vm/vm.py [--build DIR] [--systemd] -- COMMAND...

The VM mounts the host's / read-only over 9p (tmpfs on /tmp, /run and /var/tmp), loads the
DVB core, the project's loopback adapter (tests/vm/loopdvb), softdog, dummy, tun, fuse and
cuse, runs COMMAND in the repository with this environment, prints its output and exits with
its status. Each step is cached in the VM directory ($VELK_VM_DIR, else DIR/vm): the kernel
package unpacked, the module built against that kernel's headers, the initramfs.

With --systemd the root is an overlay instead (the host's tree read-only below, a tmpfs above,
with udev and the kernel's modules laid in), PID 1 is systemd with udevd, and COMMAND runs once
multi-user.target is reached; the loopback adapter is left for the command to load.

Environment: VELK_VM_ACCEL (kvm or tcg; kvm when /dev/kvm opens), VELK_VM_TIMEOUT (seconds,
default 900), VELK_VM_MEMORY (MiB, default 1024), VELK_VM_CONSOLE=1 (the kernel console on
stderr as well as in console.log).
"""

import argparse
import fcntl
import gzip
import hashlib
import lzma
import os
import re
import select
import shlex
import signal
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
LOOPDVB = HERE / "loopdvb"

# What the tests find loaded, each with its dependencies before it. dummy makes no dummy0 of
# its own; softdog logs a timeout instead of rebooting the VM.
MODULES = [
    ("virtio_pci", ""),
    ("9pnet_virtio", ""),
    ("9p", ""),
    ("dvb_core", ""),
    ("softdog", "soft_noboot=1"),
    ("dummy", "numdummies=0"),
    ("tun", ""),
    ("fuse", ""),
    ("cuse", ""),
    ("veth", ""),
    ("bridge", ""),
    ("overlay", ""),
]

# Variables of the caller that mean nothing inside the VM.
DROP_ENV = {"PWD", "OLDPWD", "SHLVL", "_", "TMPDIR", "DISPLAY", "XAUTHORITY", "SSH_AUTH_SOCK",
            "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "INVOCATION_ID", "JOURNAL_STREAM",
            "NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"}


class Fail(Exception):
    """A step that cannot go on; its text is the reason, printed as is."""


def log(msg):
    print(f"vm: {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=False, text=True, **kw)


def output(cmd):
    p = run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise Fail(f"{' '.join(cmd)} failed: {p.stderr.strip()}")
    return p.stdout


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else str(part).encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


# --- the kernel -------------------------------------------------------------------------------

def kernel_abi(vmdir):
    """The ABI (6.1.0-NN) that linux-image-amd64's candidate depends on; the cached kernel's
    when apt knows none."""
    abi = os.environ.get("VELK_VM_ABI")
    if abi:
        return abi
    try:
        policy = output(["apt-cache", "policy", "linux-image-amd64"])
        m = re.search(r"Candidate:\s*(\S+)", policy)
        if not m or m.group(1) == "(none)":
            raise Fail("linux-image-amd64 has no candidate (run apt-get update)")
        show = output(["apt-cache", "show", f"linux-image-amd64={m.group(1)}"])
        m = re.search(r"^Depends:.*?\blinux-image-(\d[^\s,]*)-amd64\b", show, re.M)
        if not m:
            raise Fail("linux-image-amd64 depends on no linux-image-ABI-amd64")
        return m.group(1)
    except (Fail, FileNotFoundError) as e:
        cached = sorted(vmdir.glob("kernel-*/boot/vmlinuz-*"))
        if cached:
            return cached[-1].parent.parent.name[len("kernel-"):]
        raise Fail(str(e)) from None


def fetch_kernel(vmdir, abi):
    """Debian's kernel package for abi, unpacked (never installed) into the VM directory."""
    root = vmdir / f"kernel-{abi}"
    vmlinuz = root / "boot" / f"vmlinuz-{abi}-amd64"
    if (root / ".done").exists():
        return root, vmlinuz
    pkg = f"linux-image-{abi}-amd64"
    log(f"downloading {pkg}")
    shutil.rmtree(root, ignore_errors=True)
    with tempfile.TemporaryDirectory(dir=vmdir) as dl:
        # apt's sandbox user cannot write here; a root download says so and goes on.
        p = run(["apt-get", "download", "-q", pkg], cwd=dl, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT)
        debs = list(Path(dl).glob(f"{pkg}_*.deb"))
        if p.returncode != 0 or not debs:
            raise Fail(f"apt-get download {pkg} failed:\n{p.stdout.strip()}")
        p = run(["dpkg-deb", "-x", str(debs[0]), str(root)], stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise Fail(f"dpkg-deb -x {debs[0].name} failed: {p.stderr.strip()}")
    if not vmlinuz.exists():
        raise Fail(f"{pkg} has no {vmlinuz.name}")
    (root / ".done").touch()
    # A new kernel replaces the old one's files (about 400 MB unpacked).
    current = {f"kernel-{abi}", f"loopdvb-{abi}", f"initramfs-{abi}.cpio",
               f"initramfs-{abi}.key", f"modules-{abi}"}
    for old in vmdir.iterdir():
        if old.name.startswith(("kernel-", "loopdvb-", "initramfs-", "modules-")) and \
                old.name not in current:
            shutil.rmtree(old) if old.is_dir() else old.unlink()
    return root, vmlinuz


def headers(abi):
    """The kernel's build tree for out-of-tree modules, installed when root may."""
    src = Path(f"/usr/src/linux-headers-{abi}-amd64")
    if (src / "Makefile").exists():
        return src
    pkg = f"linux-headers-{abi}-amd64"
    if os.geteuid() != 0:
        raise Fail(f"missing {pkg}; install it with:\n  sudo apt-get install -y {pkg}")
    log(f"installing {pkg}")
    p = run(["apt-get", "install", "-y", "-q", pkg], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    if p.returncode != 0 or not (src / "Makefile").exists():
        raise Fail(f"apt-get install {pkg} failed:\n{p.stdout[-2000:]}")
    return src


# --- the systemd boot's layers -----------------------------------------------------------------

# What the systemd boot does not need: each slows a boot under TCG, or waits for what the VM
# lacks (a network, a clock, a terminal).
MASKED = ["getty.target", "systemd-networkd-wait-online.service", "systemd-timesyncd.service",
          "timers.target", "systemd-pstore.service", "systemd-hwdb-update.service",
          "systemd-firstboot.service", "systemd-random-seed.service", "ldconfig.service",
          "systemd-journal-catalog-update.service", "systemd-update-done.service",
          "systemd-machine-id-commit.service", "systemd-binfmt.service", "e2scrub_reap.service",
          "systemd-logind.service", "dbus.service", "dbus.socket", "remote-fs.target",
          "systemd-update-utmp.service", "systemd-update-utmp-runlevel.service",
          "sys-kernel-config.mount", "sys-fs-fuse-connections.mount", "dev-hugepages.mount",
          "systemd-boot-update.service", "apt-daily.service", "apt-daily-upgrade.service"]


def package_version(name):
    p = run(["dpkg-query", "-W", "-f=${Version}", name], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
    return p.stdout.strip() if p.returncode == 0 else ""


def cached_deb(vmdir, name, version):
    """name's .deb of that version in the VM directory's debs/: apt's archive's copy, else
    downloaded with apt-get download."""
    debs = vmdir / "debs"
    debs.mkdir(exist_ok=True)
    fname = f"{name}_{version.replace(':', '%3a')}_amd64.deb"
    path = debs / fname
    if path.exists():
        return path
    archived = Path("/var/cache/apt/archives") / fname
    if archived.exists():
        shutil.copy2(archived, path)
        return path
    log(f"downloading {name} {version}")
    with tempfile.TemporaryDirectory(dir=vmdir) as dl:
        p = run(["apt-get", "download", "-q", f"{name}={version}"], cwd=dl,
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        got = list(Path(dl).glob(f"{name}_*.deb"))
        if p.returncode != 0 or not got:
            raise Fail(f"apt-get download {name}={version} failed:\n{p.stdout.strip()}")
        shutil.move(got[0], path)
    return path


def merged(root):
    """A tree unpacked from a package, with /bin, /sbin and /lib moved below /usr as the host
    has them: a directory /bin in a layer would hide the host's link to usr/bin."""
    for top in ("bin", "sbin", "lib"):
        src = root / top
        if src.is_dir() and not src.is_symlink():
            dst = root / "usr" / top
            dst.mkdir(parents=True, exist_ok=True)
            for entry in src.iterdir():
                entry.rename(dst / entry.name)
            src.rmdir()


def udev_layer(vmdir):
    """udev of the host's systemd, unpacked from its package (never installed on the host:
    the VM alone runs udevd)."""
    version = package_version("libudev1")
    if not version:
        raise Fail("no libudev1 on this machine, so no udev to match it")
    root = vmdir / f"udev-{version}"
    if (root / ".done").exists():
        return root
    deb = cached_deb(vmdir, "udev", version)
    shutil.rmtree(root, ignore_errors=True)
    p = run(["dpkg-deb", "-x", str(deb), str(root)], stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise Fail(f"dpkg-deb -x {deb.name} failed: {p.stderr.strip()}")
    merged(root)
    (root / ".done").touch()
    return root


def modules_layer(vmdir, kernel_root, abi):
    """/lib/modules/ABI-amd64 of the VM's kernel, with depmod's index for modprobe and udev: a
    layer holding one link to the unpacked kernel's folder."""
    release = f"{abi}-amd64"
    tree = kernel_root / "lib" / "modules" / release
    if not (tree / "modules.dep").exists():
        p = run(["depmod", "-b", str(kernel_root), release], stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise Fail(f"depmod for {release} failed: {p.stderr.strip()}")
    root = vmdir / f"modules-{abi}"
    link = root / "usr" / "lib" / "modules" / release
    if not link.is_symlink():
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(tree)
    return root


# --- modules ----------------------------------------------------------------------------------

def modinfo(data):
    """The .modinfo section of an ELF64 module as a dict (the last value of each key)."""
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise Fail("not an ELF64 module")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def section(i):
        name, _, _, _, off, size = struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize)
        return name, off, size

    _, stroff, _ = section(shstrndx)
    for i in range(shnum):
        name, off, size = section(i)
        end = data.index(b"\0", stroff + name)
        if data[stroff + name:end] == b".modinfo":
            info = {}
            for field in data[off:off + size].split(b"\0"):
                key, sep, value = field.partition(b"=")
                if sep:
                    info[key.decode()] = value.decode()
            return info
    return {}


def read_module(path):
    data = path.read_bytes()
    if path.name.endswith(".xz"):
        data = lzma.decompress(data)
    elif path.name.endswith(".gz"):
        data = gzip.decompress(data)
    return data


def modname(path):
    return re.sub(r"\.ko(\.(xz|gz))?$", "", path.name).replace("-", "_")


def resolve(kernel_root, abi, wanted, extra):
    """[(name, bytes, options)] for the wanted modules, every dependency before its user.
    extra maps a module name to a file built here (loopdvb)."""
    index = {}
    for p in (kernel_root / "lib" / "modules" / f"{abi}-amd64" / "kernel").rglob("*.ko*"):
        index[modname(p)] = p
    index.update(extra)
    done, order = set(), []

    def visit(name, chain):
        if name in done:
            return
        if name in chain:
            raise Fail(f"module dependency loop: {' -> '.join(chain + [name])}")
        if name not in index:
            raise Fail(f"no module {name} in the kernel package")
        data = read_module(index[name])
        for dep in filter(None, modinfo(data).get("depends", "").split(",")):
            visit(dep.replace("-", "_"), chain + [name])
        done.add(name)
        order.append((name, data))

    for name, _ in wanted:
        visit(name.replace("-", "_"), [])
    options = {n.replace("-", "_"): o for n, o in wanted}
    return [(n, d, options.get(n, "")) for n, d in order]


def build_loopdvb(vmdir, abi, src):
    """tests/vm/loopdvb built out of the tree against the kernel's headers."""
    files = sorted(p for p in LOOPDVB.iterdir() if p.is_file())
    key = digest(abi, *[p.name for p in files], *[p.read_bytes() for p in files])
    out = vmdir / f"loopdvb-{abi}"
    ko = out / "loopdvb.ko"
    if (out / ".key").exists() and (out / ".key").read_text() == key and ko.exists():
        return ko
    log("building loopdvb")
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for p in files:
        shutil.copy2(p, out / p.name)
    p = run(["make", "-C", str(src), f"M={out}", "modules"], stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
    if p.returncode != 0 or not ko.exists():
        raise Fail(f"loopdvb does not build:\n{p.stdout[-4000:]}")
    (out / ".key").write_text(key)
    return ko


# --- the initramfs ----------------------------------------------------------------------------

def cpio(entries):
    """A newc archive of (name, mode, data, rdev) entries."""
    out = bytearray()

    def pad():
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, b"", 0)], 1):
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev >> 8, rdev & 0xFF,
                  len(name) + 1, 0]
        out.extend(b"070701" + "".join(f"{f:08X}" for f in fields).encode())
        out.extend(name.encode() + b"\0")
        pad()
        out.extend(data)
        pad()
    return bytes(out)


def busybox():
    for p in ("/bin/busybox", "/usr/bin/busybox"):
        data = Path(p).read_bytes() if Path(p).exists() else b""
        if data[:4] == b"\x7fELF":
            phoff, = struct.unpack_from("<Q", data, 0x20)
            phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
            interp = any(struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 3
                         for i in range(phnum))
            if not interp:
                return data
    raise Fail("no static busybox; install it with:\n  sudo apt-get install -y busybox-static")


def initramfs(vmdir, abi, modules):
    init = (HERE / "init").read_bytes()
    bb = busybox()
    listing = "".join(f"{n}.ko {o}\n" for n, _, o in modules)
    key = digest(abi, Path(__file__).read_bytes(), init, bb, listing, *[d for _, d, _ in modules])
    path = vmdir / f"initramfs-{abi}.cpio"
    if path.exists() and (vmdir / f"initramfs-{abi}.key").read_text() == key:
        return path
    dirs = ["bin", "dev", "lib", "lib/modules", "mnt", "proc", "sys"]
    entries = [(d, 0o40755, b"", 0) for d in dirs]
    entries += [("dev/console", 0o20600, b"", (5 << 8) | 1),
                ("init", 0o100755, init, 0),
                ("bin/busybox", 0o100755, bb, 0),
                ("bin/sh", 0o120777, b"busybox", 0),
                ("modules.list", 0o100644, listing.encode(), 0)]
    entries += [(f"lib/modules/{n}.ko", 0o100644, d, 0) for n, d, _ in modules]
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(cpio(entries))
    tmp.replace(path)
    (vmdir / f"initramfs-{abi}.key").write_text(key)
    return path


# --- the run ----------------------------------------------------------------------------------

def accel():
    """kvm when /dev/kvm opens and the processor shows its virtualisation flag: a /dev/kvm
    without it (nested, not passed through) takes the boot nowhere."""
    want = os.environ.get("VELK_VM_ACCEL", "")
    if want:
        return want
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR | os.O_CLOEXEC))
        flags = re.search(r"^flags\s*:(.*)$", Path("/proc/cpuinfo").read_text(), re.M)
        if flags and {"vmx", "svm"} & set(flags.group(1).split()):
            return "kvm"
    except OSError:
        pass
    return "tcg"


def command_script(argv, cwd, env):
    lines = [f"cd {shlex.quote(str(cwd))} || exit 125"]
    for k, v in sorted(env.items()):
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", k):
            lines.append(f"export {k}={shlex.quote(v)}")
    lines.append("exec " + " ".join(shlex.quote(a) for a in argv))
    return "\n".join(lines) + "\n"


def qemu_argv(mode, vmlinuz, initrd, results, console, layers=()):
    shares = []
    for n, layer in enumerate(layers):
        shares += ["-virtfs", f"local,path={layer},mount_tag=layer{n},security_model=none,"
                              "readonly=on,multidevs=remap"]
    return ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
            "-no-reboot", "-accel", mode, "-cpu", "max" if mode == "tcg" else "host",
            "-smp", "2", "-m", os.environ.get("VELK_VM_MEMORY", "1024"),
            "-kernel", str(vmlinuz), "-initrd", str(initrd),
            "-append", "console=ttyS0 quiet loglevel=4 panic=-1 rdinit=/init "
                       "mitigations=off random.trust_cpu=on",
            "-serial", f"file:{console}",
            "-chardev", "stdio,id=out,signal=off", "-serial", "chardev:out",
            "-virtfs", "local,path=/,mount_tag=host,security_model=none,readonly=on,"
                       "multidevs=remap",
            "-virtfs", f"local,path={results},mount_tag=results,security_model=none",
            *shares, "-device", "virtio-rng-pci"]


# Under KVM the init's first line comes within a second or two; a KVM that gets nowhere
# (nested, half there) is given up for TCG after this long.
KVM_PROBE = float(os.environ.get("VELK_VM_KVM_PROBE", "30"))


def boot(vmdir, vmlinuz, initrd, argv, keep, timeout, layers=()):
    env = {k: v for k, v in os.environ.items() if k not in DROP_ENV}
    env["VELK_VM"] = "1"
    env["VELK_VM_MODULES"] = "/run/velk-vm/modules"
    if layers:
        env["VELK_VM_INIT"] = "systemd"
        env["VELK_VM_DEBS"] = str(vmdir / "debs")
    if not sys.stdout.isatty():
        env["TERM"] = "dumb"
    runs = vmdir / "runs"
    runs.mkdir(exist_ok=True)
    results = Path(tempfile.mkdtemp(prefix="run-", dir=runs))
    try:
        (results / "cmd.sh").write_text(command_script(argv, REPO, env))
        (results / "keep").write_text("".join(f"{p}\n" for p in keep))
        if layers:
            (results / "layers").write_text("".join(f"{p}\n" for p in layers))
            (results / "masked").write_text("".join(f"{u}\n" for u in MASKED))
        console = results / "console.log"
        mode = accel()
        outcome, took, booted, code = once(mode, vmlinuz, initrd, results, console, timeout,
                                           layers)
        if outcome == "stuck":
            log(f"KVM did not boot within {KVM_PROBE:.0f} s; TCG instead (VELK_VM_ACCEL=tcg "
                "skips the try)")
            mode = "tcg"
            outcome, took, booted, code = once(mode, vmlinuz, initrd, results, console,
                                               timeout, layers)
        text = console.read_text(errors="replace") if console.exists() else ""
        if console.exists():
            shutil.copy2(console, vmdir / "console.log")
        if os.environ.get("VELK_VM_CONSOLE") == "1":
            sys.stderr.write(text)
        if outcome == "expired":
            log(f"timed out after {timeout:.0f} s; the console's end:\n{tail(text)}")
            return 124
        status = results / "status"
        if not status.exists():
            log(f"the VM stopped (QEMU status {code}) without the command's status; "
                f"the console's end:\n{tail(text)}")
            return 125
        if os.environ.get("VELK_VM_TIMES") == "1":
            log(f"{mode}: command started {booted:.1f} s after QEMU, all done in {took:.1f} s")
        return int(status.read_text().strip() or "125")
    finally:
        shutil.rmtree(results, ignore_errors=True)


def once(mode, vmlinuz, initrd, results, console, timeout, layers=()):
    """One boot; ("done" | "expired" | "stuck", seconds, seconds to the command, QEMU's
    status). Its output is copied to stdout as it comes."""
    console.unlink(missing_ok=True)
    start = time.monotonic()
    proc = subprocess.Popen(qemu_argv(mode, vmlinuz, initrd, results, console, layers),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    fd = proc.stdout.fileno()
    outcome, booted, eof = "done", None, False
    try:
        while True:
            now = time.monotonic()
            if now - start > timeout:
                outcome = "expired"
                break
            if booted is None:
                text = console.read_bytes() if console.exists() else b""
                if b"velk-vm: running" in text:
                    booted = now - start
                elif mode == "kvm" and now - start > KVM_PROBE and b"velk-vm:" not in text:
                    outcome = "stuck"
                    break
            ready, _, _ = select.select([fd], [], [], 0.2 if booted is None else 1.0)
            if ready:
                data = os.read(fd, 65536)
                if not data:
                    eof = True
                    break
                sys.stdout.buffer.write(data)
                sys.stdout.buffer.flush()
    finally:
        if not eof:
            proc.kill()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return outcome, time.monotonic() - start, booted or 0.0, proc.returncode


def tail(text, lines=40):
    return "\n".join(text.rstrip().splitlines()[-lines:])


def _stop(signum, frame):
    # A SIGTERM ends the run the way Ctrl-C does: QEMU is killed on the way out.
    raise KeyboardInterrupt


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=str(REPO / "build"),
                    help="build directory; the VM's files go to DIR/vm unless VELK_VM_DIR")
    ap.add_argument("--systemd", action="store_true",
                    help="boot systemd and udev on an overlay of the host's tree")
    ap.add_argument("--timeout", type=float,
                    default=float(os.environ.get("VELK_VM_TIMEOUT", "900")))
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    signal.signal(signal.SIGTERM, _stop)
    argv = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not argv:
        ap.error("no command; give it after --")
    vmdir = Path(os.environ.get("VELK_VM_DIR") or Path(args.build) / "vm").resolve()
    vmdir.mkdir(parents=True, exist_ok=True)
    try:
        with open(vmdir / ".lock", "w") as lock:
            # Two runs share the caches; the second waits for the first one's steps.
            fcntl.flock(lock, fcntl.LOCK_EX)
            abi = kernel_abi(vmdir)
            root, vmlinuz = fetch_kernel(vmdir, abi)
            src = headers(abi)
            wanted, extra = MODULES, {}
            if (LOOPDVB / "Makefile").exists():
                extra["loopdvb"] = build_loopdvb(vmdir, abi, src)
                wanted = MODULES + [("loopdvb", "")]
            modules = resolve(root, abi, wanted, extra)
            initrd = initramfs(vmdir, abi, modules)
            layers = []
            if args.systemd:
                layers = [udev_layer(vmdir), modules_layer(vmdir, root, abi)]
                version = package_version("prometheus-node-exporter")
                if version:
                    cached_deb(vmdir, "prometheus-node-exporter", version)
        keep = [str(REPO)]
        build = Path(args.build).resolve()
        if build != REPO and REPO not in build.parents:
            keep.append(str(build))
        return boot(vmdir, vmlinuz, initrd, argv, keep, args.timeout, layers)
    except Fail as e:
        log(str(e))
        return 125
    except KeyboardInterrupt:
        log("interrupted")
        return 130


if __name__ == "__main__":
    sys.exit(main())
