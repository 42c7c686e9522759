# SPDX-License-Identifier: ISC
"""Signed control datagrams and the listen address, end to end. The trailers are made here
with Python's hmac, apart from velk's and velkctl's code."""

import errno
import hashlib
import hmac
import os
import re
import socket
import struct
import subprocess
import time
from pathlib import Path

import pytest

from rig import dgram, ip, join, start, velk_log, velkctl_bin, wait_for

LOG_ERR, LOG_WARNING, LOG_NOTICE = 3, 4, 5
NSEC = 1_000_000_000

# Fixed test keys; 1 and 3 differ in one bit of the ID, so a flipped ID can land on a known one.
KEYS = {1: bytes(range(32)), 3: bytes(range(100, 132))}
KEYFILE = "# test keys\n\n" + "".join(f"{i} {k.hex()}\n" for i, k in KEYS.items())
STATUS = Path("/run/velk/status")
REASONS = ("length", "unknown_key", "bad_mac", "window", "replay")


def signed(body, key_id=1, key=None, stamp=None):
    """body padded to the 100-byte datagram, then key ID, timestamp and HMAC-SHA256."""
    head = body.ljust(100, b"\0") + struct.pack(
        "<IQ", key_id, time.time_ns() if stamp is None else stamp)
    return head + hmac.new(KEYS[key_id] if key is None else key, head, hashlib.sha256).digest()


def flipped(d, byte, bit=0):
    b = bytearray(d)
    b[byte] ^= 1 << bit
    return bytes(b)


def start_auth(bench, extra="", keys=KEYFILE, mode=0o600, ready=True, args=()):
    os.makedirs("/run/velk", exist_ok=True)
    bench.write_etc("velk.keys", keys, mode=mode)
    return start(bench, *args, ready=ready,
                 conf=f"auth_keys /etc/velk.keys\nstatus_file {STATUS}\n{extra}")


def status_text():
    return STATUS.read_text() if STATUS.exists() else ""


def refused():
    m = re.search(r"^refused (.*)$", status_text(), re.M)
    assert m, status_text()
    counts = dict(kv.split("=") for kv in m.group(1).split())
    return {k: int(counts[k]) for k in REASONS}


def reads():
    m = re.search(r" read=(\d+) ", status_text())
    return int(m.group(1)) if m else -1


def settle(bench):
    """A signed read, acted on after everything sent before it; the refused counts once the
    status file shows that read."""
    n = reads()
    bench.send_udp(signed(dgram(3)))
    wait_for(lambda: reads() > n, what="the status file to count the read")
    return refused()


def velkctl(*args, **kw):
    return subprocess.run([velkctl_bin(), *args], capture_output=True, text=True, timeout=10, **kw)


def test_signed_requests_are_served(bench, card, tmp_path):
    start_auth(bench)
    m = bench.syslog.wait_for("auth_keys")
    assert (m.level, m.text) == (LOG_NOTICE, "auth_keys /etc/velk.keys: 2 keys")
    bench.send_udp(signed(join("239.1.2.3")))
    (f,) = card.wait_state(lambda s: len(s.filters) == 1).filters
    assert f.mac == "01:00:5e:01:02:03"
    bench.send_udp(signed(join("239.1.2.4"), key_id=3))
    card.wait_state(lambda s: len(s.filters) == 2)

    client = tmp_path / "client.key"
    client.write_text(f"3 {KEYS[3].hex()}\n")
    client.chmod(0o600)
    r = velkctl("--key-file", str(client), "--key-id", "3", "join", "239.1.2.5")
    assert (r.returncode, r.stdout) == (0, "sent\n"), r.stderr
    st = card.wait_state(lambda s: len(s.filters) == 3)
    assert st.filters[2].mac == "01:00:5e:01:02:05"
    assert settle(bench) == dict.fromkeys(REASONS, 0)
    for key in KEYS.values():  # no key, nor a part of one, is logged or written
        for text in [status_text()] + [m.text for m in bench.syslog.messages]:
            assert key.hex()[:16] not in text.lower()


def unknown_key(body):
    """A well-formed trailer under a key ID velk does not have."""
    head = body.ljust(100, b"\0") + struct.pack("<IQ", 9, time.time_ns())
    return head + hmac.new(bytes(32), head, hashlib.sha256).digest()


def test_each_refusal_sends_nothing_to_the_card_and_counts_its_reason(bench, card):
    start_auth(bench)
    served = signed(join("239.1.2.3"))
    bench.send_udp(served)
    card.wait_state(lambda s: len(s.filters) == 1)
    j = join("239.1.2.4")
    cases = [  # each made just before it is sent: the window is measured from then
        ("a replay of a served datagram", lambda: served, "replay"),
        ("a bit of the body", lambda: flipped(signed(j), 4), "bad_mac"),
        ("a bit of the key ID, onto key 3", lambda: flipped(signed(j), 100, 1), "bad_mac"),
        ("a bit of the key ID, onto no key", lambda: flipped(signed(j), 100, 4), "unknown_key"),
        ("a bit of the timestamp", lambda: flipped(signed(j), 104), "bad_mac"),
        ("a bit of the MAC", lambda: flipped(signed(j), 143, 7), "bad_mac"),
        ("an unknown key", lambda: unknown_key(j), "unknown_key"),
        ("a truncated trailer", lambda: signed(j)[:143], "length"),
        ("a longer datagram", lambda: signed(j) + b"\0", "length"),
        ("a plain 100-byte datagram", lambda: dgram(2, "239.1.2.4"), "length"),
        ("a plain 8-byte datagram", lambda: j, "length"),
        ("a timestamp 31 s old", lambda: signed(j, stamp=time.time_ns() - 31 * NSEC), "window"),
        ("a timestamp 31 s ahead", lambda: signed(j, stamp=time.time_ns() + 31 * NSEC),
         "window"),
    ]
    mark = bench.syslog.mark()
    before = settle(bench)
    sets = len(card.state().events_of("SETBFILTER"))
    for what, make, reason in cases:
        bench.send_udp(make())
        after = settle(bench)
        assert after == dict(before, **{reason: before[reason] + 1}), what
        st = card.state()
        assert len(st.filters) == 1 and len(st.events_of("SETBFILTER")) == sets, what
        before = after
    # The first refusal is said at once; the others wait for the minute to end.
    bench.syslog.wait_for("refused", since=mark)  # the drain is asynchronous
    assert [(lv, t) for lv, t in velk_log(bench, mark) if "refused" in t] == [
        (LOG_WARNING, "refused 1 unauthenticated datagrams (length 0, unknown key 0, "
                      "bad MAC 0, window 0, replay 1), the last from 127.0.0.1")]


def test_sender_is_checked_before_the_trailer(bench, card):
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    start_auth(bench)
    bench.send_udp(signed(join("239.1.2.3")), src="10.9.9.9", dst="10.9.9.9")
    bench.syslog.wait_for("disallowed")
    assert settle(bench) == dict.fromkeys(REASONS, 0)
    assert card.state().filters == []
    assert re.search(r"^dropped disallowed=1 ", status_text(), re.M)


BAD_KEYFILES = [
    ("mode 0644", KEYFILE, 0o644, errno.EPERM,
     "auth_keys /etc/velk.keys: mode 0644 lets others than its owner read or write it; "
     "chmod 600 it"),
    ("malformed line", KEYFILE + "4 " + "ab" * 31 + "\n", 0o600, errno.EINVAL,
     "auth_keys /etc/velk.keys line 5: not a key line \"ID HEX\" (ID 1 to 4294967295, "
     "HEX 64 hex digits)"),
    ("repeated ID", KEYFILE + f"3 {bytes(32).hex()}\n", 0o600, errno.EINVAL,
     "auth_keys /etc/velk.keys line 5: key ID 3 given twice"),
]


@pytest.mark.parametrize("keys,mode,status,says", [c[1:] for c in BAD_KEYFILES],
                         ids=[c[0] for c in BAD_KEYFILES])
def test_bad_key_files_stop_start_up(bench, card, keys, mode, status, says):
    velk = start_auth(bench, keys=keys, mode=mode, ready=False)
    assert velk.wait(5) == status
    bench.syslog.wait_for("exiting")
    log = velk_log(bench)
    assert log[-2:] == [(LOG_ERR, says), (LOG_NOTICE, "exiting")]
    assert card.state().requests["VSFRONTEND"] == 0  # the card was not touched
    for k in list(KEYS.values()) + [bytes(32)]:
        assert not any(k.hex()[:16] in t for _, t in log)


@pytest.mark.bench(eth0="192.0.2.1/24")
@pytest.mark.parametrize("how", ["listen 127.0.0.1", "--listen 127.0.0.1", "--listen 192.0.2.1"])
def test_listen_address_takes_requests_on_that_address_only(bench, card, how):
    conf = "allow 127.0.0.0/8\nallow 192.0.2.0/24\n"
    args = ()
    if how.startswith("--"):
        args = tuple(how.split())
        conf += "listen 192.0.2.1\n" if how.endswith("127.0.0.1") else "listen 127.0.0.1\n"
    else:
        conf += how + "\n"
    here = how.split()[1]
    there = "192.0.2.1" if here == "127.0.0.1" else "127.0.0.1"
    start(bench, *args, conf=conf)
    bench.send_udp(join("239.1.2.3"), dst=there)
    bench.send_udp(join("239.1.2.4"), dst=here)
    # Bound to every address, velk would have taken the first before the second.
    (f,) = card.wait_state(lambda s: len(s.filters) == 1).filters
    assert f.mac == "01:00:5e:01:02:04"


@pytest.mark.parametrize("conf,args", [("listen 198.51.100.7\n", ()),
                                       ("", ("--listen", "198.51.100.7"))])
def test_listen_address_not_of_this_host_fails_bind(bench, card, conf, args):
    velk = start(bench, *args, conf=conf, ready=False)
    assert velk.wait(5) == errno.EADDRNOTAVAIL
    bench.syslog.wait_for("exiting")
    assert velk_log(bench)[-2:] == [(LOG_ERR, "bind: Cannot assign requested address"),
                                    (LOG_NOTICE, "exiting")]


def test_velkctl_signs_with_the_key_of_its_id(tmp_path):
    keys = tmp_path / "keys"
    keys.write_text(KEYFILE)
    keys.chmod(0o600)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx:
        rx.bind(("127.0.0.1", 0))
        rx.settimeout(5)
        port = str(rx.getsockname()[1])
        t0 = time.time_ns()
        r = velkctl("--port", port, "--key-file", str(keys), "--key-id", "3", "join", "239.1.2.3")
        assert (r.returncode, r.stdout, r.stderr) == (0, "sent\n", "")
        d = rx.recv(4096)
    assert len(d) == 144 and d[:100] == dgram(2, "239.1.2.3")
    key_id, stamp = struct.unpack("<IQ", d[100:112])
    assert key_id == 3 and t0 <= stamp <= time.time_ns()
    assert hmac.compare_digest(d[112:], hmac.new(KEYS[3], d[:112], hashlib.sha256).digest())

    keys.chmod(0o640)
    r = velkctl("--port", port, "--key-file", str(keys), "--key-id", "3", "join", "239.1.2.3")
    assert r.returncode == 2 and "mode 0640" in r.stderr


def test_velkctl_keygen_prints_fresh_key_lines():
    lines = [velkctl("keygen", *a).stdout for a in ((), ("4294967295",))]
    assert re.fullmatch(r"1 [0-9a-f]{64}\n", lines[0])
    assert re.fullmatch(r"4294967295 [0-9a-f]{64}\n", lines[1])
    assert lines[0].split()[1] != lines[1].split()[1]
    r = velkctl("keygen", "0")
    assert r.returncode == 2 and r.stdout == ""
