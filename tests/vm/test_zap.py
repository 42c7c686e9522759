# SPDX-License-Identifier: ISC
"""velk against an independent client: the same DVBv5 channel file tuned by Debian's
dvbv5-zap (dvb-tools) and by velk (channel_file, channel) gives the loopback adapter the same
record, for both bands and polarisations, DVB-S and DVB-S2 with each modulation, a
multistream id, switch inputs A and B, and the LNB types velk's keys can express.

    python3 tests/vm/vm.py -- python3 -m pytest -q tests/vm/test_zap.py
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import kdvb
from kdvb import ADAPTER, PILOT_AUTO, SEC_VOLTAGE_OFF
from rig.paths import velk_bin

pytestmark = [
    pytest.mark.skipif(not (ADAPTER / "frontend0").exists(),
                       reason="not in the VM: no /dev/dvb/adapter0 (tests/vm/vm.py)"),
    pytest.mark.skipif(shutil.which("dvbv5-zap") is None,
                       reason="no dvbv5-zap: apt-get install dvb-tools"),
]

NO_STREAM_ID_FILTER = 0xFFFFFFFF
PORT = 1072

# velk's keys for each of dvbv5-zap's LNB types it can express: two oscillators and the
# switch between them, or one (no high band, the tone always off).
LNBS = {
    "UNIVERSAL": "",  # velk's defaults: 9750/10600 MHz, the high band from 11700 MHz
    "EXTENDED": "",
    "STANDARD": "lnb_low 10000000\nlnb_high 10000000\nlnb_switch 14499999\n",
    "ENHANCED": "lnb_low 9750000\nlnb_high 9750000\nlnb_switch 14499999\n",
    "L10750": "lnb_low 10750000\nlnb_high 10750000\nlnb_switch 14499999\n",
    "DBS": "lnb_low 11250000\nlnb_high 11250000\nlnb_switch 14499999\n",
}


def entry(name, delsys, freq, pol, sr, fec, mod=None, rolloff=None, pilot=None, stream=None,
          sat=None):
    lines = [f"[{name}]", f"\tDELIVERY_SYSTEM = {delsys}", f"\tFREQUENCY = {freq}",
             f"\tPOLARIZATION = {pol}", f"\tSYMBOL_RATE = {sr}", f"\tINNER_FEC = {fec}"]
    for key, value in (("MODULATION", mod), ("ROLLOFF", rolloff), ("PILOT", pilot),
                       ("STREAM_ID", stream), ("SAT_NUMBER", sat)):
        if value is not None:
            lines.append(f"\t{key} = {value}")
    return "\n".join(lines + ["\tINVERSION = AUTO", ""]) + "\n"


# (LNB type, channel): the overlap of UNIVERSAL's two bands (11600-11800 MHz) is left out,
# where each client may pick either. With one oscillator dvbv5-zap powers the LNB at 13 V
# whatever the polarisation, which velk's keys do not express (velk switches the supply with
# the polarisation for every LNB): those types get vertical and right-hand channels only.
CHANNELS = [
    ("UNIVERSAL", entry("s-low-v-a", "DVBS", 10900000, "VERTICAL", 27500000, "3/4", sat=0)),
    ("UNIVERSAL", entry("s-high-h-b", "DVBS", 12188000, "HORIZONTAL", 27500000, "AUTO", sat=1)),
    ("UNIVERSAL", entry("s-no-switch", "DVBS", 11000000, "HORIZONTAL", 22000000, "5/6")),
    ("UNIVERSAL", entry("s2-qpsk-low-h", "DVBS2", 11362000, "HORIZONTAL", 22000000, "2/3",
                        "QPSK", "35", "OFF", sat=0)),
    ("UNIVERSAL", entry("s2-8psk-high-v", "DVBS2", 12545000, "VERTICAL", 23000000, "9/10",
                        "PSK/8", "20", "ON", sat=1)),
    ("EXTENDED", entry("s2-16apsk", "DVBS2", 11500000, "HORIZONTAL", 30000000, "3/4",
                       "APSK/16", "25", "AUTO", sat=0)),
    ("EXTENDED", entry("s2-32apsk-stream", "DVBS2", 12600000, "VERTICAL", 27500000, "AUTO",
                       "APSK/32", "AUTO", "AUTO", 7, 1)),
    ("UNIVERSAL", entry("s2-silent", "DVBS2", 12000000, "HORIZONTAL", 27500000, "8/9",
                        "PSK/8")),
    ("STANDARD", entry("standard", "DVBS", 11200000, "VERTICAL", 27500000, "7/8")),
    ("ENHANCED", entry("enhanced", "DVBS2", 11000000, "VERTICAL", 22000000, "3/5", "PSK/8",
                       "35", "ON")),
    ("L10750", entry("l10750", "DVBS2", 11900000, "VERTICAL", 27500000, "4/5", "QPSK", "20",
                     "OFF", 3)),
    ("UNIVERSAL", entry("circular-left", "DVBS", 12450000, "LEFT", 20000000, "1/2", sat=0)),
    ("DBS", entry("dbs-right", "DVBS", 12450000, "RIGHT", 20000000, "2/3")),
]


def name_of(text):
    return text.split("]", 1)[0][1:]


@pytest.fixture(scope="module")
def channels():
    """The channels in one file, on a path short enough for a configuration line."""
    d = Path(tempfile.mkdtemp(prefix="z", dir="/tmp"))
    path = d / "channels.conf"
    path.write_text("# written as dvbv5-scan writes them\n" + "".join(t for _, t in CHANNELS))
    yield path
    shutil.rmtree(d)


def tuned(loop):
    """What the front end was left tuned to: the tuning, the supply and tone it was given
    before it, and the switch's command and burst."""
    rec = loop.record()
    sec = loop.sec()
    while sec and sec[-1][:2] == ("voltage", SEC_VOLTAGE_OFF):
        sec.pop()  # dvbv5-zap takes the supply away as it exits
    of = lambda what: [x for w, x, _ in sec if w == what]  # noqa: E731
    return dict({k: rec[k] for k in ("delsys", "frequency", "symbol_rate", "modulation", "fec",
                                     "rolloff", "pilot", "stream_id")},
                voltage=of("voltage")[-1], tone=of("tone")[-1],
                diseqc=rec["diseqc"][-1] if rec["diseqc"] else None,
                burst=of("burst")[-1] if of("burst") else None)


def fresh_adapter():
    """The loopback adapter loaded anew: dvbv5-zap sends only what the file says (no
    DTV_CLEAR), so the front end's cache must hold nothing of an earlier tuning."""
    subprocess.run(["rmmod", "loopdvb"], check=True, capture_output=True, timeout=20)
    subprocess.run(["insmod", f"{os.environ['VELK_VM_MODULES']}/loopdvb.ko"], check=True,
                   capture_output=True, timeout=20)
    end = time.monotonic() + 5
    while not (ADAPTER / "frontend0").exists() or not (ADAPTER / "demux0").exists():
        assert time.monotonic() < end, "the adapter did not come back"
        time.sleep(0.02)


def zap(loop, path, lnb, name):
    fresh_adapter()
    loop.reset()
    r = subprocess.run(["dvbv5-zap", "-a", "0", "-c", str(path), "-l", lnb, "-x", name],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert loop.record()["tunes"] == 1, r.stderr
    return tuned(loop)


def velk_tunes(loop, path, lnb, name, tmp_path):
    loop.reset()
    status = path.parent / "status"  # a short path: a configuration line holds 79 characters
    conf = tmp_path / "velk.conf"
    conf.write_text(f"device {ADAPTER}\nport {PORT}\nstatus_file {status}\n"
                    f"channel_file {path}\nchannel {name}\n" + LNBS[lnb])
    proc = subprocess.Popen([str(velk_bin()), "--no-detach", "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 10
        while not (status.exists() and loop.record()["tunes"] == 1):
            assert proc.poll() is None, f"velk exited {proc.returncode}"
            assert time.monotonic() < end, "velk did not tune"
            time.sleep(0.05)
        return tuned(loop)
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0


@pytest.mark.parametrize("lnb, text", CHANNELS, ids=[name_of(t) for _, t in CHANNELS])
def test_velk_and_dvbv5_zap_give_the_front_end_the_same_tuning(loop, channels, tmp_path, lnb,
                                                                text):
    name = name_of(text)
    theirs = zap(loop, channels, lnb, name)
    ours = velk_tunes(loop, channels, lnb, name, tmp_path)
    if "DVBS2" in text and "PILOT" not in text:
        # A DVB-S2 channel silent on pilots and stream: velk leaves them to the front end
        # (auto, no stream filter); the other client sends values of its own.
        assert (ours["pilot"], ours["stream_id"]) == (PILOT_AUTO, NO_STREAM_ID_FILTER)
        for k in ("pilot", "stream_id"):
            del theirs[k], ours[k]
    elif "DVBS2" in text and "STREAM_ID" not in text:
        assert ours["stream_id"] == NO_STREAM_ID_FILTER
        del theirs["stream_id"], ours["stream_id"]
    assert ours == theirs


def test_a_scan_tables_file_as_it_ships(loop, tmp_path):
    """The first channel of a file Debian's dtv-scan-tables ship (every section [CHANNEL])."""
    src = Path("/usr/share/dvb/dvb-s/Astra-19.2E")
    if not src.exists():
        pytest.skip("no dtv-scan-tables")
    d = Path(tempfile.mkdtemp(prefix="s", dir="/tmp"))
    try:
        path = d / "astra"
        shutil.copy(src, path)
        # dvbv5-zap finds no channel by the name every section has: it gets the first section
        # under a name of its own; velk reads the file as it ships, by position.
        text = src.read_text()
        first = text[text.index("[CHANNEL]"):]
        first = first[:first.find("[", 1)] if "[" in first[1:] else first
        (d / "first").write_text(first.replace("[CHANNEL]", "[first]", 1))
        theirs = zap(loop, d / "first", "UNIVERSAL", "first")
        ours = velk_tunes(loop, path, "UNIVERSAL", "1", tmp_path)
        for k in ("pilot", "stream_id"):  # the file is silent on them, as above
            del theirs[k], ours[k]
        assert ours == theirs
    finally:
        shutil.rmtree(d)
