# SPDX-License-Identifier: ISC
"""follow_groups: a program that joins a group on dvb0 with an ordinary socket gets the
group's filter on the card, as a type 2 request would make it, and loses it when its socket
closes; requests share the same filter."""

import os
import signal
from pathlib import Path

from rig import daemon, ip, join, leave, velk_log, wait_filters, wait_for
from rig.datapath import member

STATUS = "/run/velk.status"
CONF = f"status_file {STATUS}\nfollow_groups yes\n"


def group_pids(card):
    return sorted(f.pid for f in card.state().filters)


def test_a_membership_on_dvb0_holds_its_groups_filter_until_its_socket_closes(bench, card):
    ip("link", "set", "dvb0", "up")
    daemon(bench, conf=CONF)
    s = member("239.1.2.3")
    st = wait_filters(card, 1)  # within a look or two, once a second
    f = st.filters[0]
    # exactly the filter a type 2 request for the group makes
    assert (f.pid, f.mac) == (0x0203, "01:00:5e:01:02:03")
    text = wait_for(lambda: "follow " in Path(STATUS).read_text() and Path(STATUS).read_text())
    assert "follow interface=dvb0 groups=1 unfollowed=0 239.1.2.3\n" in text
    assert "slot 0 membership key=0.1.2.3 count=1" in text
    # a request for the same group shares it; the membership's end leaves it running
    bench.send_udp(join("239.1.2.3"))
    wait_for(lambda: "slot 0 requested key=0.1.2.3 count=2" in Path(STATUS).read_text())
    s.close()
    wait_for(lambda: "count=1 " in Path(STATUS).read_text())
    assert group_pids(card) == [0x0203]
    bench.send_udp(leave("239.1.2.3"))
    wait_filters(card, 0)


def test_the_links_own_groups_are_never_followed_and_a_crash_leaks_nothing(bench, card):
    ip("link", "set", "dvb0", "up")
    daemon(bench, conf=CONF)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # a program that joins two groups, one of them the link's own, and dies
        try:
            socks = [member("239.9.9.9"), member("224.0.0.251")]
            os.write(w, b"x")
            signal.pause()
        finally:
            os._exit(0)
    os.close(w)
    assert os.read(r, 1) == b"x"
    assert [f.pid for f in wait_filters(card, 1).filters] == [0x090909 & 0x1FFF]
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    wait_filters(card, 0)


def test_a_reload_that_turns_it_off_gives_every_share_back(bench, card):
    ip("link", "set", "dvb0", "up")
    daemon(bench, conf=CONF)
    socks = [member("239.1.2.3"), member("239.1.2.4")]
    wait_filters(card, 2)
    bench.write_etc("velk.conf", f"status_file {STATUS}\n")
    (pid,) = bench.processes("velk")
    mark = bench.syslog.mark()
    os.kill(pid, signal.SIGHUP)
    bench.syslog.wait_for("reloaded", since=mark)
    assert (5, "reloaded /etc/velk.conf: follow_groups no") in velk_log(bench, mark)
    wait_filters(card, 0)
    for s in socks:
        s.close()


def test_memberships_past_what_velk_follows_never_end_a_followed_ones_filter(bench, card):
    ip("link", "set", "dvb0", "up")
    daemon(bench, conf=CONF)
    mark = bench.syslog.mark()
    oldest = member("239.3.1.0")  # PID 0x100
    wait_filters(card, 1)
    held = "membership key=0.3.1.0 "
    # 64 more, each on a socket of its own as programs have them; the kernel lists the
    # newest first, the oldest 65th
    socks = [member(f"239.3.1.{n}") for n in range(1, 65)]

    def settled():
        text = Path(STATUS).read_text()
        return ("unfollowed=1 " in text or held not in text) and text
    text = wait_for(settled)
    assert held in text and 0x100 in group_pids(card)
    assert "follow interface=dvb0 groups=64 unfollowed=1 239.3.1." in text
    assert card.state().requests["SHUTDOWN"] == 0
    bench.syslog.wait_for("follow_groups: ", since=mark)
    said = [t for _, t in velk_log(bench, mark) if t.startswith("follow_groups: ")]
    assert said == ["follow_groups: velk follows 64 memberships on dvb0 at most: 1 more not "
                    "followed"]
    # the oldest leaves: its room goes to the one that was not followed
    oldest.close()
    text = wait_for(lambda: "unfollowed=0 " in Path(STATUS).read_text() and
                    Path(STATUS).read_text())
    assert " 239.3.1.64" in text.split("follow ", 1)[1].split("\n", 1)[0]
    assert 0x100 not in group_pids(card)
    for s in socks:
        s.close()
