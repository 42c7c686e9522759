# SPDX-License-Identifier: ISC
"""Mistakes fail closed and nothing is lost without a word: a configuration that cannot be
read, a misspelt option, a reload that would turn signing on with a refused key file, a
filter the card refuses at a reload, a configuration through a pipe, and a burst of
requests larger than the socket's default buffer."""

import errno
import os
import signal
import socket
import threading
import time
from pathlib import Path

import pytest

from rig import daemon, join, umount, velk_bin, velk_log, wait_bound, wait_filters, wait_for

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5
CONF = "/etc/velk.conf"
DEFAULT = "/etc/velk.conf.default"


def untouched(card):
    st = card.state()
    assert st.opens["video_total"] == 0
    assert st.requests["VSFRONTEND"] == 0 and st.requests["SETBFILTER"] == 0


def loop(path):
    Path(path).unlink(missing_ok=True)
    os.symlink(path, path)  # ELOOP whenever it is opened


# Each: how the files are laid out, the arguments, the errno velk ends with, and the line
# that names the file and the reason. A default file that would open the port stands
# beside each, and is never read.
UNREADABLE = {
    "a symlink loop": (lambda: loop(CONF), (), errno.ELOOP,
                       f"{CONF}: Too many levels of symbolic links"),
    "a folder": (lambda: os.mkdir(CONF), (), errno.EISDIR, f"{CONF}: read: Is a directory"),
    "named and missing": (lambda: None, ("-c", "/etc/named.conf"), errno.ENOENT,
                          "/etc/named.conf: No such file or directory"),
    "larger than 64 KiB": (lambda: Path(CONF).write_text("#" * 70000 + "\n"), (), errno.EFBIG,
                           f"{CONF}: larger than 65536 bytes"),
    # A link to a file system not yet mounted is the operator's file, not "no file".
    "a dangling link": (lambda: os.symlink("/mnt/config/velk.conf", CONF), (), errno.ENOENT,
                        f"{CONF}: a symbolic link to nothing: No such file or directory"),
}


@pytest.mark.parametrize("case", UNREADABLE)
def test_a_configuration_that_cannot_be_read_stops_start_up(bench, card, case):
    layout, args, err, said = UNREADABLE[case]
    bench.remove_etc("velk.conf")
    bench.write_etc("velk.conf.default", "allow 0.0.0.0/0\nfilter_1 77\n")
    layout()
    velk = bench.start_velk(*args)
    assert velk.wait(5) == err
    bench.syslog.wait_for("exiting")
    log = velk_log(bench)
    assert (LOG_ERR, said) in log
    assert log[-2:] == [(LOG_ERR, "readcfg: error\n"), (LOG_NOTICE, "exiting")]
    assert not any("No config file" in t for _, t in log)
    untouched(card)


def test_an_unreadable_fallback_stops_start_up_too(bench, card):
    bench.remove_etc("velk.conf")
    loop(DEFAULT)
    velk = bench.start_velk()
    assert velk.wait(5) == errno.ELOOP
    bench.syslog.wait_for("exiting")
    assert velk_log(bench)[1:3] == [
        (LOG_ERR, f"No config file... using {DEFAULT}"),
        (LOG_ERR, f"{DEFAULT}: Too many levels of symbolic links")]
    untouched(card)


def test_a_root_only_file_stops_a_velk_that_runs_as_another_user(bench, card):
    # The packaged unit's case: velk as its own user, the file made root-only 0600.
    bench.write_etc("velk.conf", "auth_keys /etc/velk.keys\n", mode=0o600)
    velk = bench.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      velk_bin()], name="velk")
    assert velk.wait(5) == errno.EACCES
    untouched(card)


@pytest.mark.parametrize("args, named", [(("-q", "--lisen", "192.0.2.1"), "--lisen"),
                                         (("-q", "--listen"), "--listen"),
                                         (("--no-detach=yes",), "--no-detach"),
                                         (("-q", "extra"), "extra"),
                                         (("/etc/velk.conf", "-q"), "/etc/velk.conf")])
def test_a_misspelt_or_incomplete_long_option_or_an_operand_is_a_usage_error(bench, card, args,
                                                                              named):
    velk = bench.start_velk(*args)
    assert velk.wait(5) == 2
    assert f"'{named}'" in velk.stderr
    assert velk_log(bench) == []
    untouched(card)


def test_a_configuration_through_a_fifo_is_read_once(bench, card):
    # The place keys and the rest come from the same single read.
    fifo = "/etc/piped.conf"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: Path(fifo).write_text("port 1061\nfilter_1 77\n"))
    writer.start()
    velk = bench.start_velk("--no-detach", "-c", fifo)  # daemon mode: SIGHUP reloads
    writer.join(5)
    wait_bound(1061)
    assert [f.pid for f in wait_filters(card, 1).filters] == [77]
    assert velk.alive
    # A reload would wait on the pipe for a writer, or read it empty: it changes nothing.
    mark = bench.syslog.mark()
    velk.send_signal(signal.SIGHUP)
    bench.syslog.wait_for("nothing changed", since=mark)
    assert velk_log(bench, mark)[1:] == [
        (LOG_ERR, f"{fifo}: not a regular file, which a reload needs"),
        (LOG_ERR, f"reload {fifo}: Invalid argument: nothing changed")]
    bench.send_udp(join("239.1.2.3"), port=1061)  # the loop goes on
    wait_filters(card, 2)


def test_a_long_comment_opens_no_port(bench, card):
    line = "# " + "x" * 77 + " allow 0.0.0.0/0"  # 94 characters
    velk = bench.start_velk("--check-config", "-c", bench.write_etc("long.conf", line + "\n"))
    assert velk.wait(5) == 1
    assert "/etc/long.conf:1: longer than 79 characters, the rest of the line ignored" \
        in velk.stderr
    assert "# allow: none, so only 127.0.0.0/8 may send" in velk.read_all().decode()


def test_the_check_says_what_start_up_would_stop_on(bench, card):
    velk = bench.start_velk("--check-config", "-c", "/etc/missing.conf")
    assert velk.wait(5) == 1
    assert velk.stderr.splitlines() == ["velk: /etc/missing.conf: No such file or directory"]
    assert velk.read_all() == b""
    # Without -c and no file: it says what it checked instead, and that is no problem.
    bench.remove_etc("velk.conf")
    bench.write_etc("velk.conf.default", "ttk 0\n")
    velk = bench.start_velk("--check-config")
    assert velk.wait(5) == 0
    assert velk.stderr.splitlines() == [f"velk: No config file... using {DEFAULT}"]
    assert "ttk 0\n" in velk.read_all().decode()


def hup(bench, conf, since=None):
    bench.write_etc("velk.conf", conf)
    (pid,) = bench.processes("velk")
    mark = bench.syslog.mark()
    os.kill(pid, signal.SIGHUP)
    bench.syslog.wait_for("reload", since=mark)
    time.sleep(0.1)
    return velk_log(bench, mark)


@pytest.mark.parametrize("keys", ["mode 0644", "malformed", "missing"])
def test_a_reload_that_would_turn_signing_on_and_cannot_changes_nothing(bench, card, keys):
    daemon(bench, conf="")
    if keys != "missing":
        bench.write_etc("velk.keys", "1 " + ("ab" * 32 if keys == "mode 0644" else "zz") + "\n",
                        mode=0o644 if keys == "mode 0644" else 0o600)
    log = hup(bench, "auth_keys /etc/velk.keys\nfilter_1 100\nallow 10.0.0.0/8\n")
    assert (LOG_ERR, f"reload {CONF}: auth_keys /etc/velk.keys refused: nothing changed") in log
    assert not any(t.startswith("reloaded") for _, t in log)
    assert card.state().filters == []  # filter_1 not started, allow not taken
    bench.send_udp(join("239.1.2.3"))  # still the old settings: 127.0.0.1, unsigned
    wait_filters(card, 1)


def test_a_filter_the_card_refuses_at_a_reload_is_said_freed_and_tried_again(bench, card):
    status = "/run/velk.status"
    conf = f"status_file {status}\n"
    daemon(bench, conf=conf)
    card.control("fail SETBFILTER EIO 1")
    log = hup(bench, conf + "filter_1 100\n")
    assert (LOG_NOTICE, f"reloaded {CONF}: filter_1 failed") in log
    text = Path(status).read_text()
    assert "unstarted filter_1\n" in text and "SETBFILTER=1" in text
    assert card.state().filters == []
    log = hup(bench, conf + "filter_1 100\n")  # the same file: tried again
    assert (LOG_NOTICE, f"reloaded {CONF}: filter_1 added: PID 100") in log
    assert [f.pid for f in wait_filters(card, 1).filters] == [100]
    wait_for(lambda: "unstarted" not in Path(status).read_text())


def burst(senders, each, payload=join("239.1.2.3")):
    """senders processes sending each a payload (a join) at once, as clients do after an
    outage: they start together, when the gate opens."""
    gate_r, gate_w = os.pipe()
    kids = []
    for _ in range(senders):
        pid = os.fork()
        if pid == 0:
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                os.close(gate_w)
                os.read(gate_r, 1)
                for _ in range(each):
                    s.sendto(payload, ("127.0.0.1", 1060))
            finally:
                os._exit(0)
        kids.append(pid)
    time.sleep(0.2)  # every sender waiting at the gate
    os.close(gate_w)
    os.close(gate_r)
    for pid in kids:
        os.waitpid(pid, 0)


def counts(status):
    """The datagrams velk took (joins and others) and the kernel's drops it counted."""
    text = Path(status).read_text()
    taken = sum(int(text.split(f" {k}=")[1].split()[0]) for k in ("group", "other"))
    dropped = text.split("kernel_dropped=")
    return taken, int(dropped[1].split()[0]) if len(dropped) > 1 else 0


def test_a_burst_of_thousands_of_joins_loses_none(bench, card):
    status = "/run/velk.status"
    daemon(bench, conf=f"status_file {status}\n")
    burst(8, 500)
    wait_for(lambda: counts(status) == (4000, 0), 10, what=f"{counts(status)}")


@pytest.mark.parametrize("payload", ["joins", "long"])
def test_what_the_kernel_drops_is_counted_and_said(bench, card, payload):
    # A small buffer and a velk that cannot read: every datagram is either served or
    # counted as the kernel's drop. Long ignored datagrams fill the buffer before a
    # batch of them could be full, so nothing in the drain looks at the count: the
    # status file's next write (the join after them) must.
    status = "/run/velk.status"
    pid = daemon(bench, conf=f"status_file {status}\ncontrol_buffer 65536\n")
    os.kill(pid, signal.SIGSTOP)
    try:
        burst(4, 500, join("239.1.2.3") if payload == "joins" else b"\x07" + bytes(3999))
    finally:
        os.kill(pid, signal.SIGCONT)
    sent = 2000
    if payload == "long":
        bench.send_udp(join("239.1.2.3"))
        sent += 1
    wait_for(lambda: sum(counts(status)) == sent, 10, what=f"{counts(status)}")
    _, dropped = counts(status)
    assert dropped > 0
    m = bench.syslog.wait_for("control socket full")
    assert m.level == LOG_ERR
    assert f"the kernel dropped {dropped} datagrams ({dropped} in all)" in m.text


@pytest.mark.parametrize("case", ["device", "configuration", "bind"])
def test_a_failed_start_up_tells_the_service_manager_why(bench, card, tmp_path, case):
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(str(tmp_path / "notify"))
    manager.settimeout(5)
    want = {"device": ("open /dev/video: No such file or directory", errno.ENOENT),
            "configuration": (f"configuration {CONF}:2: Invalid argument", errno.EINVAL),
            "bind": ("bind 0.0.0.0 port 1060: Address already in use", errno.EADDRINUSE)}
    bench.write_etc("velk.conf", "ttk 0\nlisten nowhere\n" if case == "configuration" else "")
    taken = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if case == "device":
        umount("/dev/video")
        os.unlink("/dev/video")
    elif case == "bind":
        taken.bind(("0.0.0.0", 1060))
    velk = bench.start_velk("--no-detach", env={"NOTIFY_SOCKET": str(tmp_path / "notify")})
    text, err = want[case]
    assert velk.wait(5) == err
    got = [manager.recv(4096).decode() for _ in range(2)]
    assert got == [f"STATUS={text}\nERRNO={err}", "STOPPING=1"]
    taken.close()
    manager.close()


# The file is read before anything replaces a descriptor: daemon mode and the service
# set-up put /dev/null on standard input, and daemon mode closes every other descriptor.
PIPED = {
    "-q, standard input": ("-q", "/dev/stdin"),
    "--no-detach, standard input": ("--no-detach", "/dev/stdin"),
    "-q, a process substitution": ("-q", "<(cat /etc/piped.conf)"),
    "trace, a process substitution": ("", "<(cat /etc/piped.conf)"),
}


@pytest.mark.parametrize("case", PIPED)
def test_a_piped_configuration_is_read_in_every_mode(bench, card, case):
    mode, path = PIPED[case]
    bench.write_etc("piped.conf", "port 1061\nfilter_1 77\nallow 10.0.0.0/8\n")
    with open("/etc/piped.conf") as stdin:
        velk = bench.run(["bash", "-c", f"exec {velk_bin()} {mode} -c {path}"], stdin=stdin,
                         name="velk")
        wait_bound(1061)
    assert [f.pid for f in wait_filters(card, 1).filters] == [77]
    if mode == "-q":
        assert velk.wait(5) == 0
    assert not any("No config file" in t for _, t in velk_log(bench))


# A second velk on the card in use touches none of it: not the tuning (the first one's
# filters would stop passing), not a filter; it names the first one and stops.
@pytest.mark.parametrize("mode", [(), ("-q",), ("--no-detach",)], ids=["trace", "-q", "no-detach"])
def test_a_second_velk_on_a_card_in_use_touches_nothing(bench, card, mode):
    first = bench.start_velk("--no-detach", "-f", "11000000")
    wait_filters(card, 0)
    wait_bound()
    before = card.state()
    mark = bench.syslog.mark()
    second = bench.start_velk(*mode, "--port", "1062", "-f", "12000000")
    assert second.wait(5) == errno.EBUSY
    said = f"open /dev/video: in use by velk (pid {first.pid})"
    assert second.stderr == f"velk: {said}\n"
    bench.syslog.wait_for("exiting", since=mark)
    assert (LOG_ERR, said) in velk_log(bench, mark)
    after = card.state()
    assert after.requests["VSFRONTEND"] == before.requests["VSFRONTEND"] == 1
    assert after.frontend["freq"] == before.frontend["freq"]
    assert first.alive
