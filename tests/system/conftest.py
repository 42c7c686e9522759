# SPDX-License-Identifier: ISC
"""Fixtures for the system tests; the machinery is the rig package beside this file.

    @pytest.mark.bench(max_filters=4, eth0="192.0.2.1/24")
    def test_something(bench, card): ...

The marker's keywords (or an indirect parameter dict for `bench`) are Bench options.
"""

import sys
from pathlib import Path

import pytest

# The one place tests/system is put on the path: everything imports from rig.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from rig import Bench, BenchUnavailable, unavailable  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "bench(**options): Bench options (tap, max_filters, simcard_args, simcard, eth0)")


@pytest.fixture
def bench(request, tmp_path):
    options = {}
    marker = request.node.get_closest_marker("bench")
    if marker:
        options.update(marker.kwargs)
    options.update(getattr(request, "param", None) or {})
    b = Bench(tmp_path, **options)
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
        pytest.fail("this test needs the simulated card; drop simcard=False")
    return bench.card
