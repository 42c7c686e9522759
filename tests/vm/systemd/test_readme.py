# SPDX-License-Identifier: ISC
"""The README's quick start for a Linux DVB adapter, run as it is written under the VM's
systemd: its commands write /etc/velk/dvb0.conf and check it, the adapter's appearance starts
velk@dvb0, and what the README says to look at shows the lock. Only the scan is replaced, by
a channel file at the path it names: the loopback adapter has no transponders to scan."""

import re
import subprocess
import tempfile
import textwrap
from pathlib import Path

import test_package
from test_dvbapi import wait_for
from test_package import ADAPTER, DRIVER, UNIT, load_adapter, sh, velk_deb
from test_zap import entry

pytestmark = test_package.pytestmark
REPO = Path(__file__).resolve().parents[3]

# The address filter_0 serves: the README leaves local_interface at eth0, as most hosts have.
ETH0 = "10.77.9.1/24"


def readme_block(first):
    """The README's indented block (a list item's, six spaces) that starts with FIRST."""
    lines = (REPO / "README.md").read_text().splitlines()
    start = next(i for i, line in enumerate(lines) if line.strip().startswith(first))
    block = []
    for line in lines[start:]:
        if not line.strip():
            break
        block.append(line)
    return textwrap.dedent("\n".join(block)) + "\n"


def test_the_readmes_adapter_quick_start_as_written():
    if subprocess.run(["dpkg", "-s", "velk"], capture_output=True).returncode != 0:
        sh("dpkg", "-i", velk_deb())
    sh("systemctl", "stop", UNIT)
    Path("/etc/velk/dvb0.conf").unlink(missing_ok=True)
    if DRIVER.exists() and ADAPTER.exists():
        sh("sh", "-c", f"echo loopdvb > {DRIVER}/unbind")
    sh("ip", "link", "add", "eth0", "type", "dummy")
    sh("ip", "addr", "add", ETH0, "dev", "eth0")
    sh("ip", "link", "set", "eth0", "up")
    try:
        block = readme_block("dvbv5-scan -o")
        scan, rest = block.split("\n", 1)
        channels = Path(re.search(r"-o (\S+)", scan)[1])
        channels.parent.mkdir(exist_ok=True)
        channels.write_text(entry("s-no-switch", "DVBS", 11000000, "HORIZONTAL", 22000000, "5/6"))
        with tempfile.TemporaryDirectory() as cwd:
            r = subprocess.run(["sh", "-e"], input=rest, cwd=cwd, capture_output=True,
                               text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "would stop here" not in r.stdout + r.stderr
        assert re.search(r"^channel 1$", r.stdout, re.M), r.stdout

        # "the card's appearance does it from now on"
        if DRIVER.exists():
            (DRIVER / "bind").write_text("loopdvb")
        load_adapter()
        wait_for(lambda: sh("systemctl", "is-active", UNIT, check=False).stdout.strip()
                 == "active", 60, f"{UNIT} started by the adapter's appearance")
        wait_for(lambda: "locked, sync 127" in sh("systemctl", "status", UNIT, check=False).stdout,
                 30, "the lock in systemctl status")
        line = readme_block("velkctl status --file").splitlines()[0].split("#")[0].split()
        shown = sh(*line).stdout
        assert re.search(r"^lock yes", shown, re.M)
        # The file's filter_0, on the card under the unit's user and sandbox.
        assert re.search(r"^slot 0 configured .*\bpid=4000 running=1 ", shown, re.M), shown
    finally:
        sh("systemctl", "stop", UNIT, check=False)
        sh("ip", "link", "del", "eth0", check=False)
