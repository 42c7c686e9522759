# SPDX-License-Identifier: ISC
"""The simulated card as the tests see it: its state file parsed, its control file written."""

import dataclasses
import os
from pathlib import Path

from rig.proc import WaitTimeout, wait_for


def _fields(rest):
    return dict(tok.split("=", 1) for tok in rest.split() if "=" in tok)


def _ints(d, skip=()):
    return {k: int(v) for k, v in d.items() if k not in skip}


@dataclasses.dataclass
class Filter:
    handle: int
    pid: int
    words: list
    mac: str
    maskbytes: str
    raw: bytes
    fields: dict


@dataclasses.dataclass
class Event:
    seq: int
    req: str
    handle: int
    pid: int
    errno: int
    time: float
    compat: bool
    fields: dict


@dataclasses.dataclass
class WatchdogState:
    feeds: int
    bytes: int
    closes: int
    magic: bool
    times: list
    fields: dict


@dataclasses.dataclass
class CardState:
    text: str
    frontend_raw: bytes = b""
    frontend: dict = dataclasses.field(default_factory=dict)
    status: dict = dataclasses.field(default_factory=dict)
    locked: bool = False
    requests: dict = dataclasses.field(default_factory=dict)
    failures: dict = dataclasses.field(default_factory=dict)
    opens: dict = dataclasses.field(default_factory=dict)
    filters: list = dataclasses.field(default_factory=list)
    watchdog: WatchdogState = None
    tap: dict = dataclasses.field(default_factory=dict)
    ts: dict = dataclasses.field(default_factory=dict)  # the stream source, as text
    demux: dict = dataclasses.field(default_factory=dict)  # the demultiplexer's counters
    events: list = dataclasses.field(default_factory=list)

    def filter(self, handle):
        return next((f for f in self.filters if f.handle == handle), None)

    def events_of(self, *reqs):
        return [e for e in self.events if e.req in reqs]


def parse_state(text):
    st = CardState(text)
    for line in text.splitlines():
        kind, _, rest = line.partition(" ")
        f = _fields(rest)
        if kind == "frontend" and "hex" in f:
            st.frontend_raw = bytes.fromhex(f["hex"])
        elif kind == "frontend":
            st.frontend = _ints(f)
        elif kind == "status":
            st.status = _ints(f, skip=("locked",))
            st.locked = f["locked"] == "1"
        elif kind in ("requests", "failures", "opens"):
            setattr(st, kind, _ints(f))
        elif kind == "filter":
            st.filters.append(Filter(int(f["handle"]), int(f["pid"]),
                                     [int(w, 16) for w in f["words"].split(",")],
                                     f["mac"], f["maskbytes"], bytes.fromhex(f["hex"]), f))
        elif kind == "watchdog":
            times = [float(t) for t in f.get("times", "").split(",") if t]
            st.watchdog = WatchdogState(int(f["feeds"]), int(f["bytes"]), int(f["closes"]),
                                        f["magic"] == "1", times, f)
        elif kind == "tap":
            st.tap = f
        elif kind == "ts":
            st.ts = f
        elif kind == "demux":
            st.demux = _ints(f)
        elif kind == "event":
            st.events.append(Event(int(f["seq"]), f["req"], int(f["handle"]), int(f["pid"]),
                                   int(f["errno"]), float(f.get("t", 0)),
                                   f.get("compat") == "1", f))
    return st


class SimCard:
    """The running velk-simcard and its files."""

    def __init__(self, mountpoint, proc, tap):
        self.mountpoint = Path(mountpoint)
        self.proc = proc
        self.tap = tap
        self.exit_status = None  # set when the bench stops it

    def path(self, name):
        return str(self.mountpoint / name)

    def raw_state(self):
        with open(self.path("state"), "rb") as f:
            return f.read().decode()

    def state(self):
        return parse_state(self.raw_state())

    def control(self, *commands):
        """Send commands in one write; a rejected command raises OSError(EINVAL)."""
        fd = os.open(self.path("control"), os.O_WRONLY)
        try:
            os.write(fd, ("\n".join(commands) + "\n").encode())
        finally:
            os.close(fd)

    def wait_state(self, predicate, timeout=5.0):
        """Poll state until predicate(state) holds; return that state."""
        last = []

        def check():
            last[:] = [self.state()]
            return predicate(last[0])
        try:
            wait_for(check, timeout, what="card state")
        except WaitTimeout as e:
            raise WaitTimeout(f"{e}; last state:\n{last[0].text if last else ''}") from None
        return last[0]
