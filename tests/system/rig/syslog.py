# SPDX-License-Identifier: ISC
"""The bench's /dev/log: a drainer process that keeps the socket empty and records every
datagram, and the reader that parses those records as syslog messages."""

import dataclasses
import re
import struct
from pathlib import Path

from rig.proc import wait_for

LOG_NEWS = 7  # facility number, as found in PRI >> 3

# Runs as its own process so the log socket is always drained: a daemon blocks in syslog()
# once a handful of datagrams sit unread, and the test may not look for a while.
DRAINER = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
os.write(1, b"ready\n")
while True:
    d = s.recv(1 << 17)
    os.write(out, struct.pack("<I", len(d)) + d)
"""

_SYSLOG_RE = re.compile(
    rb"<(\d{1,3})>"
    rb"([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d|\S+) "  # RFC 3164 time, or one ISO token
    rb"(?:([^\s\[:]+)(?:\[(\d+)\])?: )?"
    rb"(.*)", re.S)


@dataclasses.dataclass
class LogMessage:
    raw: bytes
    pri: int
    facility: int
    level: int
    timestamp: str
    ident: str
    pid: int | None
    text: str


def parse_syslog(raw):
    m = _SYSLOG_RE.fullmatch(raw.rstrip(b"\0\n"))
    if not m:
        return LogMessage(raw, -1, -1, -1, "", "", None, raw.decode(errors="replace"))
    pri = int(m.group(1))
    return LogMessage(raw, pri, pri >> 3, pri & 7, m.group(2).decode(),
                      (m.group(3) or b"").decode(errors="replace"),
                      int(m.group(4)) if m.group(4) else None,
                      m.group(5).decode(errors="replace"))


class Syslog:
    """Datagrams that arrived on the bench's /dev/log, parsed, oldest first."""

    def __init__(self, record_path):
        self._path = Path(record_path)
        self._offset = 0
        self._messages = []

    def poll(self):
        try:
            with open(self._path, "rb") as f:
                f.seek(self._offset)
                data = f.read()
        except FileNotFoundError:
            return []
        new, pos = [], 0
        while pos + 4 <= len(data):
            (n,) = struct.unpack_from("<I", data, pos)
            if pos + 4 + n > len(data):
                break  # the drainer is mid-write
            new.append(parse_syslog(data[pos + 4:pos + 4 + n]))
            pos += 4 + n
        self._offset += pos
        self._messages += new
        return new

    @property
    def messages(self):
        self.poll()
        return list(self._messages)

    def mark(self):
        """Index to pass as since= to look only at messages after this point."""
        return len(self.messages)

    @staticmethod
    def _matcher(match):
        if callable(match):
            return match
        if isinstance(match, re.Pattern):
            return lambda m: match.search(m.text)
        return lambda m: match in m.text

    def find(self, match, since=0):
        ok = self._matcher(match)
        return [m for m in self.messages[since:] if ok(m)]

    def wait_for(self, match, timeout=5.0, since=0):
        """First message from index since on matching text, regex or predicate."""
        found = wait_for(lambda: self.find(match, since), timeout, what=f"syslog {match!r}")
        return found[0]
