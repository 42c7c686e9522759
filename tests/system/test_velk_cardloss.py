# SPDX-License-Identifier: ISC
"""The card's character device going away and coming back while velk runs, on the bench: its
node removed from /dev (the stand-in unmounted) and put back; and the data watchdog's last steps
on the card, reopening it and, with nodata_exit, the exit a service manager restarts."""

import os
from pathlib import Path

from rig import start, velkctl, wait_for
from rig.ns import umount

NODE = Path("/dev/video")
STATUS = "/run/velk/status"


def test_a_removed_node_lets_go_and_its_return_starts_every_filter_once(bench, card):
    os.mkdir("/run/velk")
    start(bench, "-q", conf=f"filter_1 100\nstatus_file {STATUS}\n")
    velkctl("join", "239.1.2.3")
    card.wait_state(lambda s: len(s.filters) == 2)
    mark = bench.syslog.mark()
    umount(str(NODE))
    NODE.unlink()
    bench.syslog.wait_for("card gone: /dev/video (removed)", since=mark)
    card.wait_state(lambda s: s.opens.get("video", 0) == 0 and not s.filters)
    velkctl("join", "239.1.2.4")  # held while the card is away
    wait_for(lambda: " held=1 waiting=3" in Path(STATUS).read_text(), what="the join held")
    assert not card.state().filters
    started = len(card.state().events_of("SETBFILTER"))
    NODE.symlink_to(card.path("video"))  # back, with an event in /dev
    bench.syslog.wait_for("card back: /dev/video after", since=mark, timeout=3)
    st = card.wait_state(lambda s: len(s.filters) == 3)
    assert len(st.events_of("SETBFILTER")) == started + 3  # each once
    assert st.opens["video"] == 1 and st.events_of("VSFRONTEND")[-1].time > 0
    wait_for(lambda: "card up losses=1 held=1 waiting=0" in Path(STATUS).read_text(),
             what="the card up")


def test_no_data_reopens_the_card_then_exits_for_a_restart(bench, card):
    velk = start(bench, conf="filter_1 100\nnodata_after 1\nnodata_exit yes\n")
    card.wait_state(lambda s: len(s.filters) == 1)
    assert velk.wait(10) == 195
    said = [m.text.split(": ", 1)[1] for m in bench.syslog.find("locked but no data")]
    assert said == ["retuning", "reopening the filters", "reopening the card",
                    "exiting with status 195 for a restart"]
    st = card.state()
    # Start-up's tuning, the retune and the reopened card's; the filter started three times.
    assert st.requests["VSFRONTEND"] == 3 and len(st.events_of("SETBFILTER")) == 3
