# SPDX-License-Identifier: ISC
"""The stand-in card's package, velk-simcard, installed and removed with dpkg under the VM's
systemd: its postinst starts the stand-in, which starts the packaged velk.service on the
shipped configuration; removing it takes /dev/video and dvb0 away and velk rides that out."""

import subprocess
from pathlib import Path

import test_package
from test_dvbapi import wait_for
from test_package import prop, sh, velk_deb

pytestmark = test_package.pytestmark
SIMCARD = "velk-simcard.service"


def status_text():
    return prop("velk.service", "StatusText")


def test_the_stand_ins_package_runs_the_packaged_velk_and_goes_without_stopping_it():
    deb = Path(velk_deb())
    simcard, = deb.parent.glob("velk-simcard_*.deb")
    sh("systemctl", "stop", test_package.UNIT, check=False)  # dvb0 is the stand-in's now
    sh("dpkg", "-i", str(deb), str(simcard))
    try:
        wait_for(lambda: prop(SIMCARD, "ActiveState") == "active", 30, "the stand-in")
        wait_for(lambda: status_text().startswith("locked, sync "), 30,
                 "velk.service locked on the stand-in")
        assert sh("findmnt", "-n", "-o", "FSTYPE", "/dev/video").stdout == "fuse.velk-simcard\n"
        pid = prop("velk.service", "MainPID")

        sh("dpkg", "-r", "velk-simcard")
        assert prop(SIMCARD, "ActiveState") == "inactive"
        assert not Path("/dev/video").exists()
        assert subprocess.run(["ip", "link", "show", "dvb0"], capture_output=True).returncode
        wait_for(lambda: status_text() == "card gone: /dev/video", 10, "velk finding it gone")
        assert prop("velk.service", "MainPID") == pid
    finally:
        sh("systemctl", "stop", "velk.service", check=False)
