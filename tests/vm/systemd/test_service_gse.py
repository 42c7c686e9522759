# SPDX-License-Identifier: ISC
"""A generic stream under velk@dvb0's sandbox: as the user velk, with the unit's device policy
and system-call filter, velk asks the front end for baseband frames and a PDU for the host
reaches dvb0."""

import re
import subprocess

import kdvb
import test_package
from rig.gse import run_gse
from test_dvbapi import LOCAL, wait_for
from test_gse import S2, STREAMID_BBFRAMES, datagrams
from test_package import (ADAPTER, CONF, STATUS, UNIT, card_up, load_adapter, network,  # noqa: F401
                          sh, velk_deb)

pytestmark = test_package.pytestmark


def pdus():
    m = STATUS.exists() and re.search(r"^gse .*\bpdus=(\d+)", STATUS.read_text(), re.M)
    return int(m[1]) if m else 0


def test_a_pdu_of_a_generic_stream_reaches_dvb0_under_the_unit(network, tmp_path):
    if subprocess.run(["dpkg", "-s", "velk"], capture_output=True).returncode != 0:
        sh("dpkg", "-i", velk_deb())
    load_adapter()
    CONF.parent.mkdir(exist_ok=True)
    CONF.write_text(f"device {ADAPTER}\nlocal_interface vm0\nstatus_file {STATUS}\n" + S2 +
                    "filter_0 1\n")
    sh("systemctl", "restart", UNIT)
    try:
        wait_for(card_up, 30, "velk's lock on the adapter")
        assert kdvb.loop.record()["stream_id"] == STREAMID_BBFRAMES
        rx = int(sh("cat", "/sys/class/net/dvb0/statistics/rx_packets").stdout)
        kdvb.write_dvr(run_gse(tmp_path, datagrams([(LOCAL, b"under the unit")]))[0].read_bytes())
        wait_for(lambda: pdus() == 1, 10, "the PDU delivered")
        assert int(sh("cat", "/sys/class/net/dvb0/statistics/rx_packets").stdout) == rx + 1
    finally:
        sh("systemctl", "stop", UNIT, check=False)
