# SPDX-License-Identifier: ISC
"""The velk package under the VM's real systemd and udev (tests/vm/vm.py --systemd): the
loopback adapter's front end, appearing after boot, starts velk@dvb0.service by udev's want and
velk rides out the adapter's absence; Debian's prometheus-node-exporter, installed before or
after velk, serves velk@dvb0's series and none once velk stops.

    make deb DEB_BUILD_OPTIONS=nocheck
    VELK_DEB=build/deb/velk_*.deb python3 tests/vm/vm.py --systemd -- \\
        python3 -m pytest -q -p no:cacheprovider tests/vm/systemd

Everything here happens in the VM's overlay: dpkg, /etc and /var reach nothing of the host.
"""

import os
import re
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from test_dvbapi import LOCAL, wait_for

pytestmark = pytest.mark.skipif(os.environ.get("VELK_VM_INIT") != "systemd",
                                reason="not in the systemd boot (tests/vm/vm.py --systemd)")

ADAPTER = Path("/dev/dvb/adapter0")
DRIVER = Path("/sys/bus/platform/drivers/loopdvb")
CONF = Path("/etc/velk/dvb0.conf")
STATUS = Path("/run/velk-dvb0/status")
TEXTFILES = Path("/var/lib/prometheus/node-exporter")
EXPORTER = "prometheus-node-exporter"
UNIT = "velk@dvb0.service"


def sh(*cmd, check=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=300)
    if check:
        assert r.returncode == 0, f"{' '.join(cmd)}: {r.returncode}\n{r.stdout}{r.stderr}"
    return r


def prop(unit, name):
    return sh("systemctl", "show", "-P", name, unit).stdout.strip()


def journal(unit):
    return sh("journalctl", "-q", "-o", "cat", "-u", unit, check=False).stdout


def velk_deb():
    deb = os.environ.get("VELK_DEB")
    if not deb:
        if os.environ.get("CI") == "true":
            pytest.fail("VELK_DEB is not set")
        pytest.skip("VELK_DEB is not set (make deb; the Makefile's vm target passes it)")
    return deb


def exporter_deb():
    debs = sorted(Path(os.environ.get("VELK_VM_DEBS", "/nonexistent")).glob(f"{EXPORTER}_*.deb"))
    if not debs:
        pytest.fail(f"no {EXPORTER} package cached by vm.py in $VELK_VM_DEBS")
    return str(debs[-1])


def velk_running():
    return sh("pgrep", "-x", "velk", check=False).stdout.split()


def card_up():
    return STATUS.exists() and re.search(r"^lock yes sync=127", STATUS.read_text(), re.M)


@pytest.fixture(scope="module")
def network():
    """The dummy interface whose address velk's local_interface names."""
    sh("ip", "link", "add", "vm0", "type", "dummy")
    sh("ip", "addr", "add", f"{LOCAL}/24", "dev", "vm0")
    sh("ip", "link", "set", "vm0", "up")
    yield
    sh("ip", "link", "del", "vm0", check=False)


def write_conf():
    CONF.parent.mkdir(exist_ok=True)
    CONF.write_text(f"device {ADAPTER}\nlocal_interface vm0\nport 1071\n"
                    f"status_file {STATUS}\nmetrics_file /run/velk-metrics/dvb0.prom\n"
                    "retune_after 3600\n")


def load_adapter():
    if not DRIVER.exists():
        sh("insmod", f"{os.environ['VELK_VM_MODULES']}/loopdvb.ko")
    wait_for(lambda: (ADAPTER / "frontend0").exists(), 10, "the adapter's front end")


def test_the_adapter_appearing_starts_its_velk_which_rides_out_its_absence(network):
    assert not ADAPTER.exists()
    sh("dpkg", "-i", velk_deb())
    # No card, no configuration: nothing of velk runs or failed.
    assert velk_running() == []
    for unit in ("velk.service", UNIT):
        assert prop(unit, "ActiveState") == "inactive", journal(unit)

    write_conf()
    load_adapter()
    wait_for(lambda: prop(UNIT, "ActiveState") == "active", 60, f"{UNIT} started by udev")
    wait_for(card_up, 30, "velk's lock on the adapter")
    pid = prop(UNIT, "MainPID")
    assert velk_running() == [pid]
    # The front end's device unit wants it (udev's SYSTEMD_WANTS), nothing else does.
    assert prop(UNIT, "WantedBy") == "sys-devices-platform-loopdvb-dvb-dvb0.frontend0.device"

    # The adapter unbound, as an unplugged card's driver removes it: the want stops nothing.
    sh("sh", "-c", f"echo loopdvb > {DRIVER}/unbind")
    wait_for(lambda: "card gone since=" in STATUS.read_text(), 30, "the card gone")
    (DRIVER / "bind").write_text("loopdvb")
    wait_for(lambda: re.search(r"^card up losses=1 ", STATUS.read_text(), re.M), 30,
             "the card back")
    wait_for(card_up, 30, "the lock again")
    assert prop(UNIT, "ActiveState") == "active" and prop(UNIT, "MainPID") == pid


def scrape():
    with urllib.request.urlopen("http://127.0.0.1:9100/metrics", timeout=30) as r:
        return r.read().decode()


def velk_series(text):
    return [line for line in text.splitlines() if line.startswith("velk_")]


def series(text, name):
    m = re.search(rf"^{name}(?:{{[^}}]*}})? (\S+)$", text, re.M)
    return m and float(m[1])


def scrape_error(text):
    m = re.search(r"^node_textfile_scrape_error (\S+)$", text, re.M)
    return m and float(m[1])


def purge():
    sh("systemctl", "stop", UNIT, check=False)
    # dpkg, not apt: apt's cache takes half a minute to load under TCG.
    sh("dpkg", "--purge", f"{EXPORTER}-collectors", EXPORTER, "velk")


@pytest.mark.parametrize("order", [("velk", EXPORTER), (EXPORTER, "velk")])
def test_debians_node_exporter_serves_the_instances_series_whichever_comes_first(network,
                                                                                  order):
    purge()
    write_conf()
    load_adapter()
    for pkg in order:
        sh("dpkg", "-i", velk_deb() if pkg == "velk" else exporter_deb())
    assert sh("systemd-tmpfiles", "--create", check=False).returncode == 0
    # The adapter is there already: the postinst's trigger started its velk.
    wait_for(lambda: prop(UNIT, "ActiveState") == "active", 60, f"{UNIT} started")
    wait_for(card_up, 30, "velk's lock on the adapter")
    assert prop(f"{EXPORTER}.service", "ActiveState") == "active"
    assert (TEXTFILES / "velk-dvb0.prom").resolve() == Path("/run/velk-metrics/dvb0.prom")

    def locked():
        text = scrape()
        return series(text, "velk_lock") == 1 and text
    text = wait_for(locked, 60, "velk_lock 1 in the exporter's scrape")
    assert series(text, "velk_card_up") == 1
    assert scrape_error(text) == 0, text

    sh("systemctl", "stop", UNIT)
    assert not (TEXTFILES / "velk-dvb0.prom").exists()
    text = scrape()
    assert velk_series(text) == [] and scrape_error(text) == 0
