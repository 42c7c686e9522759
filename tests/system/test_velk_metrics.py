# SPDX-License-Identifier: ISC
"""velk's metrics file as an operator's monitoring sees it: served by the real node_exporter's
textfile collector on the bench's loopback, scraped over HTTP, checked with promtool; the lock's
changes in the log; the example alert rules."""

import os
import re
import shutil
import subprocess
import time
import urllib.request
from pathlib import Path

import pytest

from rig import (REPO, dgram, frontend, host_sysctls, ip, join, khz, leave, play, start,
                 unavailable, velk_bin, velk_log, velkctl, wait_for)
from rig import mpegts as ts
from rig.cards import another_card

NODE_EXPORTER = Path("/usr/bin/prometheus-node-exporter")
PROMTOOL = Path("/usr/bin/promtool")
RULES = REPO / "etc/prometheus/velk.rules.yml"
PROM = "/run/velk/velk.prom"
PORT = 9100
LOG_WARNING, LOG_NOTICE = 4, 5
PID, MAC = 0x123, "02:11:22:33:44:55"


def tool(path):
    if not path.exists():
        unavailable(f"{path} is not installed (make deps)")
    return path


def node_exporter(bench):
    bench.run([tool(NODE_EXPORTER), "--collector.disable-defaults", "--collector.textfile",
               "--collector.textfile.directory=/run/velk",
               f"--web.listen-address=127.0.0.1:{PORT}"], name="node-exporter")
    wait_for(lambda: scrape_text() is not None, timeout=10, what="node_exporter on loopback")


def scrape_text():
    # No proxy from the environment: the bench's loopback is its own.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{PORT}/metrics", timeout=2) as r:
            return r.read().decode()
    except OSError:
        return None


def samples(text, device="dvb0"):
    """velk's samples as {"name{labels}": value}; each names its DVB interface
    in the label device, as node_exporter does, which the key leaves out."""
    out = {}
    for line in text.splitlines():
        if line.startswith("velk_"):
            key, value = line.rsplit(" ", 1)
            name, _, labels = key.partition("{")
            pairs = re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', labels)
            assert ("device", device) in pairs, line
            rest = ",".join(f'{k}="{v}"' for k, v in pairs if k != "device")
            out[name + "{" + rest + "}" if rest else name] = float(value)
    return out


def velk_version():
    out = subprocess.run([velk_bin(), "--version"], capture_output=True, text=True, check=True,
                         timeout=10).stdout
    return out.removeprefix("velk ").strip()


def sysfs_rx(name):
    return int(Path(f"/sys/class/net/dvb0/statistics/rx_{name}").read_text())


def stream(n):
    sections = [ts.mpe_section(MAC, ts.ipv4_udp("198.51.100.7", "10.0.0.1", 4000, 5000,
                                                f"datagram {i}".encode())) for i in range(n)]
    return ts.packetize(PID, sections, pack=True)


def test_a_session_scraped_through_node_exporter(bench, card, tmp_path):
    os.mkdir("/run/velk")
    ip("addr", "add", "10.9.9.9/32", "dev", "lo")
    host_sysctls()
    ip("link", "set", "dvb0", "up")
    start(bench, "-q", conf=f"metrics_file {PROM}\nfilter_1 {PID} {MAC}\n")
    node_exporter(bench)
    started = time.time()

    for d in (join("239.1.2.3"), join("239.1.2.3"), join("239.1.2.4"), leave("239.1.2.4")):
        bench.send_udp(d)
    bench.send_udp(join("239.1.2.5"), src="10.9.9.9", dst="10.9.9.9")  # not allowed
    bench.send_udp(join("239.1.2.3")[:7])  # short
    velkctl("tune", "--freq", "11000000", "--symbolrate", "27500000")
    bench.send_udp(dgram(4, fe=frontend(freq=khz(12000000), symbolrate=1000)))  # refused
    play(card, tmp_path / "s.ts", stream(5))

    version = velk_version()
    want = {
        f'velk_build_info{{version="{version}"}}': 1, 'velk_card_up': 1,
        'velk_lock': 1, 'velk_sync': 127,
        'velk_frequency_hertz': 11_000_000_000, 'velk_symbol_rate_baud': 27_500_000,
        'velk_filters{origin="configured"}': 1, 'velk_filters{origin="requested"}': 1,
        'velk_datagrams_total{type="group"}': 3, 'velk_datagrams_total{type="release"}': 1,
        'velk_datagrams_total{type="write"}': 2, 'velk_datagrams_total{type="filter"}': 0,
        'velk_refused_total{reason="disallowed"}': 1, 'velk_refused_total{reason="short"}': 1,
        'velk_refused_total{reason="tuning"}': 1, 'velk_refused_total{reason="table_full"}': 0,
        'velk_device_failures_total{request="SETBFILTER"}': 0,
        'velk_retunes_total{cause="nolock"}': 0, 'velk_retunes_total{cause="nodata"}': 0,
    }
    got = {}

    def settled():
        got.clear()
        got.update(samples(scrape_text() or ""))
        return all(got.get(k) == v for k, v in want.items())
    try:
        wait_for(settled, timeout=10, what="the session's figures in a scrape")
    finally:
        print({k: (got.get(k), v) for k, v in want.items() if got.get(k) != v})
    assert sysfs_rx("packets") == 5
    # The interface's own counters are node_exporter's, not velk's.
    assert not [k for k in got if "receive" in k], got
    assert abs(got["velk_start_time_seconds"] - started) < 30
    for name in ("agc", "vber", "nest", "fsync"):
        assert f"velk_{name}" in got

    text = scrape_text()
    check = subprocess.run([tool(PROMTOOL), "check", "metrics"], input=text,
                           capture_output=True, text=True, timeout=30)
    assert (check.returncode, check.stdout, check.stderr) == (0, "", "")
    # What the example rules take from the collector about the file itself.
    assert re.search(rf'^node_textfile_mtime_seconds\{{file="{PROM}"\}} ', text, re.M)
    assert re.search(r"^node_textfile_scrape_error 0$", text, re.M)
    # Every velk family carries its HELP and TYPE.
    families = {k.split("{")[0] for k in got}
    for f in families:
        assert re.search(rf"^# HELP {f} \S", text, re.M) and re.search(rf"^# TYPE {f} ", text,
                                                                        re.M), f


def test_two_velk_share_one_collector_folder(bench, card):
    """One velk a card, their files side by side: the device label keeps their series apart."""
    os.mkdir("/run/velk")
    with another_card(bench, 1, tap="dvb1"):
        b = "device /dev/video1\ndvb_interface dvb1\nport 1061\n"
        for name, extra in (("a", ""), ("b", b)):
            conf = bench.write_etc(f"velk-{name}.conf",
                                   f"metrics_file /run/velk/{name}.prom\n{extra}")
            bench.start_velk("-c", conf)
        wait_for(lambda: all(Path(f"/run/velk/{n}.prom").exists() for n in "ab"))
        node_exporter(bench)
        text = scrape_text()
        assert re.search(r"^node_textfile_scrape_error 0$", text, re.M), text
        # Series that clash are dropped by the exporter and counted as a gathering error.
        assert re.search(r'^promhttp_metric_handler_errors_total\{cause="gathering"\} 0$', text,
                         re.M), text
        for device in ("dvb0", "dvb1"):
            assert re.search(rf'^velk_start_time_seconds\{{device="{device}"\}} \d', text,
                             re.M), text
        assert len(re.findall(r"^velk_lock\{", text, re.M)) == 2


def test_the_lock_as_it_changes(bench, card):
    os.mkdir("/run/velk")
    start(bench, "-q", conf=f"metrics_file {PROM}\n")
    prom = Path(PROM)

    def value(name):
        text = prom.read_text() if prom.exists() else ""
        m = re.search(rf'^{name}\{{device="dvb0"\}} (\d+)$', text, re.M)
        return m and int(m[1])
    wait_for(lambda: value("velk_lock") == 1)
    mark = bench.syslog.mark()
    card.control("lock lose")
    m = bench.syslog.wait_for("lock lost", since=mark, timeout=3)
    assert (m.level, m.text) == (LOG_WARNING, "lock lost")
    wait_for(lambda: value("velk_lock") == 0 and value("velk_sync") == 3)
    time.sleep(1.5)
    card.control("lock regain")
    m = bench.syslog.wait_for("lock regained", since=mark, timeout=3)
    assert m.level == LOG_NOTICE and re.fullmatch(r"lock regained after [1-4] s", m.text)
    wait_for(lambda: value("velk_lock") == 1)

    assert value("velk_card_up") == 1
    # A card that cannot be read: the lock is unknown, and so absent.
    card.control("fail VGFRONTEND EIO")
    wait_for(lambda: prom.exists() and "velk_lock" not in prom.read_text()
             and "velk_sync" not in prom.read_text())
    assert value("velk_card_up") == 0
    assert value("velk_start_time_seconds")
    lines = [t for _, t in velk_log(bench, mark) if t.startswith("lock ")]
    assert lines == ["lock lost", lines[1]]  # no line for the lock unknown

    # Stopped, velk takes its figures away with it.
    (pid,) = bench.processes("velk")
    os.kill(pid, 15)
    assert bench.wait_pid(pid) == 0
    assert not prom.exists() and not list(Path("/run/velk").iterdir())


def test_defaults_write_no_metrics_and_log_no_lock_changes(bench, card):
    os.mkdir("/run/velk")
    start(bench, "-q")
    mark = bench.syslog.mark()
    card.control("lock lose")
    time.sleep(2.5)
    assert not list(Path("/run/velk").iterdir())
    assert not [t for _, t in velk_log(bench, mark) if t.startswith("lock ")]


def test_an_unwritable_metrics_file_is_said_once_and_shown_until_written(bench, card):
    status = Path("/run/status")
    unwritten = f"metrics unwritten file={PROM} error=No such file or directory\n"
    # /run/velk is not there
    start(bench, "-q", conf=f"metrics_file {PROM}\nstatus_file {status}\n")
    bench.syslog.wait_for("metrics file", timeout=3)
    wait_for(lambda: unwritten in status.read_text(), timeout=3, what="the status line")
    time.sleep(2.5)
    (m,) = bench.syslog.find("metrics file")
    assert m.text == f"metrics file {PROM}: No such file or directory"
    assert unwritten in status.read_text()
    os.mkdir("/run/velk")
    wait_for(lambda: Path(PROM).exists(), timeout=3)
    wait_for(lambda: "metrics unwritten" not in status.read_text(), timeout=3,
             what="the status line gone")


# --- the example alert rules -----------------------------------------------------------------

RULE_TESTS = """\
rule_files: [{rules}]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      # A card that loses lock at 10m and keeps it lost.
      - series: 'velk_lock{{instance="a",job="node",device="dvb0"}}'
        values: '1x9 0x20'
      - series: 'velk_filters{{instance="a",job="node",device="dvb0",origin="configured"}}'
        values: '1x30'
      - series: 'velk_start_time_seconds{{instance="a",job="node",device="dvb0"}}'
        values: '0x30'
      - series: 'node_textfile_mtime_seconds{{instance="a",job="node",file="/run/velk/velk.prom"}}'
        values: '0+60x30'
      # Locked with a filter, and node_exporter's count of dvb0's packets stops
      # growing at 10m; eth0's goes on, and is no DVB interface.
      - series: 'velk_lock{{instance="b",job="node",device="dvb0"}}'
        values: '1x30'
      - series: 'velk_filters{{instance="b",job="node",device="dvb0",origin="configured"}}'
        values: '1x30'
      - series: 'node_network_receive_packets_total{{instance="b",job="node",device="dvb0"}}'
        values: '0+100x9 900x20'
      - series: 'node_network_receive_packets_total{{instance="b",job="node",device="eth0"}}'
        values: '0+100x30'
      - series: 'velk_start_time_seconds{{instance="b",job="node",device="dvb0"}}'
        values: '0x30'
      # velk stops writing at 10m: the file ages.
      - series: 'node_textfile_mtime_seconds{{instance="b",job="node",file="/run/velk/velk.prom"}}'
        values: '0+60x9 540x20'
      # The card of d stops answering at 10m, and its failed status reads
      # keep rising from then on; one SETBFILTER failed once at 3m.
      - series: 'velk_card_up{{instance="d",job="node",device="dvb1"}}'
        values: '1x9 0x20'
      - series: 'velk_device_failures_total{{instance="d",job="node",device="dvb1",request="VGFRONTEND"}}'
        values: '0x9 0+60x20'
      - series: 'velk_device_failures_total{{instance="d",job="node",device="dvb1",request="SETBFILTER"}}'
        values: '0x2 1x27'
      # node_exporter answers; velk's file comes only on a, b and d.
      - series: 'up{{instance="a",job="node"}}'
        values: '1x30'
      - series: 'up{{instance="b",job="node"}}'
        values: '1x30'
      - series: 'up{{instance="c",job="node"}}'
        values: '_x9 1x20'
      - series: 'up{{instance="d",job="node"}}'
        values: '1x30'
      - series: 'velk_start_time_seconds{{instance="d",job="node",device="dvb1"}}'
        values: '0x30'
      - series: 'node_textfile_mtime_seconds{{instance="d",job="node",file="/run/velk/velk.prom"}}'
        values: '0+60x30'
    alert_rule_test:
      - {{eval_time: 12m, alertname: VelkLockLost, exp_alerts: []}}
      - eval_time: 16m
        alertname: VelkLockLost
        exp_alerts:
          - exp_labels: {{severity: critical, instance: a, job: node, device: dvb0}}
            exp_annotations:
              summary: "velk on a: no lock for 5 minutes"
              description: "retune_after has velk retune by itself after a time without lock."
      - {{eval_time: 9m, alertname: VelkLockedWithoutData, exp_alerts: []}}
      - eval_time: 20m
        alertname: VelkLockedWithoutData
        exp_alerts:
          - exp_labels: {{severity: warning, instance: b, job: node, device: dvb0}}
            exp_annotations: {{summary: "velk on b: locked, but no data for 10 minutes"}}
      - {{eval_time: 11m, alertname: VelkCardNotAnswering, exp_alerts: []}}
      - eval_time: 13m
        alertname: VelkCardNotAnswering
        exp_alerts:
          - exp_labels: {{severity: critical, instance: d, job: node, device: dvb1}}
            exp_annotations: {{summary: "velk on d: the card of dvb1 does not answer"}}
      # One failure is no alert; failures that go on for 15 minutes are.
      - {{eval_time: 20m, alertname: VelkDeviceFailuresRising, exp_alerts: []}}
      - eval_time: 27m
        alertname: VelkDeviceFailuresRising
        exp_alerts:
          - exp_labels: {{severity: warning, instance: d, job: node, device: dvb1,
                         request: VGFRONTEND}}
            exp_annotations: {{summary: "velk on d: VGFRONTEND to the card keeps failing"}}
      - {{eval_time: 9m, alertname: VelkDown, exp_alerts: []}}
      - eval_time: 20m
        alertname: VelkDown
        exp_alerts:
          - exp_labels: {{severity: critical, instance: b, job: node, file: /run/velk/velk.prom}}
            exp_annotations: {{summary: "velk on b is down"}}
          - exp_labels: {{severity: critical, instance: c, job: node}}
            exp_annotations: {{summary: "velk on c is down"}}
"""


def test_the_example_alert_rules(tmp_path):
    promtool = tool(PROMTOOL)
    r = subprocess.run([promtool, "check", "rules", RULES], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SUCCESS: 5 rules found" in r.stdout
    shutil.copy(RULES, tmp_path / "velk.rules.yml")
    (tmp_path / "test.yml").write_text(RULE_TESTS.format(rules="velk.rules.yml"))
    r = subprocess.run([promtool, "test", "rules", "test.yml"], capture_output=True, text=True,
                       cwd=tmp_path, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
