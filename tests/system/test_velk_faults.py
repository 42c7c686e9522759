# SPDX-License-Identifier: ISC
"""Failures that once passed for success or went unchecked: tuning from the network, trace mode
with -w, the parent of velk -q, and a wait that keeps failing."""

import errno
import os
import re
import signal
import socket
import subprocess
import time

import pytest

from rig import (STATUS_RE, bound, config, dgram, frontend, khz, start, umount, velk_bin,
                 velk_log, wait_for)

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5


def tune(freq, rate, **more):
    return dgram(4, fe=frontend(word0=1, power=1, polarisation=1, ttk=1, word40=8, freq=freq,
                                freq2=freq, symbolrate=rate, **more))


def test_tuning_out_of_range_is_refused_and_an_accepted_one_is_what_retuning_restores(
        bench, card):
    start(bench, conf="retune_after 1\nfrequency 12000000\n")
    card.wait_state(lambda s: s.requests["VSFRONTEND"] == 1)
    mark = bench.syslog.mark()
    for fe in (tune(khz(14_500_000), 22_000_000), tune(khz(12_000_000), 1_500_000)):
        bench.send_udp(fe)
    m = bench.syslog.wait_for("tuning refused", since=mark)
    assert (m.level, m.text) == (
        LOG_ERR, "tuning refused: frequency 14500000 kHz (freq=3900000000), symbol rate "
                 "22000000 (1 since the last report)")
    bench.send_udp(dgram(3))  # a later request: the refused ones were handled by now
    card.wait_state(lambda s: s.requests["VGFRONTEND"] >= 2)
    assert card.state().requests["VSFRONTEND"] == 1  # nothing reached the card

    wanted = tune(khz(11_000_000), 27_500_000)
    bench.send_udp(wanted)
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 2)
    assert st.frontend["freq"] == khz(11_000_000)
    card.control("lock lose")
    bench.syslog.wait_for("retuning", timeout=5, since=mark)
    st = card.wait_state(lambda s: s.requests["VSFRONTEND"] == 3)
    assert st.frontend_raw[:56] == wanted[16:16 + 56]  # the network's tuning, not start-up's
    assert [t for lvl, t in velk_log(bench, mark) if lvl == LOG_ERR] == [m.text]


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_trace_mode_with_a_watchdog_stops_through_the_exit_path(bench, card, sig):
    velk = start(bench, "-w", conf="filter_1 100\n")
    velk.read_until(re.compile(STATUS_RE))
    card.wait_state(lambda s: len(s.filters) == 1 and s.watchdog.feeds >= 1)
    velk.send_signal(sig)
    assert velk.wait(5) == 0
    st = card.wait_state(lambda s: s.watchdog.closes == 1)
    assert st.watchdog.magic and st.filters == []
    bench.syslog.wait_for("exiting")  # the drain is asynchronous
    assert velk_log(bench)[-1] == (LOG_NOTICE, "exiting")


def test_the_starter_of_velk_q_waits_for_start_up(bench, card):
    card.control("delay SETBFILTER 800")
    config(bench, "filter_1 100\n")
    began = time.monotonic()
    starter = bench.start_velk("-q")
    assert starter.wait(10) == 0
    took = time.monotonic() - began
    st = card.state()
    assert took >= 0.75 and len(st.filters) == 1  # not before the filter was started
    assert bound() and len(bench.processes("velk")) == 1


@pytest.mark.bench(eth0=True)
@pytest.mark.parametrize("case", ["device", "bind", "readcfg"])
def test_the_starter_of_velk_q_exits_with_the_failing_steps_status(bench, card, case):
    conf = ""
    holder = None
    if case == "device":
        umount("/dev/video")
        os.unlink("/dev/video")
        want = errno.ENOENT
    elif case == "bind":
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("0.0.0.0", 1060))
        want = errno.EADDRINUSE
    else:
        conf = "filter_0 300\n"  # eth0 has no address
        want = errno.EADDRNOTAVAIL
    config(bench, conf)
    starter = bench.start_velk("-q")
    assert starter.wait(5) == want
    wait_for(lambda: not bench.processes("velk"), timeout=5)  # the daemon is gone too
    bench.syslog.wait_for("exiting")
    if holder:
        holder.close()


def failwait():
    """How to start this velk with a wait that always fails: (program, environment). A
    dynamic velk preloads the failing wait; a static one has its own build beside it."""
    units = velk_bin().parents[1] / "tests" / "unit"
    static = b"INTERP" not in subprocess.run(["readelf", "-l", str(velk_bin())],
                                             capture_output=True, check=True).stdout
    if static:
        program = units / "velk-waitfails"
        if not program.exists():
            pytest.skip(f"no static velk with a failing wait beside this velk: {program}")
        return program, {}
    lib = units / "velk-failwait.so"
    if not lib.exists():
        pytest.skip(f"no wait interposer beside this velk: {lib}")
    return velk_bin(), {"LD_PRELOAD": str(lib), "ASAN_OPTIONS":
                        os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_wait_that_keeps_failing_is_said_once_and_does_not_spin(bench, card):
    program, env = failwait()
    config(bench, "")
    velk = bench.run([program, "-w"], env=env, name="velk")
    out = velk.read_until(re.compile(b"(" + STATUS_RE + b"){3}"), timeout=6)
    assert out  # the schedule runs: a status line a second
    assert card.state().watchdog.feeds >= 2
    assert cpu_seconds(velk.pid) < 0.5  # some 3 s of waiting, not of spinning
    lines = [t for _, t in velk_log(bench) if t.startswith("select")]
    assert lines == ["select: Invalid argument"]
    velk.send_signal(signal.SIGTERM)  # acted on although every wait fails
    assert velk.wait(3) == 0
    assert card.wait_state(lambda s: s.watchdog.closes == 1).watchdog.magic
