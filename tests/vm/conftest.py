# SPDX-License-Identifier: ISC
"""Fixtures for the tests that run inside the VM (tests/vm/vm.py boots it; `make vm` runs
them). Outside it, without /dev/dvb/adapter0, every test here skips.

The rig of the system tests (tests/system/rig) is on the path too, for velk, the simulated
card and the transport stream encoders.
"""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
# The VM's modules first: test_gse is a name in both folders.
sys.path.insert(0, str(HERE.parent / "system"))
sys.path.insert(0, str(HERE))

import kdvb  # noqa: E402
from rig import Bench, BenchUnavailable, unavailable  # noqa: E402

IN_VM = kdvb.ADAPTER.exists() and kdvb.PARAMS.exists()
# The systemd boot (vm.py --systemd) runs systemd/ alone, and only it runs systemd/: the
# adapter is not there until a test there loads it.
SYSTEMD_BOOT = os.environ.get("VELK_VM_INIT") == "systemd"
collect_ignore = [] if SYSTEMD_BOOT else ["systemd"]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "bench(**options): Bench options (tap, max_filters, simcard_args, eth0)")


def pytest_collection_modifyitems(config, items):
    if SYSTEMD_BOOT:
        skip = pytest.mark.skip(reason="the systemd boot runs tests/vm/systemd alone")
        for item in items:
            if not Path(item.fspath).resolve().is_relative_to(HERE / "systemd"):
                item.add_marker(skip)
        return
    if IN_VM:
        # The bench moves the test process between namespaces, which the kernel refuses to a
        # process with threads: its tests go first, before any test leaves a thread behind.
        items.sort(key=lambda item: "bench" not in item.fixturenames)
        return
    skip = pytest.mark.skip(reason="not inside the test VM (no /dev/dvb/adapter0 of loopdvb): "
                                   "run python3 tests/vm/vm.py -- python3 -m pytest tests/vm")
    for item in items:
        if Path(item.fspath).resolve().is_relative_to(HERE):
            item.add_marker(skip)


@pytest.fixture
def loop():
    """loopdvb's knobs, at their defaults (locked, nothing recorded) before and after."""
    kdvb.loop.reset()
    yield kdvb.loop
    kdvb.loop.reset()


@pytest.fixture
def frontend(loop):
    with kdvb.Frontend() as fe:
        yield fe


@pytest.fixture
def bench(request, tmp_path):
    """The system tests' bench (private namespaces, /dev, /etc, syslog, the simulated card)
    on the VM's kernel; options from the bench marker."""
    marker = request.node.get_closest_marker("bench")
    b = Bench(tmp_path, **(marker.kwargs if marker else {}))
    try:
        b.start()
    except BenchUnavailable as e:
        unavailable(str(e))
    try:
        yield b
    finally:
        b.close()


@pytest.fixture
def card(bench):
    if bench.card is None:
        pytest.fail("this test needs the simulated card")
    return bench.card
