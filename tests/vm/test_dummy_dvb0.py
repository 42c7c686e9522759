# SPDX-License-Identifier: ISC
"""The package velk-dummy-dvb0 against the kernel's real dummy driver: its oneshot's commands
make dvb0 a dummy device (and skip when it is there), its pieces agree on the driver, and velk
gives that device filter_0's hardware address."""

import configparser
import shlex
import subprocess
from pathlib import Path

import pytest

from rig import REPO, ip, start, wait_for

UNIT = REPO / "systemd" / "velk-dummy@.service"
NETDEV = REPO / "systemd" / "velk-dvb0.netdev"
MODULES_LOAD = REPO / "systemd" / "velk-modules-load.conf"


def _unit(path):
    p = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",))
    p.optionxform = str
    p.read_string(path.read_text())
    return p


def _command(line, instance):
    """A unit's Exec line for an instance, as argv: %I expanded, a leading prefix dropped."""
    return [a.replace("%I", instance).replace("%i", instance)
            for a in shlex.split(line.lstrip("-+!@:"))]

def _run(argv):
    return subprocess.run(argv, capture_output=True, text=True, timeout=10).returncode

@pytest.mark.bench(tap=None)
def test_the_oneshot_makes_dvb0_a_dummy_device_once(bench):
    svc = _unit(UNIT)["Service"]
    condition = _command(svc["ExecCondition"], "dvb0")
    create = _command(svc["ExecStart"], "dvb0")
    assert not Path("/sys/class/net/dvb0").exists()
    assert _run(condition) == 0
    assert _run(create) == 0
    assert "dummy" in ip("-d", "link", "show", "dev", "dvb0").split()
    # With dvb0 there, the condition skips the unit (exit 1) rather than failing it.
    assert _run(condition) == 1
    assert _run(create) != 0

def test_the_packages_pieces_name_the_driver_this_kernel_has():
    netdev = _unit(NETDEV)["NetDev"]
    create = _command(_unit(UNIT)["Service"]["ExecStart"], "dvb0")
    loaded = [w for w in (line.split("#")[0].strip() for line in MODULES_LOAD.open()) if w]
    assert (netdev["Name"], netdev["Kind"]) == ("dvb0", "dummy")
    assert create[-2:] == ["type", netdev["Kind"]]
    assert loaded == [netdev["Kind"]]
    assert Path("/sys/module", loaded[0]).is_dir()

@pytest.mark.bench(tap=None, eth0="192.0.2.1/24")
def test_velk_gives_the_dummy_dvb0_filter_0s_address(bench, card):
    assert _run(_command(_unit(UNIT)["Service"]["ExecStart"], "dvb0")) == 0
    start(bench, conf="filter_0 300\n")
    sysfs = Path("/sys/class/net/dvb0")
    wait_for(lambda: (sysfs / "address").read_text().strip() == "00:02:c0:00:02:01",
             what="dvb0 with filter_0's address")
    assert int((sysfs / "flags").read_text(), 16) & 1  # up
    assert "dummy" in ip("-d", "link", "show", "dev", "dvb0").split()
