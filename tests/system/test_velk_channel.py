# SPDX-License-Identifier: ISC
"""The channel file is read in velk's loop, at start-up, at each reload and in a check: one
that is not a regular file (a FIFO that would hold the loop in open(), a device that never
ends) or that is larger than velk reads is refused before it is read, and stops start-up or
changes nothing at a reload."""

import errno
import os
import signal

import pytest

from rig import daemon, velk_log

LOG_ERR, LOG_NOTICE = 3, 5
CONF = "/etc/velk.conf"
CHANNELS = "/etc/channels.conf"
FIFO = "/etc/channels.fifo"
TEXT = ("[A]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 11778000\n\tPOLARIZATION = VERTICAL\n"
        "\tSYMBOL_RATE = 27500000\n")


def sparse(path, size):
    """A file of size bytes, zeros but for a good channel at its end."""
    with open(path, "wb") as f:
        f.truncate(size)
        f.seek(size - len(TEXT) - 1)
        f.write(b"\n" + TEXT.encode())


# Each: the channel file as it is laid out, and why velk refuses it.
REFUSED = {
    "a FIFO": (lambda: os.mkfifo(FIFO), FIFO, "a FIFO, not a regular file"),
    "/dev/zero": (lambda: None, "/dev/zero", "a character device, not a regular file"),
    "past 16 MiB": (lambda: sparse(CHANNELS, (16 << 20) + 1), CHANNELS,
                    "larger than 16777216 bytes (16 MiB), more than a channel file holds"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_a_channel_file_velk_cannot_read_stops_start_up_and_a_check_at_once(bench, card, case):
    layout, path, why = REFUSED[case]
    layout()
    bench.write_etc("velk.conf", f"channel_file {path}\nchannel A\n")
    said = f"{CONF}:2: channel A: {path}: {why}"
    check = bench.start_velk("--check-config")
    assert check.wait(5) == 1
    assert f"{said}: velk would stop here" in check.stderr
    velk = bench.start_velk()
    assert velk.wait(5) == errno.EINVAL
    bench.syslog.wait_for("exiting")
    assert (LOG_ERR, said) in velk_log(bench)
    st = card.state()
    assert st.requests["VSFRONTEND"] == 0 and st.requests["SETBFILTER"] == 0


def test_a_reload_onto_a_fifo_changes_nothing_and_the_loop_runs_on(bench, card):
    bench.write_etc("channels.conf", TEXT)
    os.mkfifo(FIFO)
    pid = daemon(bench, conf=f"channel_file {CHANNELS}\nchannel A\n")
    tuned = card.wait_state(lambda s: s.requests["VSFRONTEND"] > 0).frontend
    assert tuned["freq"] == (11778000 - 10600000) * 1000
    bench.write_etc("velk.conf", f"channel_file {FIFO}\nchannel A\nfrequency 11000000\n")
    mark = bench.syslog.mark()
    os.kill(pid, signal.SIGHUP)
    bench.syslog.wait_for("nothing changed", since=mark)
    log = velk_log(bench, mark)
    assert (LOG_ERR, f"{CONF}:2: channel A: {FIFO}: a FIFO, not a regular file") in log
    assert card.state().frontend == tuned
    # the loop is not held: SIGTERM is acted on
    os.kill(pid, signal.SIGTERM)
    bench.wait_pid(pid, 5)
    bench.syslog.wait_for("exiting", since=mark)
