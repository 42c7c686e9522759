# SPDX-License-Identifier: ISC
"""velk's start-up, status line and exit path on the simulated card."""

import errno
import os
import re
import socket
import subprocess

import pytest

from rig import STATUS_RE, config, ip, khz, macwords, start, text_of, umount, velk_bin, velk_log

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5


def test_defaults_give_a_status_line_every_second(bench, card):
    before = card.state().frontend_raw
    velk = start(bench, conf=None)
    out = velk.read_until(re.compile(b"(" + STATUS_RE + b"){2}"), timeout=5)
    lines = re.findall(STATUS_RE, out)
    assert b"\n" not in out
    st = card.state().status
    agc = 383 - ((st["agc"] >> 4) & 0xFF)
    want = tuple(str(v).encode() for v in (st["fsync"], khz(12_662_750), st["sync"],
                                           st["afcval"], agc, st["nest"], st["vber"]))
    assert lines[0] == want and want[2] == b"127"

    fe = card.state().frontend
    assert (fe["word0"], fe["word40"], fe["freq"], fe["freq2"], fe["symbolrate"]) == \
        (1, 8, 2_062_750_000, 2_062_750_000, 22_000_000)
    assert (fe["power"], fe["polarisation"], fe["ttk"], fe["diseqc"], fe["afc"]) == \
        (1, 1, 1, 0, 0)
    after = card.state().frontend_raw
    for lo, hi in ((32, 40), (48, 56), (80, 84)):  # never set: the card's own bytes
        assert after[lo:hi] == before[lo:hi]

    # a 32-bit velk reaches the 64-bit card through the compat path
    with open(velk_bin(), "rb") as f:
        is32 = f.read(5)[4] == 1
    assert (card.state().requests["compat"] > 0) == is32

    msgs = [m for m in bench.syslog.messages if m.ident == "velk"]
    assert [(m.level, m.text) for m in msgs] == [
        (LOG_NOTICE, "starting"),
        (LOG_ERR, "No config file... using /etc/velk.conf.default"),
        (LOG_ERR, "No default config file... using program defaults")]
    assert {(m.facility, m.pid) for m in msgs} == {(7, velk.pid)}


# With no file at all, what the reading found is said where the file is used, after the
# device's open: a host without the card hears of the card alone.
@pytest.mark.parametrize("conf", ["", None], ids=["empty file", "no file"])
def test_missing_device_logs_open_and_exits_with_its_errno(bench, card, conf):
    umount("/dev/video")
    os.unlink("/dev/video")
    velk = start(bench, conf=conf, ready=False)
    assert velk.wait(5) == errno.ENOENT
    bench.syslog.wait_for("exiting")
    assert velk_log(bench) == [(LOG_NOTICE, "starting"),
                               (LOG_ERR, "open: No such file or directory"),
                               (LOG_NOTICE, "exiting")]
    assert velk.read_all() == b""
    assert velk.stderr == "velk: open /dev/video: No such file or directory\n"


# Each failure also says on standard error, by hand, in one line what stopped velk: in
# trace mode velk itself, with -q the starting command, which waits for the daemon's
# start-up; the log keeps its lines.
@pytest.mark.bench(eth0=True)
@pytest.mark.parametrize("mode", [(), ("-q",)], ids=["trace", "daemon"])
@pytest.mark.parametrize("case", ["readcfg", "VSFRONTEND", "bind", "encapsulation"])
def test_startup_failures_take_the_exit_path(bench, card, case, mode):
    conf = "filter_1 100\nfilter_2 200 00:11:22:33:44:55\n"
    holder = None
    if case == "readcfg":
        conf += "filter_0 300\n"  # eth0 has no address
        want, status = "readcfg: error\n", errno.EADDRNOTAVAIL
        said = "configuration /etc/velk.conf:3: Cannot assign requested address"
    elif case == "encapsulation":  # the card gives datagram sections only
        conf += "encapsulation gse\n"
        why = "the card carries no generic streams: a DVB adapter's does"
        want, status = f"encapsulation gse: {why}", errno.EINVAL
        said = f"encapsulation gse: {why}"
    elif case == "VSFRONTEND":
        card.control("fail VSFRONTEND EIO")
        want, status = "ioctl VSFRONTEND: Input/output error", errno.EIO
        said = "ioctl VSFRONTEND /dev/video: Input/output error"
    else:
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 1060))
        want, status = "bind: Address already in use", errno.EADDRINUSE
        said = "bind 0.0.0.0 port 1060: Address already in use"
    velk = start(bench, *mode, conf=conf, ready=False)
    assert velk.wait(5) == status
    bench.syslog.wait_for("exiting")
    log = velk_log(bench)
    assert log[0] == (LOG_NOTICE, "starting")
    assert log[-2:] == [(LOG_ERR, want), (LOG_NOTICE, "exiting")]
    first = "Can't get local ip address. Stop.\n" if case == "readcfg" and not mode else ""
    assert velk.stderr == f"{first}velk: {said}\n"
    # No configured filter was started, so none is sent a handle it never had.
    st = card.state()
    assert st.events_of("SETBFILTER", "SHUTDOWN") == [] and st.filters == []
    if holder:
        holder.close()


def test_record_written_at_start_up(bench, card):
    card.control("set agc 0x0800")
    before = card.state().frontend_raw
    start(bench, "-f", "12000000", "-d", "1", "-s", "1500000",
          conf="frequency 11000000\nsymbolrate 27500000\nttk 0\npolarisation 0\n")
    fe = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 1).frontend
    # the command line wins; the file beats the card; -s out of range is ignored
    assert fe["freq"] == fe["freq2"] == khz(12_000_000)
    assert (fe["diseqc"], fe["symbolrate"], fe["ttk"], fe["polarisation"]) == \
        (1, 27_500_000, 0, 0)
    assert (fe["word0"], fe["word40"]) == (1, 8)
    after = card.state().frontend_raw
    assert after[48:56] == before[48:56] and after[32:40] == before[32:40]


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_host_filter_from_eth0_and_dvb0_address(bench, card):
    ip("link", "set", "dvb0", "down")
    mark = bench.syslog.mark()
    start(bench, conf="filter_0 4001\n")
    assert text_of(bench.syslog.wait_for("Local ip", since=mark)) == "Local ip is 192:0:2:1\n"
    st = card.wait_state(lambda s: len(s.filters) == 1)
    f = st.filters[0]
    mac = bytes([0x00, 0x02, 192, 0, 2, 1])
    assert f.pid == 4001 and f.words[0] == 0x3EFF
    assert {w: f.words[w] for w in (9, 8, 7, 6, 2, 1)} == macwords(mac)
    assert f.mac == "00:02:c0:00:02:01"
    link = open("/sys/class/net/dvb0/address").read().strip()
    flags = int(open("/sys/class/net/dvb0/flags").read(), 16)
    assert link == "00:02:c0:00:02:01" and flags & 1


def test_configured_filters_with_masks(bench, card):
    start(bench, conf="filter_2 1001 00:10:20:30:40:50 31\n"
                      "filter_3 1002 0a:0b:0c:0d:0e:0f 2\n"
                      "filter_5 70000\n"
                      "filter_4 4464 00:10:zz 63\n")
    st = card.wait_state(lambda s: len(s.filters) == 4)
    by_pid = {f.pid: f for f in st.filters}
    assert set(by_pid) == {1001, 1002, 4464}  # 70000 wraps to 4464 too
    assert by_pid[1001].mac == "00:10:20:30:40:50" and by_pid[1001].maskbytes == "ff:" * 5 + "ff"
    assert by_pid[1002].maskbytes == "00:ff:00:ff:00:00" and by_pid[1002].mac == "00:0b:00:0d:00:00"
    words = sorted(tuple(f.words) for f in st.filters if f.pid == 4464)
    assert words[0][1:10] == (0,) * 9  # filter_5: every section on the PID
    assert words[1][9] == 0x00FF and words[1][8] == 0x10FF and words[1][7] == 0x00FF


def test_fallback_file_and_empty_path(bench, card):
    start(bench, conf=None, default="symbolrate 30000000\nfilter_1 77\n")
    st = card.wait_state(lambda s: len(s.filters) == 1)
    assert st.frontend["symbolrate"] == 30_000_000 and st.filters[0].pid == 77
    m = bench.syslog.wait_for("No config file")
    assert (m.level, m.text) == (LOG_ERR, "No config file... using /etc/velk.conf.default")


def test_empty_config_path_applies_the_program_defaults(bench, card):
    config(bench, "symbolrate 30000000\nfilter_1 77\n")
    mark = bench.syslog.mark()
    velk = bench.start_velk("-c", "")
    velk.read_until(re.compile(STATUS_RE), timeout=5)
    st = card.state()
    assert st.frontend["symbolrate"] == 22_000_000 and st.filters == []
    assert velk_log(bench, mark) == [(LOG_NOTICE, "starting")]


def test_too_long_config_path_is_refused(bench, card):
    velk = bench.start_velk("-c", "/" + "a" * 127)
    assert velk.wait(5) == errno.ENAMETOOLONG
    assert "longer than 127" in velk.stderr
    assert card.state().requests["VSFRONTEND"] == 0


def test_a_failure_is_not_printed_where_standard_error_is_the_journal(bench, card):
    # The service manager names the journal's stream in JOURNAL_STREAM: velk's log is
    # there already, and the unit's status has the reason.
    umount("/dev/video")
    os.unlink("/dev/video")
    config(bench, "")
    velk = bench.run(["sh", "-c", 'JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) '
                      f'exec {velk_bin()} --no-detach'], name="velk")
    assert velk.wait(5) == errno.ENOENT
    assert velk.stderr == ""
    assert (LOG_ERR, "open: No such file or directory") in velk_log(bench)
