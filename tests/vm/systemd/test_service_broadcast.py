# SPDX-License-Identifier: ISC
"""A signed broadcast under velk@dvb0's user and sandbox: the key file velk's alone, the
group joined on the dvb0 velk makes, the request served, and each key's sequence kept in the
unit's state folder (ProtectSystem=strict leaves only that one writable)."""

import re
import subprocess
import tempfile
from pathlib import Path

from nacl import signing as nacl  # python3-nacl, a dependency of the tests

import kdvb
import test_package
from rig.datapath import host_sysctls, run_mpe
from rig.mpegts import ipv4_udp, write_pcap
from rig.wire import broadcast, join
from test_dvbapi import SRC, wait_for
from test_package import (ADAPTER, CONF, STATUS, UNIT, card_up, load_adapter, network,  # noqa: F401
                          sh, velk_deb)

pytestmark = test_package.pytestmark
SEED, BGROUP = bytes(range(32)), "239.255.0.1"
KEYS, STATE = Path("/etc/velk/dvb0.bkeys"), Path("/var/lib/velk/dvb0.broadcast")


def test_a_signed_broadcast_is_served_under_the_unit_and_its_sequence_kept(network, tmp_path):
    if subprocess.run(["dpkg", "-s", "velk"], capture_output=True).returncode != 0:
        sh("dpkg", "-i", velk_deb())
    load_adapter()
    CONF.parent.mkdir(exist_ok=True)
    with tempfile.NamedTemporaryFile("w") as f:
        f.write(f"7 {nacl.SigningKey(SEED).verify_key.encode().hex()}\n")
        f.flush()
        sh("install", "-m", "0600", "-o", "velk", "-g", "velk", f.name, str(KEYS))
    CONF.write_text(f"device {ADAPTER}\nlocal_interface vm0\nstatus_file {STATUS}\n"
                    f"broadcast_group {BGROUP}\nbroadcast_keys {KEYS}\n"
                    f"broadcast_state {STATE}\nreceiver_tags fleet\n")
    sh("systemctl", "restart", UNIT)
    try:
        wait_for(card_up, 30, "velk's lock on the adapter")
        host_sysctls()
        sh("ip", "addr", "add", "10.77.9.1/24", "dev", "dvb0")
        pcap, out = tmp_path / "up.pcap", tmp_path / "up.ts"
        write_pcap(pcap, [(0.0, ipv4_udp(SRC, BGROUP, 4000, 1061,
                                         broadcast(join("239.1.2.3"), 10, SEED, 7, 2, b"fleet"),
                                         ident=1))])
        run_mpe("--pcap", pcap, "-o", out)
        kdvb.write_dvr(out.read_bytes())
        wait_for(lambda: "broadcast served=1 " in STATUS.read_text(), 10, "the broadcast served")
        assert re.search(r"^slot \d+ requested .*\bpid=515 ", STATUS.read_text(), re.M)
        wait_for(STATE.exists, 10, "the sequence kept")
        assert STATE.stat().st_uid == int(sh("id", "-u", "velk").stdout)
    finally:
        sh("systemctl", "stop", UNIT, check=False)
        KEYS.unlink(missing_ok=True)
