# SPDX-License-Identifier: ISC
"""Where the tree and the programs under test are, and what to do when one is missing."""

import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]


def velk_bin():
    return Path(os.environ.get("VELK_BIN") or REPO / "build/daemon/velk")


def simcard_bin():
    return Path(os.environ.get("VELK_SIMCARD") or REPO / "build/simcard/velk-simcard")


def velkctl_bin():
    return Path(os.environ.get("VELKCTL_BIN") or REPO / "build" / "velkctl" / "velkctl")


def _tool(name, variable):
    """A tool built beside velk-simcard (or named by VARIABLE), else the tree's build."""
    default = simcard_bin().parent.parent / name / f"velk-{name}"
    path = Path(os.environ.get(variable) or default)
    if not path.exists():
        path = REPO / "build" / name / f"velk-{name}"
    return path


def mpe_bin():
    return _tool("mpe", "VELK_MPE")


def gse_bin():
    return _tool("gse", "VELK_GSE")


def unavailable(reason):
    """Skip for a missing facility; in CI a skip would hide a broken bench, so fail."""
    if os.environ.get("CI") == "true":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def need(path):
    if not Path(path).exists():
        unavailable(f"not built: {path}")
    return path
