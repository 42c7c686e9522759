# SPDX-License-Identifier: ISC
"""The configuration file's problems at start-up, and velk --check-config."""

import errno
import os
import re
from pathlib import Path

import pytest

from rig import REPO, bound, start, velk_log

LOG_ERR, LOG_WARNING = 3, 4


def check(bench, *args):
    velk = bench.start_velk("--check-config", *args)
    status = velk.wait(5)
    return status, velk.read_all().decode(), velk.stderr


def settings_of(out):
    """A check's settings without the comments that say where each came from."""
    return [line for line in out.splitlines()
            if not line.startswith(("# read from", "# line "))]


def untouched(card):
    st = card.state()
    assert st.opens["video_total"] == 0 and st.opens["watchdog"] == 0
    assert not any(st.requests[r] for r in ("VGFRONTEND", "VSFRONTEND", "SETBFILTER",
                                           "SHUTDOWN"))


def test_start_up_warns_of_each_problem_line_and_runs_on(bench, card):
    start(bench, conf="ttk 0\nfilter_1 70000\nfilter_2 100 00:11:zz\nbogus 1\n")
    path = "/etc/velk.conf"
    want = [(LOG_WARNING, f"{path}:2: filter_1: PID 70000 is not in 0 to 8191, read as 4464"),
            (LOG_WARNING, f"{path}:3: filter_2: '00:11:zz' is not six hex bytes, only the "
                          "bytes before the fault used"),
            (LOG_WARNING, f"{path}:4: unknown key 'bogus', line ignored")]
    bench.syslog.wait_for("unknown key")
    assert [m for m in velk_log(bench) if m[0] == LOG_WARNING] == want
    # read as before: both filters run
    st = card.wait_state(lambda s: len(s.filters) == 2)
    assert sorted(f.pid for f in st.filters) == [100, 4464]


def test_a_read_error_ends_start_up(bench, card):
    os.mkdir("/etc/velk.conf")  # opens, and every read fails
    velk = bench.start_velk()
    assert velk.wait(5) == errno.EISDIR
    bench.syslog.wait_for("exiting")
    log = velk_log(bench)
    assert (LOG_ERR, "/etc/velk.conf: read: Is a directory") in log
    assert log[-2:] == [(LOG_ERR, "readcfg: error\n"), (5, "exiting")]
    assert card.state().requests["VSFRONTEND"] == 0


@pytest.mark.bench(eth0="192.0.2.1/24")
def test_check_reports_problems_and_prints_the_settings_touching_nothing(bench, card):
    before = Path("/sys/class/net/dvb0/address").read_text()
    conf = bench.write_etc("check.conf", "filter_0 4001\nttk 2\nfilter_0 4002\n"
                                         "frequency 11000000\nallow 10.0.0.0/8\n")
    status, out, err = check(bench, "-c", conf)
    assert status == 1
    assert err.splitlines() == [
        f"{conf}:2: ttk: '2' is not 0 or 1, 1 used",
        f"{conf}:3: filter_0: a second line for the slot (the first on line 1), the later one "
        "counts"]
    settings = [line for line in out.splitlines() if not line.startswith("# ") or
                line.startswith("# line ") or "the card's" in line]
    assert settings == [
        "# line 4", "frequency 11000000",
        "# symbolrate: the card's value at start-up",
        "# polarisation: the card's value at start-up",
        "# power: the card's value at start-up",
        "# line 2", "ttk 1",
        "# diseqc: the card's value at start-up",
        "# AFC: the card's value at start-up",
        "# line 3", "filter_0 4002",
        "# line 5", "allow 10.0.0.0/8"]
    assert out.splitlines()[0] == f"# read from {conf}"
    untouched(card)
    assert Path("/sys/class/net/dvb0/address").read_text() == before
    assert not bound()
    assert velk_log(bench) == []  # nothing to syslog either


def test_check_of_a_filter_0_without_address_is_a_problem(bench, card):
    conf = bench.write_etc("check.conf", "filter_0 4001\n")
    status, out, err = check(bench, "-c", conf)
    assert status == 1
    assert err == (f"{conf}:1: filter_0: eth0 has no IPv4 address (No such device): velk "
                   "would stop here\n")
    untouched(card)


def test_check_of_the_shipped_file_and_of_defaults(bench, card):
    shipped = REPO / "etc" / "velk.conf"
    status, out, err = check(bench, "-c", shipped)
    assert (status, err) == (0, "")
    assert "frequency 12662750\n" in out and "allow 127.0.0.0/8\n" in out
    # the printed settings are themselves a file without problems, and the same settings
    again = bench.write_etc("again.conf", out)
    status, out2, err = check(bench, "-c", again)
    assert (status, err) == (0, "")
    assert settings_of(out2) == settings_of(out)

    status, out, err = check(bench, "-c", "")
    assert (status, err) == (0, "") and "ttk 1\n" in out and "symbolrate 22000000\n" in out
    untouched(card)


def test_check_reads_the_key_file_as_start_up_would(bench, card):
    key = "ab" * 32
    conf = bench.write_etc("check.conf", "auth_keys /etc/velk.keys\n")
    cases = [(None, 1, "auth_keys /etc/velk.keys: No such file or directory\n"),
             (0o644, 1, "auth_keys /etc/velk.keys: mode 0644 lets others than its owner read "
                        "or write it; chmod 600 it\n"),
             (0o600, 0, "")]
    for mode, want, problems in cases:
        if mode is None:
            bench.remove_etc("velk.keys")
        else:
            bench.write_etc("velk.keys", f"7 {key}\n", mode)
        status, out, err = check(bench, "-c", conf)
        assert (status, err) == (want, problems), mode
        assert "auth_keys /etc/velk.keys\n" in out and key not in out + err
    untouched(card)


def test_check_prints_a_refused_tuning_value_as_the_cards(bench, card):
    # Out of range, the card's value stays: the check shows no value for it, as for a key
    # left out, and never the number it would have had to make up.
    conf = bench.write_etc("check.conf", "symbolrate 1500000\nfrequency 5\nttk 0\n")
    status, out, err = check(bench, "-c", conf)
    assert status == 1
    assert err.splitlines() == [
        f"{conf}:1: symbolrate: '1500000' is not a symbol rate from 1500001 to 45999999, unchanged",
        f"{conf}:2: frequency: '5' is not a frequency in kHz from 10600001 to 14499999, unchanged"]
    lines = out.splitlines()
    assert "# symbolrate: the card's value at start-up" in lines
    assert "# frequency: the card's value at start-up" in lines
    assert "ttk 0" in lines
    assert not [line for line in lines if line.startswith(("symbolrate", "frequency"))]
    untouched(card)


# An operand is a usage error: "--check-config bad.conf" has lost its -c, and the file
# checked would be another.
@pytest.mark.parametrize("args", [["--port", "0"], ["-z"], ["-c"], ["-c", "/" + "a" * 200],
                                  ["bad.conf"]])
def test_check_usage_errors_exit_2(bench, card, args):
    status, out, err = check(bench, *args)
    assert status == 2 and out == "" and err
    untouched(card)


def test_check_of_an_unreadable_file(bench, card):
    os.mkdir("/etc/velk.conf")
    status, out, err = check(bench)
    assert status == 1 and "/etc/velk.conf: read: Is a directory" in err


def test_check_as_root_says_which_files_the_services_user_cannot_read(bench, card):
    """Root reads every file; the service's user may not: the check tries each as that
    user (velk by default, --user NAME), and says which it cannot read."""
    Path("/etc/passwd").write_text("root:x:0:0::/root:/bin/sh\nvelk:x:990:990::/:/bin/false\n"
                                   "other:x:991:991::/:/bin/false\n")
    Path("/etc/group").write_text("root:x:0:\nvelk:x:990:\nother:x:991:\n")
    keys = bench.write_etc("velk.keys", "1 " + "ab" * 32 + "\n", mode=0o600)
    os.chown(keys, 990, 990)
    chan = bench.write_etc("channels.conf", "[A]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = "
                           "11778000\n\tPOLARIZATION = VERTICAL\n\tSYMBOL_RATE = 27500000\n",
                           mode=0o600)
    conf = bench.write_etc("velk.conf", f"auth_keys {keys}\nchannel_file {chan}\nchannel A\n",
                           mode=0o640)
    os.chown(conf, 0, 990)

    def cannot(err):
        return sorted(re.findall(r"^velk: (\S+): the user (\w+) cannot read it: (.*)$", err,
                                 re.M))
    denied = os.strerror(errno.EACCES)
    status, out, err = check(bench)
    assert status == 1 and cannot(err) == [(str(chan), "velk", denied)], err
    assert "auth_keys" in out  # the settings are still shown
    os.chmod(chan, 0o644)
    status, out, err = check(bench)
    assert status == 0 and cannot(err) == [], err
    # Another user: neither the file (group velk) nor the key file (velk's).
    status, out, err = check(bench, "--user", "other")
    assert status == 1 and cannot(err) == [(str(conf), "other", denied),
                                           (str(keys), "other", denied)], err
    status, out, err = check(bench, "--user", "nosuch")
    assert status == 1 and "velk: --user nosuch: no such user" in err
