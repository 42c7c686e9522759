# SPDX-License-Identifier: ISC
"""velk's package under a real systemd: a container boots systemd as its init
(container.py), with the package's files laid over its /usr, the stand-in card's files at
/dev/video and /dev/watchdog, and eth0 and dvb0 in its own network.

The packages are the ones the build of VELK_BIN installs (cmake --install, component by
component), or, with VELK_DEB set, that velk_*.deb and the velk-dummy-dvb0_*.deb and
velk-simcard_*.deb beside it.
"""

import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from rig import mpe_bin, parse_state, unavailable, velk_bin, wait_for
from container import Container, skip_unless_possible

CAP_NET_ADMIN = 12
# The configured filters: the host's own (eth0 is 10.9.0.2) and one more.
FILTERS = "filter_0 4000\nfilter_1 4001 01:00:5e:01:02:03\n"
# velk.service is enabled by the package; the tests start it themselves.
PRESET = {"systemd/system-preset/00-velk-test.preset": "disable velk.service\n"}
PACKAGES = {"velk": "velk", "velk-dummy-dvb0": "dummy-dvb0", "velk-simcard": "simcard"}


def merge_usr(tree):
    """Debian's /lib is /usr/lib: the container gets the package's /usr only."""
    lib = tree / "lib"
    if lib.exists():
        shutil.copytree(lib, tree / "usr/lib", symlinks=True, dirs_exist_ok=True)
        shutil.rmtree(lib)
    return tree


@pytest.fixture(scope="session")
def packages(tmp_path_factory):
    """{package: folder holding its files}, for each of PACKAGES; with VELK_DEB, and the
    maintainer scripts in DEBIAN/ beside them."""
    skip_unless_possible()
    top = tmp_path_factory.mktemp("packages")
    trees = {}
    if os.environ.get("VELK_DEB"):
        deb = Path(os.environ["VELK_DEB"])
        for name in PACKAGES:
            path = next(deb.parent.glob(f"{name}_*.deb"))
            subprocess.run(["dpkg-deb", "-R", path, top / name], check=True)
            trees[name] = merge_usr(top / name)
        return trees
    build = velk_bin().resolve().parents[1]
    for name, component in PACKAGES.items():
        subprocess.run(["cmake", "--install", build, "--component", component],
                       env={**os.environ, "DESTDIR": str(top / name)}, check=True,
                       capture_output=True)
        trees[name] = merge_usr(top / name)
    return trees


def config(packages, extra=FILTERS):
    return (packages["velk"] / "etc/velk.conf").read_text() + extra


@pytest.fixture
def boot(tmp_path, packages):
    """boot(install=package names, extra=more trees, **Container options): a booted
    container, stopped at teardown."""
    booted = []

    def make(*, install=("velk",), extra=(), etc=None, **options):
        etc = {**PRESET, "velk.conf": config(packages), **(etc or {})}
        c = Container(tmp_path / f"c{len(booted)}", [*(packages[n] for n in install), *extra],
                      etc=etc, **options)
        booted.append(c)
        c.start()
        return c
    yield make
    for c in booted:
        c.close()


@pytest.fixture
def machine(boot):
    return boot()


def main_pid(c):
    return int(c.show("velk.service", "MainPID")["MainPID"])


def proc_status(c, pid):
    text = c.read(f"/proc/{pid}/status")
    return dict(line.split(":\t", 1) for line in text.splitlines() if ":\t" in line)


def velk_processes(c):
    """Pids of the processes in velk.service's cgroup."""
    cgroup = c.show("velk.service", "ControlGroup")["ControlGroup"]
    out = c.run(["sh", "-c", 'cat /sys/fs/cgroup/unified"$1"/cgroup.procs 2>/dev/null || '
                 'cat /sys/fs/cgroup"$1"/cgroup.procs', "sh", cgroup]).stdout
    return [int(p) for p in out.split()]


def start(c):
    r = c.systemctl("start", "velk", timeout=90)
    assert r.returncode == 0, r.stderr + c.journal()
    return main_pid(c)


def test_start_returns_once_velk_is_ready_with_velk_as_its_main_process(machine):
    assert machine.card_state().filters == []
    pid = start(machine)
    # READY=1 came after the configured filters: they are on the card when start returns.
    state = machine.card_state()
    assert sorted(f.pid for f in state.filters) == [4000, 4001]
    props = machine.show("velk.service", "ActiveState", "SubState", "Type", "StatusText")
    assert (props["ActiveState"], props["SubState"], props["Type"]) == ("active", "running",
                                                                      "notify")
    # The lock, as the loop reads it every second.
    status = wait_for(lambda: machine.show("velk.service", "StatusText")["StatusText"],
                      timeout=10, what="STATUS=")
    assert re.fullmatch(r"(locked|no lock), sync \d+", status), status
    assert velk_processes(machine) == [pid]
    # The package alone makes no dummy interface.
    assert "velk-dummy" not in machine.show("velk.service", "Wants")["Wants"]
    assert machine.read(f"/proc/{pid}/comm").strip() == "velk"
    assert machine.read(f"/proc/{pid}/cmdline").split("\0")[1:] == ["--no-detach", ""]


def test_velk_runs_as_user_velk_with_cap_net_admin_alone(machine):
    pid = start(machine)
    velk = machine.run(["getent", "passwd", "velk"]).stdout.split(":")
    uid, gid = velk[2], velk[3]
    st = proc_status(machine, pid)
    assert st["Uid"].split() == [uid] * 4 and st["Gid"].split() == [gid] * 4
    assert uid != "0"
    for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
        assert int(st[field], 16) == 1 << CAP_NET_ADMIN, (field, st[field])
    # The one capability does its work: dvb0 has filter_0's address (00:02 + eth0's IPv4).
    link = machine.run(["ip", "-o", "link", "show", "dvb0"]).stdout
    assert "link/ether 00:02:0a:09:00:02" in link and ",UP" in link
    # The status file, where the example configuration puts it, is velk's.
    st = machine.run(["stat", "-c", "%U %G %a", "/run/velk", "/run/velk/status"]).stdout
    assert st.split("\n")[:2] == ["velk velk 755", "velk velk 644"]
    assert "pid=4000" in machine.read("/run/velk/status")


def test_requests_and_velkctl_status_work_under_the_sandbox(machine):
    start(machine)
    r = machine.run(["velkctl", "join", "239.1.2.3"])
    assert r.stdout.strip() == "sent"
    # 239.1.2.3: PID its low 13 bits, 01:00:5e and the low 23 bits.
    state = wait_for(lambda: (s := machine.card_state()) and len(s.filters) == 3 and s,
                     timeout=10, what="the requested filter")
    added = [f for f in state.filters if f.pid not in (4000, 4001)]
    assert [(f.pid, f.mac) for f in added] == [(0x0203, "01:00:5e:01:02:03")]
    # velkctl reads the status file where velk, as velk, writes it.
    requested = re.compile(r"^slot \d+ requested .* pid=515 running=1 ", re.M)
    status = wait_for(lambda: requested.search(t := machine.run(["velkctl", "status"]).stdout)
                      and t, timeout=10, what="the request in the status file")
    assert re.search(r"^slot 0 configured .* pid=4000 running=1 ", status, re.M), status


def test_without_the_device_start_fails_says_why_and_restarts_stop_at_the_limit(boot):
    machine = boot(video=False)
    # Quick retries; the unit's own start limit.
    machine.dropin("[Service]\nRestartSec=200ms\n")
    limits = machine.show("velk.service", "StartLimitBurst", "StartLimitIntervalUSec")
    burst = int(limits["StartLimitBurst"])
    assert burst > 1

    r = machine.systemctl("start", "velk", timeout=90)
    assert r.returncode != 0
    assert "open: No such file or directory" in machine.journal(ident="velk")
    # The unit's own status says why, the device named, without the journal.
    props = machine.show("velk.service", "StatusText", "StatusErrno")
    assert props == {"StatusText": "open /dev/video: No such file or directory",
                     "StatusErrno": "2"}, props
    status = machine.systemctl("status", "--no-pager", "--lines=0", "velk").stdout
    assert "open /dev/video: No such file or directory" in status, status

    def given_up():
        return ("Start request repeated too quickly" in machine.journal() and
                machine.show("velk.service", "ActiveState")["ActiveState"] == "failed")
    wait_for(given_up, timeout=30, interval=0.2, what="the start limit")
    # burst starts in all, the first and its restarts; then, five retry periods later,
    # still no more.
    time.sleep(1)
    assert machine.journal(ident="velk").count("open: No such file or directory") == burst
    props = machine.show("velk.service", "ActiveState", "NRestarts")
    assert props == {"ActiveState": "failed", "NRestarts": str(burst)}


def test_stop_stops_every_filter_and_disarms_the_watchdog(machine):
    machine.dropin("[Service]\nExecStart=\nExecStart=/usr/sbin/velk --no-detach -w\n")
    start(machine)
    state = wait_for(lambda: (s := machine.card_state()).watchdog.feeds > 0 and s,
                     timeout=10, what="a watchdog feed")
    assert len(state.filters) == 2
    assert state.watchdog.closes == 0

    r = machine.systemctl("stop", "velk")
    assert r.returncode == 0, r.stderr
    state = machine.card_state()
    assert state.filters == []
    assert state.watchdog.closes == 1 and state.watchdog.magic
    props = machine.show("velk.service", "ActiveState", "Result", "ExecMainStatus")
    assert props == {"ActiveState": "inactive", "Result": "success", "ExecMainStatus": "0"}


def test_a_velk_that_stops_answering_is_killed_and_restarted(machine):
    # No core file of the killed velk, whatever the machine's core_pattern.
    machine.dropin("[Service]\nWatchdogSec=2\nRestartSec=200ms\nLimitCORE=0\n")
    pid = start(machine)
    # While it answers it is fed: after more than twice the period it is the same velk.
    time.sleep(5)
    assert main_pid(machine) == pid
    assert machine.show("velk.service", "NRestarts")["NRestarts"] == "0"

    machine.run(["kill", "-STOP", str(pid)])
    new = wait_for(lambda: (p := main_pid(machine)) not in (0, pid) and
                   machine.show("velk.service", "ActiveState")["ActiveState"] == "active"
                   and p, timeout=20, interval=0.2, what="a new velk")
    assert new != pid
    assert "Watchdog timeout" in machine.journal()
    assert machine.show("velk.service", "NRestarts")["NRestarts"] == "1"
    r = machine.run(["test", "-e", f"/proc/{pid}"], check=False)
    assert r.returncode != 0, "the stopped velk is still there"
    # The new velk has the card's filters again.
    assert sorted(f.pid for f in machine.card_state().filters) == [4000, 4001]


def test_reload_fails_when_velk_refuses_it_and_status_says_when_velk_is_stopped(machine):
    pid = start(machine)
    conf = machine.read("/etc/velk.conf")
    r = machine.systemctl("reload", "velk")
    assert r.returncode == 0, r.stderr + machine.journal()
    assert "sighaup arrived" in machine.journal()
    assert re.search(r"^reload n=1 at=\S+ ok$", machine.read("/run/velk/status"), re.M)
    # A line start-up would stop on: the reload changes nothing, and says so.
    machine.run(["umount", "/etc/velk.conf"])
    machine.write("/etc/velk.conf", conf + "listen nowhere\n")
    r = machine.systemctl("reload", "velk")
    assert r.returncode != 0
    why = "reload /etc/velk.conf: Invalid argument: nothing changed"
    assert f"velkctl: reload refused: {why}" in machine.journal(), machine.journal()
    assert re.search(rf"^reload n=2 at=\S+ refused {why}$", machine.read("/run/velk/status"),
                     re.M)
    props = machine.show("velk.service", "ActiveState", "MainPID")
    assert props == {"ActiveState": "active", "MainPID": str(pid)}
    assert sorted(f.pid for f in machine.card_state().filters) == [4000, 4001]

    # Stopped, the service takes /run/velk with it: velkctl says velk is not running.
    assert machine.systemctl("stop", "velk").returncode == 0
    r = machine.run(["velkctl", "status"], check=False)
    assert (r.returncode, r.stderr) == (3, "velkctl: velk is not running "
                                            "(no /run/velk/status)\n")


def test_the_dummy_package_adds_its_oneshot_which_leaves_an_existing_dvb0_alone(boot):
    machine = boot(install=("velk", "velk-dummy-dvb0"))
    start(machine)
    assert "velk-dummy@dvb0.service" in machine.show("velk.service", "Wants")["Wants"].split()
    # dvb0 is the card's own (a tap): the oneshot ran its condition and skipped itself.
    props = machine.show("velk-dummy@dvb0.service", "Result", "ActiveState")
    assert props == {"Result": "exec-condition", "ActiveState": "inactive"}
    link = machine.run(["ip", "-d", "-o", "link", "show", "dvb0"]).stdout
    assert " tun " in link and "dummy" not in link
    # Another instance makes the interface it is named for.
    exec_start = machine.show("velk-dummy@dvb7.service", "ExecStart")["ExecStart"]
    assert "argv[]=ip link add dvb7 type dummy ;" in exec_start, exec_start


def test_an_instance_runs_from_its_own_file_and_without_one_does_not_start(boot):
    conf = ("device /dev/video\nwatchdog_device /dev/watchdog\ndvb_interface dvb0\nport 1061\n"
            "status_file /run/velk-dvb0/status\n" + FILTERS)
    machine = boot(install=("velk", "velk-dummy-dvb0"), etc={"velk/dvb0.conf": conf})
    r = machine.systemctl("start", "velk@dvb0", timeout=90)
    assert r.returncode == 0, r.stderr + machine.journal("velk@dvb0.service")
    props = machine.show("velk@dvb0.service", "ActiveState", "SubState", "MainPID", "Wants")
    assert (props["ActiveState"], props["SubState"]) == ("active", "running")
    pid = int(props["MainPID"])
    assert machine.read(f"/proc/{pid}/cmdline").split("\0")[1:] == [
        "--no-detach", "-c", "/etc/velk/dvb0.conf", ""]
    assert sorted(f.pid for f in machine.card_state().filters) == [4000, 4001]
    # A DVB adapter's nodes are the group video's, as Debian's udev makes them.
    video = machine.run(["getent", "group", "video"]).stdout.split(":")[2]
    assert video in proc_status(machine, pid)["Groups"].split()
    # The file's port (1061), and the status file in the instance's own folder.
    udp = [line.split()[1] for line in machine.read("/proc/net/udp").splitlines()[1:]]
    assert "00000000:0425" in udp and "00000000:0424" not in udp
    st = machine.run(["stat", "-c", "%U %a", "/run/velk-dvb0", "/run/velk-dvb0/status"]).stdout
    assert st.split("\n")[:2] == ["velk 755", "velk 644"]
    status = machine.run(["velkctl", "status", "--file", "/run/velk-dvb0/status"]).stdout
    assert re.search(r"^slot 0 configured .* pid=4000 running=1 ", status, re.M), status
    assert machine.show("velk.service", "ActiveState")["ActiveState"] == "inactive"
    # The dummy package's oneshot for the instance's name, which finds dvb0 there.
    assert "velk-dummy@dvb0.service" in props["Wants"].split()
    assert machine.show("velk-dummy@dvb0.service", "Result")["Result"] == "exec-condition"

    # Without its file velk would fall back on another velk's card: not started.
    r = machine.systemctl("start", "velk@nosuch", timeout=30)
    assert r.returncode != 0
    assert machine.show("velk@nosuch.service", "AssertResult")["AssertResult"] == "no"
    assert machine.journal(ident="velk").count("starting") == 1


def maintainer_script(c, tree, script, *args):
    """A package's maintainer script run in the container: the .deb's own (VELK_DEB), else
    the lines debhelper's dh_installsystemd writes there for a unit it enables and starts,
    which test_packaging.py finds in the built package."""
    unit = "velk-simcard.service"
    # A build host's policy-rc.d may forbid starting services, and the container's /usr is
    # this machine's: there, one that allows them, as a host without a policy-rc.d does.
    policy = "/usr/sbin/policy-rc.d"
    if Path(policy).exists() and c.run(["mountpoint", "-q", policy], check=False).returncode:
        c.write("/run/policy-rc.d", "#!/bin/sh\nexit 0\n")
        c.run(["chmod", "0755", "/run/policy-rc.d"])
        c.run(["mount", "--bind", "/run/policy-rc.d", policy])
    # As dpkg calls it: deb-systemd-helper refuses to run otherwise.
    env = ["env", f"DPKG_MAINTSCRIPT_PACKAGE={tree.name}", f"DPKG_MAINTSCRIPT_NAME={script}"]
    own = tree / "DEBIAN" / script
    if own.exists():
        c.write(f"/run/{script}", own.read_text())
        c.run([*env, "sh", "-e", f"/run/{script}", *args])
        return
    lines = {"postinst": [["deb-systemd-helper", "unmask", unit],
                          ["deb-systemd-helper", "enable", unit],
                          ["systemctl", "daemon-reload"],
                          ["deb-systemd-invoke", "start", unit]],
             "prerm": [["deb-systemd-invoke", "stop", unit]]}[script]
    for argv in lines:
        c.run([*env, *argv])


def test_the_stand_in_package_starts_velk_on_its_device_and_stops_when_removed(boot, packages,
                                                                              tmp_path):
    # The encoder, from the build, to feed the stand-in a stream.
    mpe = tmp_path / "mpe"
    (mpe / "usr/bin").mkdir(parents=True)
    shutil.copy2(mpe_bin(), mpe / "usr/bin/velk-mpe")
    # The files are there from boot, as dpkg unpacks them; the first boot's presets leave
    # the stand-in alone. Then Debian's own presets, which deb-systemd-helper follows.
    preset, = PRESET
    machine = boot(install=("velk", "velk-simcard"), extra=[mpe], card=False,
                   etc={preset: PRESET[preset] + "disable velk-simcard.service\n"})
    machine.run(["umount", f"/etc/{preset}"])
    machine.run(["rm", f"/etc/{preset}"])
    assert machine.run(["test", "-e", "/dev/video"], check=False).returncode != 0
    assert machine.run(["ip", "link", "show", "dvb0"], check=False).returncode != 0
    # The postinst enables and starts the stand-in, which starts velk on the shipped
    # configuration and the unchanged unit.
    maintainer_script(machine, packages["velk-simcard"], "postinst", "configure")
    props = machine.show("velk-simcard.service", "ActiveState", "SubState", "UnitFileState")
    assert props == {"ActiveState": "active", "SubState": "running",
                     "UnitFileState": "enabled"}, props
    wait_for(lambda: machine.show("velk.service", "ActiveState")["ActiveState"] == "active",
             timeout=30, what="velk.service started by the stand-in")
    # /dev/video is the stand-in's file, bound there.
    fs = machine.run(["findmnt", "-n", "-o", "FSTYPE", "/dev/video"]).stdout
    assert fs == "fuse.velk-simcard\n", fs
    link = machine.run(["ip", "-d", "-o", "link", "show", "dvb0"]).stdout
    assert " tun " in link and ",UP" in link, link
    status = wait_for(lambda: "locked" in (t := machine.show("velk.service", "StatusText")
                                           ["StatusText"]) and t,
                      timeout=10, what="the lock in velk's status")
    assert status.startswith("locked, sync "), status
    # velkctl reads velk's status file; the stand-in holds the filters velk set.
    assert re.search(r"^lock yes ", machine.run(["velkctl", "status"]).stdout, re.M)
    state = parse_state(machine.read("/run/velk-simcard/state"))
    assert sorted(f.pid for f in state.filters) == [4000, 4001]
    pid = main_pid(machine)

    # Fed as the README says: a group's filter, velk-mpe's stream to the stand-in's UDP port,
    # a datagram to velk-mpe; its frame arrives on dvb0.
    machine.run(["velkctl", "join", "239.1.2.3"])
    wait_for(lambda: 0x0203 in [f.pid for f in parse_state(
        machine.read("/run/velk-simcard/state")).filters], timeout=10, what="the group's filter")
    machine.run(["sh", "-c", "velk-mpe --udp 6000 --dest 239.1.2.3:7000 --count 1 "
                 "-o udp:127.0.0.1:5004 >/dev/null 2>&1 &"])

    def arrived():  # sent again until velk-mpe has its socket
        machine.run(["bash", "-c", "echo hello > /dev/udp/127.0.0.1/6000"])
        return int(machine.read("/sys/class/net/dvb0/statistics/rx_packets"))
    wait_for(arrived, timeout=10, interval=0.1, what="the datagram on dvb0")
    assert parse_state(machine.read("/run/velk-simcard/state")).demux["frames"] == 1

    # Removed: the prerm stops the stand-in, which takes its device and dvb0 along.
    maintainer_script(machine, packages["velk-simcard"], "prerm", "remove")
    props = machine.show("velk-simcard.service", "ActiveState", "Result")
    assert props == {"ActiveState": "inactive", "Result": "success"}, props
    assert machine.run(["test", "-e", "/dev/video"], check=False).returncode != 0
    assert machine.run(["ip", "link", "show", "dvb0"], check=False).returncode != 0
    assert "velk-simcard" not in machine.run(["cat", "/proc/self/mountinfo"]).stdout
    # velk rides out the card's absence, as with a real card's, and says so.
    wait_for(lambda: machine.show("velk.service", "StatusText")["StatusText"] ==
             "card gone: /dev/video", timeout=10, what="velk finding the card gone")
    assert main_pid(machine) == pid

    # Installed again: the same velk finds the card back.
    maintainer_script(machine, packages["velk-simcard"], "postinst", "configure")
    wait_for(lambda: machine.show("velk.service", "StatusText")["StatusText"].startswith(
        "locked, "), timeout=20, what="velk on the stand-in again")
    assert main_pid(machine) == pid


NODE_EXPORTER = Path("/usr/bin/prometheus-node-exporter")
NODE_EXPORTER_DEFAULTS = Path("/etc/default/prometheus-node-exporter")
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
SCRAPE = """
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    print(opener.open("http://127.0.0.1:9100/metrics", timeout=5).read().decode())
except OSError as e:
    sys.exit(str(e))
"""


def scrape(c):
    r = c.run(["python3", "-c", SCRAPE], check=False, timeout=30)
    return r.stdout if r.returncode == 0 else ""


def package_var(c, tree):
    """What the package puts below /var, laid out as dpkg would: its folders and links."""
    for path in sorted((tree / "var").rglob("*")):
        where = "/" + str(path.relative_to(tree))
        if path.is_symlink():
            c.run(["ln", "-sfn", os.readlink(path), where])
        elif path.is_dir():
            c.run(["mkdir", "-p", where])


def test_debians_node_exporter_serves_the_metrics_with_its_packaged_defaults(boot, packages):
    """Debian's prometheus-node-exporter as its package installs it: its unit, its
    /etc/default file (no arguments), its user owning /var/lib/prometheus and its textfile
    folder root's, mode 0755. velk's package puts a link there to velk's own metrics file,
    which the example configuration names: the exporter serves velk's series over HTTP,
    and velk has no access to the exporter's folder."""
    unit = Path("/lib/systemd/system/prometheus-node-exporter.service")
    if not all(p.exists() for p in (NODE_EXPORTER, NODE_EXPORTER_DEFAULTS, unit)):
        unavailable("Debian's prometheus-node-exporter is not installed (make deps)")
    link = f"{TEXTFILE_DIR}/velk.prom"
    metrics = os.readlink(packages["velk"] / link.lstrip("/"))
    assert f"\nmetrics_file {metrics}\n" in config(packages)
    machine = boot(etc={"default/prometheus-node-exporter": NODE_EXPORTER_DEFAULTS.read_text()})
    # What that package's installation leaves (the container's /var is fresh), then what
    # velk's adds; its postinst's tmpfiles step works there (no unsafe path).
    machine.run(["systemd-sysusers", "--inline",
                 'u prometheus - "Prometheus daemon" /var/lib/prometheus'])
    machine.run(["install", "-d", "-m", "0755", "-o", "prometheus", "-g", "prometheus",
                 "/var/lib/prometheus"])
    machine.run(["install", "-d", "-m", "0755", "-o", "root", "-g", "root", TEXTFILE_DIR])
    package_var(machine, packages["velk"])
    machine.run(["systemd-tmpfiles", "--create", "velk.conf"])
    r = machine.systemctl("start", "prometheus-node-exporter")
    assert r.returncode == 0, r.stderr + machine.journal("prometheus-node-exporter.service")

    lock = re.compile(r'^velk_lock\{device="dvb0"\} [01]$', re.M)
    mtime = re.compile(rf'^node_textfile_mtime_seconds\{{file="{link}"\}} ', re.M)
    # Before velk ever ran: its file is there, empty; no series and no scrape error.
    text = wait_for(lambda: "node_textfile_scrape_error" in (t := scrape(machine)) and t,
                    timeout=20, what="node_exporter's scrape")
    assert re.search(r"^node_textfile_scrape_error 0$", text, re.M) and mtime.search(text)
    assert not lock.search(text)

    start(machine)
    text = wait_for(lambda: lock.search(t := scrape(machine)) and t, timeout=20,
                    what="velk's series in node_exporter's scrape")
    assert re.search(r"^node_textfile_scrape_error 0$", text, re.M), text
    assert mtime.search(text)
    # The exporter's own count of dvb0's packets, which velk's series join by device.
    assert re.search(r'^node_network_receive_packets_total\{device="dvb0"\} ', text, re.M)
    # The folder stays the exporter package's, untouched; the file is velk's.
    st = machine.run(["stat", "-c", "%U %G %a", TEXTFILE_DIR, metrics]).stdout.split("\n")
    assert st[:2] == ["root root 755", "velk velk 644"], st
    assert "metrics unwritten" not in machine.read("/run/velk/status")
    # Nowhere else below /var, the exporter's folder neither: the sandbox keeps it read-only.
    machine.run(["install", "-d", "-m", "0777", "/var/lib/prometheus/other"])
    machine.dropin("[Service]\nExecStartPost=-/bin/touch /var/lib/prometheus/other/x "
                   f"{TEXTFILE_DIR}/x\n")
    assert machine.systemctl("restart", "velk").returncode == 0
    for path in ("/var/lib/prometheus/other/x", f"{TEXTFILE_DIR}/x"):
        assert machine.run(["test", "-e", path], check=False).returncode
    assert "Read-only file system" in machine.journal()

    # Stopped, and killed: the file is left empty, and the exporter serves no velk series
    # and no scrape error.
    for how in (["stop", "velk"], ["kill", "--signal=SIGKILL", "velk"]):
        if how[0] == "kill":
            start(machine)
            wait_for(lambda: lock.search(scrape(machine)), timeout=20, what="velk's series")
        assert machine.systemctl(*how).returncode == 0
        wait_for(lambda: machine.show("velk.service", "ActiveState")["ActiveState"] != "active"
                 and machine.read(metrics) == "", timeout=20, what="the emptied file")
        text = scrape(machine)
        assert "node_textfile_scrape_error 0" in text and not lock.search(text), (how, text)


def test_follow_groups_sees_the_hosts_memberships_under_the_sandbox(boot, packages):
    # The sandbox shows velk a /proc of its processes only (ProcSubset=pid).
    machine = boot(etc={"velk.conf": config(packages) + "follow_groups yes\n"})
    start(machine)
    # A membership of the host's own on dvb0, held by the kernel for the address.
    machine.run(["ip", "addr", "add", "239.1.2.3/32", "dev", "dvb0", "autojoin"])
    state = wait_for(lambda: (s := machine.card_state()) and len(s.filters) == 3 and s,
                     timeout=10, what="the membership's filter")
    assert sorted(f.pid for f in state.filters) == [0x0203, 4000, 4001]
    machine.run(["ip", "addr", "del", "239.1.2.3/32", "dev", "dvb0"])
    wait_for(lambda: len(machine.card_state().filters) == 2, timeout=10,
             what="the filter stopped with the membership")
