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


def mpe_bin():
    default = simcard_bin().parent.parent / "mpe" / "velk-mpe"
    path = Path(os.environ.get("VELK_MPE") or default)
    if not path.exists():
        path = REPO / "build" / "mpe" / "velk-mpe"
    return path


def gse_bin():
    default = simcard_bin().parent.parent / "gse" / "velk-gse"
    path = Path(os.environ.get("VELK_GSE") or default)
    if not path.exists():
        path = REPO / "build" / "gse" / "velk-gse"
    return path


def unavailable(reason):
    """Skip for a missing facility; in CI a skip would hide a broken bench, so fail."""
    if os.environ.get("CI") == "true":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def need(path):
    if not Path(path).exists():
        unavailable(f"not built: {path}")
    return path
