# SPDX-License-Identifier: ISC
"""What the operator has around the daemon: the status file, lock recovery, velkctl against
the real daemon, and settings for hosts whose names differ."""

import os
import re
import signal
import stat
import subprocess
from pathlib import Path

import pytest

from rig import (MS_BIND, REPO, STATUS_RE, bound, ip, join, leave, mount, start, umount, velk_log,
                 wait_for)

VELKCTL = Path(os.environ.get("VELKCTL_BIN", REPO / "build" / "velkctl" / "velkctl"))
LOG_WARNING, LOG_NOTICE = 4, 5


def velkctl(*args):
    return subprocess.run([VELKCTL, *args], capture_output=True, text=True, timeout=10)


def test_status_file_follows_joins_and_leaves(bench, card):
    os.mkdir("/run/velk")
    start(bench, conf="status_file /run/velk/status\nfilter_1 100\n")
    path = Path("/run/velk/status")
    for d in (join("239.1.2.3"), join("239.1.2.3"), join("239.1.2.4"), leave("239.1.2.4")):
        bench.send_udp(d)
    wait_for(lambda: path.exists() and "group=3 " in path.read_text() and
             "release=1 " in path.read_text())
    text = path.read_text()
    assert stat.S_IMODE(path.stat().st_mode) == 0o644
    assert re.search(r"^mode trace$", text, re.M)
    assert re.search(r"^lock yes sync=127 ", text, re.M)
    slots = re.findall(r"^slot .*$", text, re.M)
    assert slots == [
        "slot 0 requested key=0.1.2.3 count=2 pid=515 running=1 mac=01:00:5e:01:02:03 "
        "mask=ff:ff:ff:ff:ff:ff",
        "slot 1 configured key=0.0.0.0 count=0 pid=100 running=1 mac=00:00:00:00:00:00 "
        "mask=00:00:00:00:00:00"]
    r = velkctl("status")
    assert r.returncode == 0 and r.stdout == path.read_text()
    assert not list(Path("/run/velk").glob("*.tmp"))


def test_velkctl_drives_the_daemon(bench, card):
    start(bench)
    assert velkctl("join", "239.1.2.3").stdout == "sent\n"
    (f,) = card.wait_state(lambda s: len(s.filters) == 1).filters
    assert f.mac == "01:00:5e:01:02:03" and f.pid == 515
    assert velkctl("filter", "--key", "10.0.0.5", "--pid", "256", "--mac",
                   "00:02:0a:00:00:05").returncode == 0
    st = card.wait_state(lambda s: len(s.filters) == 2)
    assert st.filters[1].mac == "00:02:0a:00:00:05" and st.filters[1].maskbytes == "ff:" * 5 + "ff"
    assert velkctl("tune", "--freq", "11000000", "--symbolrate", "27500000").returncode == 0
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 2)
    assert st.frontend["freq"] == 400_000_000 and st.frontend["word40"] == 8
    assert velkctl("leave", "239.1.2.3").returncode == 0
    card.wait_state(lambda s: len(s.filters) == 1)


def test_lock_recovery_retunes_at_most_once_a_period(bench, card):
    velk = start(bench, "-q", conf="retune_after 2\nfrequency 12000000\n")
    assert velk.wait(5) == 0
    tuned = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 1).frontend_raw
    bench.syslog.wait_for("Sync[127]: ok", timeout=3)
    card.control("lock lose")
    m = bench.syslog.wait_for("retuning", timeout=5)
    # 3 s when a read comes late on a loaded machine.
    assert m.level == LOG_WARNING and re.fullmatch(r"no lock for [23] s: retuning", m.text)
    st = card.state()
    assert st.requests["VSFRONTEND"] == 2 and st.frontend_raw[:56] == tuned[:56]
    wait_for(lambda: len(bench.syslog.find("retuning")) == 2, timeout=5)
    retunes = [e.time for e in card.state().events_of("VSFRONTEND")][1:]
    assert len(retunes) == 2 and retunes[1] - retunes[0] >= 1.9  # once per period at most
    card.control("lock regain")
    m = bench.syslog.wait_for("lock regained", timeout=3)
    assert m.level == LOG_NOTICE


def test_no_retune_by_default(bench, card):
    velk = start(bench)
    card.control("lock lose")
    velk.read_until(re.compile(b"Sync = 3 .*Sync = 3 .*Sync = 3 ", re.S), timeout=5)
    assert card.state().requests["VSFRONTEND"] == 1
    assert not bench.syslog.find("retuning")


@pytest.mark.bench(tap="sat0")
def test_other_names_for_the_device_watchdog_interfaces_and_port(bench, card):
    bench.add_eth0("192.0.2.7/24", name="lan0", peer="lan0peer")
    for old, new in (("video", "card0"), ("watchdog", "wd0")):
        Path("/dev", new).touch()
        mount(card.path(old), f"/dev/{new}", None, MS_BIND)
        umount(f"/dev/{old}")
    velk = start(bench, "--device", "/dev/card0", "--watchdog-device", "/dev/wd0", "-w",
                 "--local-interface", "lan0", "--dvb-interface", "sat0", "--port", "2060",
                 conf="filter_0 4001\n", ready=False)
    wait_for(lambda: bound(2060))
    assert not bound(1060)
    bench.send_udp(join("239.1.2.3"), port=2060)
    st = card.wait_state(lambda s: len(s.filters) == 2 and s.watchdog.feeds >= 1)
    assert st.filters[0].mac == "00:02:c0:00:02:07"
    assert open("/sys/class/net/sat0/address").read().strip() == "00:02:c0:00:02:07"
    velk.read_until(re.compile(STATUS_RE))


def test_help_version_and_unknown_long_options(bench, card):
    r = bench.start_velk("--version")
    assert r.wait(5) == 0 and r.read_all() == b"velk 0.1.0\n"
    r = bench.start_velk("--help")
    assert r.wait(5) == 0 and b"--dvb-interface" in r.read_all()
    velk = start(bench, "-x")
    assert "invalid option -- 'x'" in velk.stderr
    velk.read_until(re.compile(STATUS_RE))  # an unknown letter: said, and velk runs
    velk.stop()
    velk = bench.start_velk("--no-such-thing")  # a long one: a usage error
    assert velk.wait(5) == 2
    assert "unrecognized option '--no-such-thing'" in velk.stderr
