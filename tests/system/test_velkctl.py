# SPDX-License-Identifier: ISC
"""velkctl against a UDP socket of the test's own: the bytes of each command
against an encoding made here with struct, and bad input that must send
nothing; status of a live velk's file and of a stale one."""

import errno
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from rig import daemon, wait_for

ROOT = Path(__file__).resolve().parents[2]
BIN = os.environ.get("VELKCTL_BIN", str(ROOT / "build" / "velkctl" / "velkctl"))

CTLMSG = struct.Struct("<II6sH84s")
# word0 power polarisation ttk diseqc freq afc symbolrate, opaque32, word40,
# half44 half46, opaque48, word52 fsync freq2 sync afcval, agc nest, vber, opaque80
FRONTEND = struct.Struct("<8I8sIHH4s5IHHI4s")
assert CTLMSG.size == 100 and FRONTEND.size == 84


def datagram(type_, addr=0, mac=bytes(6), pid=0, fe=bytes(84)):
    return CTLMSG.pack(type_, addr, mac, pid, fe)


def record(khz, rate, power=1, polarisation=1, ttk=1, diseqc=0, afc=0):
    f = (khz - 10_600_000) * 1000
    return FRONTEND.pack(
        1, power, polarisation, ttk, diseqc, f, afc, rate,
        bytes(8), 8, 0, 0, bytes(4), 0, 0, f, 0, 0, 0, 0, 0, bytes(4))


@pytest.fixture
def receiver():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s
    s.close()


def pending(sock):
    """Everything already queued. Loopback delivers during sendto, so once
    velkctl has exited its datagram, if any, is here."""
    sock.setblocking(False)
    got = []
    try:
        while True:
            got.append(sock.recv(4096))
    except BlockingIOError:
        pass
    return got


def velkctl(args, port=None):
    if port is not None:
        args = [a.format(port=port) for a in args]
        if not any(a.startswith("--port") for a in args):
            args = ["--port", str(port), *args]
    return subprocess.run([BIN, *args], capture_output=True, text=True, timeout=10,
                          env={**os.environ, "LC_ALL": "C"})


MAC = bytes([0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xFF])

SENDS = [
    (["join", "239.1.2.3"], datagram(2, 0xEF010203)),
    (["join", "224.0.0.1"], datagram(2, 0xE0000001)),
    (["join", "239.255.255.255"], datagram(2, 0xEFFFFFFF)),
    (["leave", "10.1.2.3"], datagram(0, 0x0A010203)),
    (["leave", "239.1.2.3"], datagram(0, 0xEF010203)),
    (["filter", "--key", "192.168.7.1", "--pid", "8191", "--mac", "00:1a:2B:c3:D4:ff"],
     datagram(1, 0xC0A80701, MAC, 8191)),
    (["filter", "--mac=00:1a:2b:c3:d4:ff", "--pid=0", "--key=0.0.0.0"], datagram(1, 0, MAC, 0)),
    (["tune", "--freq", "12662750", "--symbolrate", "22000000"],
     datagram(4, fe=record(12_662_750, 22_000_000))),
    (["tune", "--freq", "10600001", "--symbolrate", "1500001"],
     datagram(4, fe=record(10_600_001, 1_500_001))),
    (["tune", "--symbolrate", "45999999", "--freq", "14499999", "--polarisation", "0",
      "--power", "0", "--ttk", "0", "--diseqc", "1", "--afc", "1"],
     datagram(4, fe=record(14_499_999, 45_999_999, power=0, polarisation=0, ttk=0, diseqc=1,
                           afc=1))),
    (["read-frontend"], datagram(3)),
    # global options anywhere, in either form, and a host by name
    (["join", "239.1.2.3", "--port={port}"], datagram(2, 0xEF010203)),
    (["--host", "localhost", "--port", "{port}", "read-frontend"], datagram(3)),
    (["read-frontend", "--host=127.0.0.1"], datagram(3)),
]


@pytest.mark.parametrize("args,want", SENDS, ids=[" ".join(a) for a, _ in SENDS])
def test_sends_the_datagram(receiver, args, want):
    r = velkctl(args, receiver.getsockname()[1])
    assert (r.returncode, r.stdout, r.stderr) == (0, "sent\n", "")
    assert pending(receiver) == [want]


def test_wire_layout_by_hand(receiver):
    """The struct encoding above, pinned to the bytes velk documents."""
    port = receiver.getsockname()[1]
    assert velkctl(["join", "239.1.2.3"], port).returncode == 0
    (got,) = pending(receiver)
    assert got[:8] == bytes([2, 0, 0, 0, 0x03, 0x02, 0x01, 0xEF]) and got[8:] == bytes(92)
    assert velkctl(["tune", "--freq", "12662750", "--symbolrate", "22000000"], port).returncode == 0
    (got,) = pending(receiver)
    # 12,662,750 kHz is velk's own default, 2062750000 in both fields
    assert got[16 + 20:16 + 24] == (2062750000).to_bytes(4, "little") == got[16 + 60:16 + 64]


FILTER = ["filter", "--key", "10.0.0.1", "--pid", "100", "--mac", "00:11:22:33:44:55"]
TUNE = ["tune", "--freq", "12662750", "--symbolrate", "22000000"]


def but(base, opt, value):
    """base with opt's value replaced, or opt dropped if value is None."""
    i = base.index(opt)
    return base[:i] + base[i + 2:] if value is None else base[:i + 1] + [value] + base[i + 2:]


BAD = [
    ([], "command"),
    (["frob"], "frob"),
    (["Join", "239.1.2.3"], "Join"),
    (["join"], "GROUP"),
    (["join", "10.0.0.1"], "GROUP"),
    (["join", "223.255.255.255"], "GROUP"),
    (["join", "240.0.0.0"], "GROUP"),
    (["join", "224.0.0.0"], "GROUP"),
    (["join", "239.1.2"], "GROUP"),
    (["join", "239.1.2.256"], "GROUP"),
    (["join", "239.01.2.3"], "GROUP"),
    (["join", "239.1.2.3", "239.1.2.4"], "239.1.2.4"),
    (["join", "--pid", "1", "239.1.2.3"], "--pid"),
    (["leave"], "ADDR"),
    (["leave", "1.2.3.4x"], "ADDR"),
    (["leave", "4294967295"], "ADDR"),
    (["read-frontend", "now"], "now"),
    (["read-frontend", "-x"], "-x"),
    (but(FILTER, "--pid", "8192"), "--pid"),
    (but(FILTER, "--pid", "-1"), "--pid"),
    (but(FILTER, "--pid", "12a"), "--pid"),
    (but(FILTER, "--pid", "0x10"), "--pid"),
    (but(FILTER, "--pid", " 5"), "--pid"),
    (but(FILTER, "--pid", None), "--pid"),
    (but(FILTER, "--mac", "00:11:22:33:44"), "--mac"),
    (but(FILTER, "--mac", "00-11-22-33-44-55"), "--mac"),
    (but(FILTER, "--mac", "0:11:22:33:44:55"), "--mac"),
    (but(FILTER, "--mac", "00:11:22:33:44:5g"), "--mac"),
    (but(FILTER, "--mac", None), "--mac"),
    (but(FILTER, "--key", "300.0.0.1"), "--key"),
    (but(FILTER, "--key", None), "--key"),
    (FILTER + ["--pid", "101"], "--pid"),
    (but(TUNE, "--freq", "10600000"), "--freq"),
    (but(TUNE, "--freq", "14500000"), "--freq"),
    (but(TUNE, "--freq", "12662750kHz"), "--freq"),
    (but(TUNE, "--freq", None), "--freq"),
    (but(TUNE, "--symbolrate", "1500000"), "--symbolrate"),
    (but(TUNE, "--symbolrate", "46000000"), "--symbolrate"),
    (but(TUNE, "--symbolrate", None), "--symbolrate"),
    (TUNE + ["--power", "2"], "--power"),
    (TUNE + ["--afc="], "--afc"),
    (TUNE + ["--polarisation", "h"], "--polarisation"),
    (TUNE + ["--ttk", "01"], "--ttk"),
    (TUNE + ["--diseqc", "-1"], "--diseqc"),
    (TUNE + ["--polarization", "0"], "--polarization"),
    (TUNE + ["--diseqc"], "--diseqc"),
    (["tune", "--freq", "--symbolrate", "22000000"], "--freq"),
    (["--port", "0", "read-frontend"], "--port"),
    (["--port", "65536", "read-frontend"], "--port"),
    (["--port", "udp", "read-frontend"], "--port"),
    (["--port", "", "read-frontend"], "--port"),
    (["--host", "", "read-frontend"], "--host"),
    (["--host", "127.1", "read-frontend"], "--host"),
    (["--host", "0x7f.0.0.1", "read-frontend"], "--host"),
    (["--host", "2130706433", "read-frontend"], "--host"),
]


@pytest.mark.parametrize("args,needle", BAD, ids=[" ".join(a) or "nothing" for a, _ in BAD])
def test_bad_input_sends_nothing(receiver, args, needle):
    r = velkctl(args, receiver.getsockname()[1])
    assert r.returncode == 2, r.stderr
    assert r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("velkctl: ") and needle in lines[0]
    assert pending(receiver) == []


def test_bad_input_says_what_is_accepted():
    r = velkctl(but(FILTER, "--pid", "8192"))
    assert "8192" in r.stderr and "0 to 8191" in r.stderr
    r = velkctl(but(TUNE, "--freq", "10600000"))
    assert "10600001 to 14499999" in r.stderr


def test_send_failure_exits_1_with_the_reason():
    # without SO_BROADCAST the kernel refuses the limited broadcast address
    r = velkctl(["--host", "255.255.255.255", "read-frontend"])
    assert r.returncode == 1 and r.stdout == ""
    assert os.strerror(errno.EACCES) in r.stderr and "255.255.255.255:1060" in r.stderr


def test_status_prints_the_file(tmp_path, receiver):
    text = "Fsync = 1, Freq = 2062750000, Sync = 127\nlocked\n"
    path = tmp_path / "status"
    path.write_text(text)
    r = velkctl(["status", "--file", str(path)], receiver.getsockname()[1])
    assert (r.returncode, r.stdout, r.stderr) == (0, text, "")
    assert pending(receiver) == []


def test_status_without_the_file(tmp_path):
    # No file: a stopped service has taken /run/velk with it.
    missing = tmp_path / "nope"
    for command in ("status", "reload"):
        r = velkctl([command, "--file", str(missing)])
        assert (r.returncode, r.stdout) == (3, ""), (command, r)
        assert r.stderr == f"velkctl: velk is not running (no {missing})\n"
    r = velkctl(["status", "--file", str(tmp_path)])
    assert r.returncode == 1 and os.strerror(errno.EISDIR) in r.stderr


@pytest.mark.skipif(os.path.exists("/run/velk/status"), reason="velk's status file exists here")
def test_status_reads_velks_path_by_default():
    r = velkctl(["status"])
    assert r.returncode == 3 and "/run/velk/status" in r.stderr


def test_help_and_version():
    r = velkctl(["--help"])
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith("usage: velkctl")
    for word in ("join", "leave", "filter", "tune", "read-frontend", "status"):
        assert word in r.stdout
    project = (ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"project\(velk VERSION (\S+)", project).group(1)
    r = velkctl(["--version"])
    assert (r.returncode, r.stdout, r.stderr) == (0, f"velkctl {version}\n", "")


def velk_status_text(pid, written, period):
    return ("mode daemon\nlock yes sync=127 fsync=1 afc=0 agc=255 nest=10 vber=0\n"
            f"process pid={pid} started=2024-01-01T00:00:00Z "
            f"written={time.strftime('%Y-%m-%dT%H:%M:%SZ', time.gmtime(written))}"
            f"{f' period={period}' if period else ''}\n")


@pytest.fixture
def fake_velk(tmp_path):
    """A process whose name is velk: sleep under that name."""
    exe = tmp_path / "velk"
    shutil.copy("/bin/sleep", exe)
    p = subprocess.Popen([exe, "600"])
    yield p
    p.kill()
    p.wait()


def test_status_says_a_stale_file_first(tmp_path, fake_velk):
    path = tmp_path / "status"
    now = int(time.time())
    # the age may be a second or two more by the time velkctl reads the file
    cases = [
        # (pid, written, period, patterns of the stale lines)
        (fake_velk.pid, now, 1, []),
        (fake_velk.pid, now - 600, 300, []),  # within twice the period and 5 s
        (fake_velk.pid, now - 3600, None, []),  # an older velk says no period: age unjudged
        (fake_velk.pid, now - 3600, 1, [r"stale: written 360[0-2] s ago"]),
        (fake_velk.pid, now - 700, 300, [r"stale: written 70[0-2] s ago"]),
        (os.getpid(), now, 1, [rf"stale: velk \(pid {os.getpid()}\) is not running"]),
    ]
    for pid, written, period, stale in cases:
        text = velk_status_text(pid, written, period)
        path.write_text(text)
        r = velkctl(["status", "--file", str(path)])
        lines = r.stdout.splitlines()
        assert r.returncode == (3 if stale else 0) and r.stderr == "", (text, r.stdout)
        assert len(lines) == len(stale) + 3 and r.stdout.endswith(text), r.stdout
        for line, want in zip(lines, stale):
            assert re.fullmatch(want, line), (line, want)


def test_status_of_a_velk_that_stopped(bench, card):
    status = Path("/run/velk/status")
    os.mkdir(status.parent)
    pid = daemon(bench, conf=f"status_file {status}\n")
    wait_for(lambda: status.exists(), what="the status file")
    for _ in range(3):  # the first tick may write it again meanwhile
        text = status.read_text()
        r = velkctl(["status", "--file", str(status)])
        if status.read_text() == text:
            break
    assert re.search(rf"^process pid={pid} .* period=300$", text, re.M), text
    assert (r.returncode, r.stdout, r.stderr) == (0, text, "")

    os.kill(pid, signal.SIGTERM)
    assert bench.wait_pid(pid) == 0
    text = status.read_text()
    r = velkctl(["status", "--file", str(status)])
    assert (r.returncode, r.stdout, r.stderr) == (
        3, f"stale: velk (pid {pid}) is not running\n{text}", "")


def test_reload_waits_for_velks_verdict(bench, card):
    status = Path("/run/velk/status")
    os.mkdir(status.parent)
    conf = f"status_file {status}\nfilter_1 100\n"
    pid = daemon(bench, conf=conf)
    wait_for(lambda: status.exists(), what="the status file")
    assert "\nreload " not in status.read_text()
    # Applied: the file's velk found by its process line.
    bench.write_etc("velk.conf", conf + "filter_2 200\n")
    r = velkctl(["reload", "--file", str(status)])
    assert (r.returncode, r.stdout, r.stderr) == (0, "reloaded\n", "")
    assert re.search(r"^reload n=1 at=\S+Z ok$", status.read_text(), re.M)
    assert sorted(f.pid for f in card.state().filters) == [100, 200]
    # Refused: the reason, exit 1, nothing changed; --pid names the velk.
    bench.write_etc("velk.conf", conf + "listen nowhere\n")
    r = velkctl(["reload", "--file", str(status), "--pid", str(pid)])
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("velkctl: reload refused: reload /etc/velk.conf: "
                        "Invalid argument: nothing changed\n")
    assert re.search(r"^reload n=2 at=\S+Z refused reload /etc/velk.conf: ", status.read_text(),
                     re.M)
    assert sorted(f.pid for f in card.state().filters) == [100, 200]
    # Applied again, the verdict line says so.
    bench.write_etc("velk.conf", conf)
    assert velkctl(["reload", "--file", str(status)]).returncode == 0
    assert re.search(r"^reload n=3 at=\S+Z ok$", status.read_text(), re.M)

    os.kill(pid, signal.SIGTERM)
    assert bench.wait_pid(pid) == 0
    r = velkctl(["reload", "--file", str(status)])
    assert r.returncode == 3 and f"pid {pid} of {status} is gone" in r.stderr
