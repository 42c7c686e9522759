# SPDX-License-Identifier: ISC
"""Broadcasts end to end over the simulated carrier: the uplink's signed datagram is wrapped by
velk-mpe into the card's stream, passes velk's filter for the group onto dvb0 and reaches velk,
which acts on it. The datagrams are signed here with python3-nacl, apart from velk's and
velkctl's code, and with velkctl."""

import os
import re
import subprocess
from pathlib import Path

import pytest
from nacl import signing as nacl  # python3-nacl, a dependency of the tests: never skipped

from rig import mpegts as ts
from rig import (broadcast, host_sysctls, ip, join, mpe_bin, play, run_mpe, velkctl_bin,
                 wait_filters, wait_for)

GROUP, PORT = "239.255.0.1", 1061
STATUS = Path("/run/velk/status")
STATE = Path("/run/velk/broadcast")  # a line holds 79 characters: no tmp_path
SEED = bytes(range(32))
KEY_ID = 7


def datagram(body, seq, to=(0, b""), key_id=KEY_ID, seed=None):
    return broadcast(body, seq, SEED if seed is None else seed, key_id, *to)


def counts():
    m = re.search(r"^broadcast (.*)$", STATUS.read_text() if STATUS.exists() else "", re.M)
    if not m:
        return {}
    return {k: int(v) for k, v in (kv.split("=") for kv in m.group(1).split() if "=" in kv)}


def uplink(bench, card, tmp_path, *datagrams):
    """The datagrams, in order, over the carrier into the card."""
    pcap, out = tmp_path / "up.pcap", tmp_path / "up.ts"
    ts.write_pcap(pcap, [(i * 0.001, ts.ipv4_udp("198.51.100.9", GROUP, 4000, PORT, d, i + 1))
                         for i, d in enumerate(datagrams)])
    run_mpe("--pcap", pcap, "-o", out)
    n = sum(counts().values())
    play(card, out)
    wait_for(lambda: sum(counts().values()) >= n + len(datagrams), what="velk to count them")


def start_bcast(bench, card, seed=SEED):
    os.makedirs("/run/velk", exist_ok=True)
    pub = nacl.SigningKey(seed).verify_key.encode().hex()
    bench.write_etc("velk.bkeys", f"# the uplink\n{KEY_ID} {pub}\n", mode=0o600)
    bench.write_etc("velk.conf", f"broadcast_group {GROUP}\nbroadcast_keys /etc/velk.bkeys\n"
                    f"broadcast_state {STATE}\nreceiver_id rx1\n"
                    f"receiver_tags eu,beam2\nstatus_file {STATUS}\n")
    mark = bench.syslog.mark()
    proc = bench.start_velk("-c", "/etc/velk.conf")
    bench.syslog.wait_for("starting", since=mark)
    wait_filters(card, 1)  # the group's
    wait_for(lambda: "broadcast served=" in (STATUS.read_text() if STATUS.exists() else ""),
             what="the status file")
    return proc


@pytest.fixture
def carrier(bench, card):
    host_sysctls()
    ip("link", "set", "dvb0", "up")


def filters_of(card):
    return sorted((f.pid, f.mac) for f in card.state().filters)


def test_a_signed_broadcast_is_acted_on_once_and_forgeries_are_refused(bench, card, tmp_path,
                                                                      carrier):
    start_bcast(bench, card)
    # The group's filter: its request PID and hardware address, held as a configured one.
    assert filters_of(card) == [(ts.group_pid(GROUP), "01:00:5e:7f:00:01")]
    good = datagram(join("239.1.2.3"), 1000)
    wrong_key = datagram(join("239.1.2.4"), 1001, seed=bytes(32))
    other_id = datagram(join("239.1.2.4"), 1002, key_id=8)
    flipped = bytearray(datagram(join("239.1.2.4"), 1003))
    flipped[4] ^= 1
    others = [datagram(join("239.1.2.5"), 1004, to=(1, b"rx2")),
              datagram(join("239.1.2.5"), 1005, to=(2, b"asia"))]
    uplink(bench, card, tmp_path, good, good, wrong_key, other_id, bytes(flipped), *others,
           good[:207])
    wait_filters(card, 2)
    assert (515, "01:00:5e:01:02:03") in filters_of(card)
    assert counts() == {"served": 1, "skipped": 2, "repeated": 1, "length": 1, "key": 1,
                        "signature": 2, "sequence": 0, "window": 0}
    # To this receiver by name and by tag, and below the highest within the window.
    uplink(bench, card, tmp_path, datagram(join("239.1.2.6"), 1010, to=(1, b"rx1")),
           datagram(join("239.1.2.7"), 1008, to=(2, b"beam2")),
           datagram(join("239.1.2.8"), 1010 - 64))
    wait_filters(card, 4)
    assert counts()["served"] == 3 and counts()["sequence"] == 1
    assert bench.syslog.wait_for("refused 1 broadcast datagrams (length 0, key 0, signature 1,")


def test_a_recorded_broadcast_is_refused_after_a_restart(bench, card, tmp_path, carrier):
    proc = start_bcast(bench, card)
    first = datagram(join("239.1.2.3"), 5000)
    uplink(bench, card, tmp_path, first)
    wait_filters(card, 2)
    proc.stop()
    assert STATE.read_text() == f"{KEY_ID} 5000\n"
    start_bcast(bench, card)
    uplink(bench, card, tmp_path, first, datagram(join("239.1.2.3"), 4999))
    assert counts()["sequence"] == 2 and counts()["served"] == 0
    assert len(card.state().filters) == 1


def test_velkctl_signs_what_velk_serves(bench, card, tmp_path, carrier):
    key = tmp_path / "uplink.key"
    r = subprocess.run([velkctl_bin(), "keygen", "--broadcast", key, "7"], capture_output=True,
                       text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert (key.stat().st_mode & 0o777) == 0o600
    pub = r.stdout.split()[1]
    # The secret is the key's seed: the public half printed is the one it gives.
    assert nacl.SigningKey(bytes.fromhex(key.read_text().split()[1])).verify_key.encode().hex() \
        == pub
    start_bcast(bench, card, seed=bytes.fromhex(key.read_text().split()[1]))
    # velkctl sends to velk-mpe's socket, as an uplink's encapsulator takes it.
    out = tmp_path / "ctl.ts"
    mpe = subprocess.Popen([mpe_bin(), "--udp", "127.0.0.1:6100",
                            "--dest", f"{GROUP}:{PORT}", "--count", "2", "-o", out])
    try:
        wait_for(lambda: b":17D4 " in Path("/proc/net/udp").read_bytes().upper(),
                 what="velk-mpe's socket")
        sent = []
        for cmd in (["join", "239.1.2.3"], ["join", "239.1.2.9"]):
            r = subprocess.run([velkctl_bin(), "--broadcast", "127.0.0.1:6100", "--key", key,
                                "--to", "tag:eu", *cmd], capture_output=True, text=True,
                               timeout=10)
            assert r.returncode == 0, r.stderr
            sent.append(int(r.stdout.split()[-1]))
        assert mpe.wait(10) == 0
    finally:
        mpe.kill()
    assert sent[1] > sent[0]  # in order, whatever the clock did
    play(card, out)
    wait_filters(card, 3)
    assert counts()["served"] == 2
    key.chmod(0o640)
    r = subprocess.run([velkctl_bin(), "--broadcast", "127.0.0.1:6100", "--key", key, "--to",
                        "all", "join", "239.1.2.3"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 2 and "0600" in r.stderr


def test_the_documented_example_is_what_an_independent_signer_makes():
    doc = (Path(__file__).parents[2] / "docs" / "security.md").read_text()
    example = doc[doc.index("### A worked example"):doc.index("### Keys for an uplink")]
    (pub_line,) = re.findall(r"^    (7 [0-9a-f]{64})$", example, re.M)
    rows = re.findall(r"^    [0-9a-f]{4}  ((?:[0-9a-f]{2} ?){16})$", example, re.M)
    documented = bytes.fromhex("".join(rows).replace(" ", ""))
    assert pub_line == f"7 {nacl.SigningKey(SEED).verify_key.encode().hex()}"
    assert documented == datagram(join("239.1.2.3"), 1767225600000000000, to=(2, b"europe"))
