# SPDX-License-Identifier: ISC
"""Packaging: what cmake --install lays out, the man pages, the example
configuration, the systemd units, the user, the udev rule and the Debian packages.

Everything is built here from this tree, in temporary folders: two configure
steps (prefixes /usr and /usr/local) building velk, velkctl and
velk-cfgcheck, and one package build (skipped when VELK_DEB names a
velk_*.deb built already). Tools that are missing skip a test, and fail it
under CI=true.
"""

import fnmatch
import gzip
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

from rig import unavailable

ROOT = Path(__file__).resolve().parents[2]
JOBS = str(os.cpu_count() or 2)
PAGES = {"velk.8": "man8", "velk.conf.5": "man5", "velkctl.1": "man1"}
# The documentation installed under share/doc/velk, as it lies in the tree.
# The textfile collector's folder of Debian's node_exporter, where velk.service
# may write its metrics file.
TEXTFILE_DIR = "/var/lib/prometheus/node-exporter"
METRICS = "/run/velk-metrics/velk.prom"
DOCS = ["README.md", *(f"docs/{p.name}" for p in sorted((ROOT / "docs").glob("*.md")))]


def need(*tools):
    for tool in tools:
        if not shutil.which(tool):
            unavailable(f"{tool} is not installed")


def run(argv, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run([str(a) for a in argv], **kw)


def ok(argv, **kw):
    r = run(argv, **kw)
    assert r.returncode == 0, \
        f"{' '.join(map(str, argv))} exited {r.returncode}:\n{r.stdout}\n{r.stderr}"
    return r


def project_version():
    return re.search(r"project\(velk VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())[1]


def pkgconfig(variable, package="systemd"):
    if shutil.which("pkg-config"):
        r = run(["pkg-config", f"--variable={variable}", package])
        if r.returncode == 0 and r.stdout.strip():
            return r.stdout.strip()
    return None


def config_keys():
    """The keys velk's reader knows, from its source: a key added there must be
    documented and shown in the example too."""
    src = (ROOT / "daemon/keys.cpp").read_text()
    table = src.split("const cfgkey cfgkeys[NCFGKEYS] = {")[1].split("\n};")[0]
    keys = set(re.findall(r'^    (?:\w+\(|\{)"(\w+)",', table, re.M)) - {"filter_"}
    assert {"frequency", "allow", "status_file", "port"} <= keys, "keys.cpp's table changed shape"
    return keys, ["filter_0", "filter_1"]


def unit(path):
    """A unit file as (section, key, value) triples, in order; a line ending in a
    backslash goes on in the next."""
    out, section = [], None
    for line in Path(path).read_text().replace("\\\n", " ").splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        out.append((section, key.strip(), value.strip()))
    return out


def values(triples, section, key):
    return [v for s, k, v in triples if s == section and k == key]


def words(triples, section, key):
    return {w for v in values(triples, section, key) for w in v.split()}


# --- cmake --install --------------------------------------------------------

class Install:
    def __init__(self, prefix, build, destdir):
        self.prefix, self.build, self.destdir = prefix, build, destdir
        self.sysconfdir = "/etc" if prefix == "/usr" else f"{prefix}/etc"
        unitdir = pkgconfig("systemdsystemunitdir") or f"{prefix}/lib/systemd/system"
        modulesdir = pkgconfig("modulesloaddir") or f"{prefix}/lib/modules-load.d"
        sysusersdir = pkgconfig("sysusersdir") or f"{prefix}/lib/sysusers.d"
        tmpfilesdir = pkgconfig("tmpfilesdir") or f"{prefix}/lib/tmpfiles.d"
        udevdir = pkgconfig("udevdir", "udev") or str(Path(unitdir).parents[1] / "udev")
        netdir = str(Path(unitdir).parent / "network")
        man = f"{prefix}/share/man"
        self.files = {
            "velk": f"{prefix}/sbin/velk",
            "velkctl": f"{prefix}/bin/velkctl",
            "conf": f"{self.sysconfdir}/velk.conf",
            **{page: f"{man}/{sect}/{page}" for page, sect in PAGES.items()},
            "velk.service": f"{unitdir}/velk.service",
            "velk@.service": f"{unitdir}/velk@.service",
            "sysusers": f"{sysusersdir}/velk.conf",
            "tmpfiles": f"{tmpfilesdir}/velk.conf",
            "udev": f"{udevdir}/rules.d/60-velk.rules",
            "textfile": f"{'/var' if prefix == '/usr' else prefix + '/var'}"
                        "/lib/prometheus/node-exporter/velk.prom",
            "rules": f"{prefix}/share/doc/velk/examples/velk.rules.yml",
            **{doc: f"{prefix}/share/doc/velk/{doc}" for doc in DOCS},
        }
        # The optional package's component.
        self.dummy = {
            "velk-dummy@.service": f"{unitdir}/velk-dummy@.service",
            "wants": f"{unitdir}/velk.service.wants/velk-dummy@dvb0.service",
            "wants@": f"{unitdir}/velk@.service.wants/velk-dummy@.service",
            "netdev": f"{netdir}/velk-dvb0.netdev",
            "modules": f"{modulesdir}/velk-dummy-dvb0.conf",
        }
        # The stand-in card's package.
        self.simcard = {
            "velk-simcard": f"{prefix}/sbin/velk-simcard",
            "velk-simcard.service": f"{unitdir}/velk-simcard.service",
            "velk-simcard.8": f"{man}/man8/velk-simcard.8",
        }

    def path(self, name):
        return self.destdir / {**self.files, **self.dummy, **self.simcard}[name].lstrip("/")

    def text(self, name):
        return self.path(name).read_text()


COMPONENTS = ("velk", "dummy-dvb0", "simcard")


@pytest.fixture(scope="session")
def install(tmp_path_factory):
    need("cmake")
    made = {}

    def make(prefix):
        if prefix not in made:
            top = tmp_path_factory.mktemp("install")
            build, destdir = top / "build", top / "dest"
            ok(["cmake", "-S", ROOT, "-B", build, f"-DCMAKE_INSTALL_PREFIX={prefix}"])
            ok(["cmake", "--build", build, "-j", JOBS, "--target", "velk", "velkctl",
                "velk-cfgcheck", "velk-simcard"])
            ok(["cmake", "--install", build], env={**os.environ, "DESTDIR": str(destdir)})
            made[prefix] = Install(prefix, build, destdir)
            # Each component alone, as the packages take them.
            for component in COMPONENTS:
                ok(["cmake", "--install", build, "--component", component],
                   env={**os.environ, "DESTDIR": str(top / component)})
            made[prefix].components = {c: top / c for c in COMPONENTS}
        return made[prefix]
    return make


@pytest.fixture(scope="session")
def usr(install):
    return install("/usr")


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_install_puts_each_file_in_its_place_under_destdir(install, prefix):
    inst = install(prefix)

    def files(top):
        return {"/" + str(p.relative_to(top)) for p in top.rglob("*")
                if p.is_symlink() or not p.is_dir()}
    assert files(inst.destdir) == (set(inst.files.values()) | set(inst.dummy.values()) |
                                   set(inst.simcard.values()))
    assert files(inst.components["velk"]) == set(inst.files.values())
    assert files(inst.components["dummy-dvb0"]) == set(inst.dummy.values())
    assert files(inst.components["simcard"]) == set(inst.simcard.values())
    for name in ("velk", "velkctl", "velk-simcard"):
        assert inst.path(name).stat().st_mode & stat.S_IXOTH
    assert inst.text("conf") == (ROOT / "etc/velk.conf").read_text()
    for name in ("conf", *PAGES, "velk.service", "sysusers", "tmpfiles", "udev", "rules", *DOCS,
                 "velk-dummy@.service", "netdev", "modules", "velk-simcard.service",
                 "velk-simcard.8"):
        assert stat.S_IMODE(inst.path(name).stat().st_mode) == 0o644
    assert os.readlink(inst.path("wants")) == "../velk-dummy@.service"
    # Debian's node_exporter reads velk's metrics file through the package's link.
    assert os.readlink(inst.path("textfile")) == METRICS
    assert os.readlink(inst.path("wants@")) == "../velk-dummy@.service"
    assert stat.S_IMODE(inst.path("velk@.service").stat().st_mode) == 0o644
    for doc in DOCS:
        assert inst.text(doc) == (ROOT / doc).read_text()


def test_pages_the_configuration_and_the_readme_point_to_are_installed(usr):
    """A pointer that does not resolve on the host is no help: every page the
    installed configuration and README name is in the installed docs."""
    docdir = usr.path("README.md").parent
    conf = usr.text("conf")
    named = set(re.findall(r"\b([\w-]+\.md)\b", conf))
    assert named, "the example configuration points to no page"
    for name in named:
        assert (docdir / "docs" / name).is_file(), name
    assert re.search(r"/usr/share/doc/velk/docs\b", conf)
    linked = set(re.findall(r"\b(docs/[\w-]+\.md)\b", usr.text("README.md")))
    assert "docs/differences.md" in linked
    missing = sorted(d for d in linked if not (docdir / d).is_file())
    assert missing == [], missing


@pytest.mark.parametrize("prefix", ["/usr", "/usr/local"])
def test_installed_files_name_the_configured_paths(install, prefix):
    inst = install(prefix)
    conf = f"{inst.sysconfdir}/velk.conf"
    # velk reads the file where it was installed, and falls back beside it.
    binary = inst.path("velk").read_bytes()
    assert (conf + "\0").encode() in binary
    assert (conf + ".default\0").encode() in binary
    for page in ("velk.8", "velk.conf.5"):
        text = inst.text(page)
        assert not re.search(r"@[A-Z_]+@", text)
        assert f"{conf}\n" in text
    assert f"ExecStart={inst.files['velk']} \\-\\-no\\-detach" in inst.text("velk.8")
    service = unit(inst.path("velk.service"))
    assert values(service, "Service", "ExecStart") == [f"{inst.files['velk']} --no-detach"]


# --- man pages ----------------------------------------------------------------

SECTIONS = {
    "velk.8": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS", "SIGNALS",
               "SEE ALSO"],
    "velkctl.1": ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "EXIT STATUS",
                  "SIGNALS", "SEE ALSO"],
    # EXIT STATUS, OPTIONS and SIGNALS belong to commands, not to a file format.
    "velk.conf.5": ["NAME", "SYNOPSIS", "DESCRIPTION", "FILES", "SEE ALSO"],
}


def page_text(inst, page):
    """The page with mdoc's escaped hyphens plain, for looking things up: the
    long option --port is written ".Fl \\-port" (.Fl adds the first dash)."""
    return inst.text(page).replace("\\-", "-")


def test_man_pages_are_lint_clean(usr, tmp_path):
    need("mandoc", "man")
    # mandoc resolves .Xr against the system's manuals and the current folder:
    # with the pages side by side their references to each other resolve.
    pages = [*PAGES, "velk-simcard.8"]
    for page in pages:
        shutil.copy(usr.path(page), tmp_path / page)
    for page in pages:
        r = run(["mandoc", "-Tlint", page], cwd=tmp_path)
        # Not a finding: mandoc found the referenced page but has no index.
        messages = [m for m in r.stderr.splitlines() + r.stdout.splitlines()
                    if m and "outdated mandoc.db" not in m]
        assert messages == [] and r.returncode == 0, f"mandoc -Tlint {page}: {messages}"
        # As lintian runs it.
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page], cwd=tmp_path,
                env={**os.environ, "LC_ALL": "C.UTF-8", "MANROFFSEQ": "", "MANWIDTH": "80"})
        assert r.returncode == 0 and r.stderr == "", f"man --warnings {page}: {r.stderr}"


def test_man_pages_have_their_sections_in_order(usr):
    for page, wanted in SECTIONS.items():
        have = re.findall(r"^\.Sh (.+)$", usr.text(page), re.M)
        assert [s for s in have if s in wanted] == wanted, page


def test_man_pages_document_every_option_command_and_key(usr):
    velk = page_text(usr, "velk.8")
    helptext = ok([usr.path("velk"), "--help"]).stdout
    shorts = set(re.findall(r"(?<![\w-])-([a-z])\b", helptext))
    longs = set(re.findall(r"--([a-z][a-z-]*)", helptext)) | {"help", "version"}
    assert len(shorts) == 10 and "dvb-interface" in longs
    missing = [f"-{o}" for o in shorts if not re.search(rf"^\.It Fl {o}\b", velk, re.M)]
    missing += [f"--{o}" for o in longs if not re.search(rf"^\.It Fl -{o}\b", velk, re.M)]
    assert missing == [], "velk.8 lacks " + ", ".join(sorted(missing))

    ctl = page_text(usr, "velkctl.1")
    helptext = ok([usr.path("velkctl"), "--help"]).stdout
    commands = re.findall(r"^  ([a-z][a-z-]+)\b", helptext.split("commands:")[1].split("options")[0],
                          re.M)
    assert "read-frontend" in commands
    missing = [c for c in commands if not re.search(rf"^\.It Cm {c}\b", ctl, re.M)]
    options = set(re.findall(r"--([a-z][a-z-]*)", helptext)) - {"opt"}  # "--opt=value"
    assert {"host", "symbolrate", "file"} <= options
    missing += [f"--{o}" for o in options if not re.search(rf"\bFl -{o}\b", ctl)]
    assert missing == [], "velkctl.1 lacks " + ", ".join(sorted(missing))

    conf = page_text(usr, "velk.conf.5")
    keys, _ = config_keys()
    missing = [k for k in keys if not re.search(rf"^\.It Cm {k}\b", conf, re.M)]
    missing += [k for k in (".It Cm filter_0 ", ".It Cm filter_ Ns Ar N ") if k not in conf]
    assert missing == [], "velk.conf.5 lacks " + ", ".join(missing)

    simcard = page_text(usr, "velk-simcard.8")
    helptext = ok([usr.path("velk-simcard"), "--help"]).stdout
    options = set(re.findall(r"--([a-z][a-z-]*)", helptext)) | {"help"}
    assert {"tap", "ts", "ts-loop"} <= options
    missing = [f"--{o}" for o in options if not re.search(rf"^\.It Fl -{o}\b", simcard, re.M)]
    assert missing == [], "velk-simcard.8 lacks " + ", ".join(sorted(missing))


# --- the example configuration ----------------------------------------------

def velkctl_status_file(inst):
    ctlhelp = ok([inst.path("velkctl"), "--help"]).stdout
    return re.search(r"status \[--file PATH\].*\(default (\S+)\)", ctlhelp)[1]


def cfgcheck(inst, path):
    r = run([inst.build / "tests/packaging/velk-cfgcheck", path])
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


def test_example_configuration_lines_are_read_as_meant():
    keys, filters = config_keys()
    text = (ROOT / "etc/velk.conf").read_text()
    assert text.endswith("\n") and "\t" not in text and "\r" not in text
    shown = set()
    for n, line in enumerate(text.splitlines(), 1):
        # The reader takes 79 characters at a time: the rest of a longer line
        # would be read as a line of its own.
        assert len(line) <= 79, f"line {n} is {len(line)} characters long"
        first = line.split(" ")[0] if line else ""
        assert first in ("", "#") or first in keys, f"line {n} is neither a comment nor a setting"
        if first in keys:
            shown.add(first)
        elif first == "#" and len(line.split()) > 1 and line.split()[1] in keys | set(filters):
            shown.add(line.split()[1])
    assert shown >= keys | set(filters), "not explained: " + ", ".join(
        sorted((keys | set(filters)) - shown))


def test_example_configuration_gives_the_program_defaults(usr):
    example = cfgcheck(usr, ROOT / "etc/velk.conf")
    # An empty path is velk -c '': the reader's own program defaults. The example
    # adds the status file, where the unit lets velk write and velkctl looks, and
    # the metrics file, which the package's link gives Debian's node_exporter.
    files = ("status_file ", "metrics_file ")
    status = [line for line in example if line.startswith(files)]
    assert status == [f"status_file {velkctl_status_file(usr)}", f"metrics_file {METRICS}"]
    assert [line for line in example if line not in status] == [
        line for line in cfgcheck(usr, "") if not line.startswith(files)]
    assert not [line for line in example if line.startswith(("log ", "slot "))]
    got = dict(line.rsplit(" ", 1) for line in example)
    assert got["result"] == "ok"
    assert {k: got[k] for k in ("ttk", "afc", "diseqc", "polarisation", "power", "symbolrate",
                                "freq", "status_file", "retune_after")} == {
        "ttk": "1", "afc": "0", "diseqc": "0", "polarisation": "1", "power": "1",
        "symbolrate": "22000000", "freq": "2062750000", "status_file": "/run/velk/status",
        "retune_after": "0"}
    assert got["allowed 127.0.0.1"] == "yes" and got["allowed 10.0.0.1"] == "no"


def test_example_configuration_sets_every_tuning_key_itself(usr, tmp_path):
    """Without its line a tuning key keeps the card's value, which velk-cfgcheck
    makes the opposite of the default: each line must show."""
    lines = (ROOT / "etc/velk.conf").read_text().splitlines(keepends=True)
    defaults = cfgcheck(usr, "")
    unnoticed = []
    for key in ("frequency", "symbolrate", "polarisation", "power", "ttk", "diseqc", "AFC"):
        cut = tmp_path / f"without-{key}.conf"
        cut.write_text("".join(line for line in lines if line.split(" ")[0] != key))
        if cfgcheck(usr, cut) == defaults:
            unnoticed.append(key)
    assert unnoticed == []


# --- systemd units, the user, the udev rule ----------------------------------

@pytest.fixture(scope="module")
def analyze(usr, tmp_path_factory):
    """The installed units, velk's ExecStart pointed at the installed binary so
    that verify finds it, and MANPATH at the installed pages for its
    Documentation= check. The template is checked as its instance for dvb0."""
    need("systemd-analyze")
    units = tmp_path_factory.mktemp("units")
    for name in ("velk.service", "velk@.service", "velk-dummy@.service", "velk-simcard.service"):
        text = usr.text(name)
        if name in ("velk.service", "velk@.service"):
            text = text.replace(f"ExecStart={usr.files['velk']} ", f"ExecStart={usr.path('velk')} ")
            text = text.replace(f"ExecReload={usr.files['velkctl']} ",
                                f"ExecReload={usr.path('velkctl')} ")
        text = text.replace(f"ExecStart={usr.simcard['velk-simcard']} ",
                            f"ExecStart={usr.path('velk-simcard')} ")
        (units / name).write_text(text)
    os.symlink("velk-dummy@.service", units / "velk-dummy@dvb0.service")
    os.symlink("velk@.service", units / "velk@dvb1.service")
    env = {**os.environ, "MANPATH": str(usr.destdir / "usr/share/man"), "SYSTEMD_PAGER": "",
           "SYSTEMD_COLORS": "0"}
    return units, env


UNITS = ("velk.service", "velk-dummy@dvb0.service", "velk@dvb1.service", "velk-simcard.service")


def test_units_verify_clean(analyze):
    units, env = analyze
    r = run(["systemd-analyze", "verify", *(units / u for u in UNITS)], env=env)
    assert r.returncode == 0 and (r.stdout + r.stderr).strip() == "", r.stdout + r.stderr


def test_units_stay_hardened(analyze):
    units, env = analyze
    # --threshold is the exposure systemd-analyze security prints, times ten:
    # velk.service rates 1.6 and velk-dummy@dvb0.service 1.6 (docs/packaging.md);
    # past 2.5 some hardening was lost. The stand-in's 3.8: its mounts are the host's,
    # so it has no file system namespace; past 4.0 it lost some of the rest.
    for name in UNITS:
        threshold = 40 if name == "velk-simcard.service" else 25
        r = run(["systemd-analyze", "security", "--offline=true", f"--threshold={threshold}",
                 units / name], env=env)
        assert r.returncode == 0, r.stdout.splitlines()[-1:] + [r.stderr]


def test_units_grant_what_the_programs_use(usr):
    velk = unit(usr.path("velk.service"))
    velkhelp = ok([usr.path("velk"), "--help"]).stdout

    # The devices velk opens by default, and only those.
    device = re.search(r"--device .*\(default (\S+)\)", velkhelp)[1]
    watchdog = re.search(r"--watchdog-device .*\(default (\S+)\)", velkhelp)[1]
    assert values(velk, "Service", "DevicePolicy") == ["closed"]
    assert {v.split()[0] for v in values(velk, "Service", "DeviceAllow")} == {device, watchdog}
    # velkctl status reads where the unit lets velk write.
    status = velkctl_status_file(usr)
    assert values(velk, "Service", "RuntimeDirectory") == [Path(status).parent.name]
    assert Path(status).parent.parent == Path("/run")
    assert values(velk, "Service", "ProtectSystem") == ["strict"]
    # Daemon mode in the foreground, ready when velk says so, supervised.
    assert values(velk, "Service", "Type") == ["notify"]
    assert values(velk, "Service", "ExecStart")[0].split()[1:] == ["--no-detach"]
    assert "--no-detach" in velkhelp
    # A reload fails when velk refuses it: velkctl waits for the verdict.
    assert values(velk, "Service", "ExecReload") == [
        f"{usr.files['velkctl']} reload --pid $MAINPID --file {status}"]
    assert values(velk, "Service", "WatchdogSec") == ["30"]
    assert values(velk, "Service", "Restart") == ["on-failure"]
    assert values(velk, "Unit", "StartLimitBurst") == ["5"]
    assert values(velk, "Unit", "StartLimitIntervalSec") == ["120"]
    assert words(velk, "Service", "RestrictAddressFamilies") == {"AF_INET", "AF_UNIX"}
    # The user of the sysusers.d entry, and one capability.
    sysusers = [ln.split() for ln in usr.text("sysusers").splitlines()
                if ln.strip() and not ln.startswith("#")]
    assert [(w[0], w[1]) for w in sysusers] == [("u", "velk")]
    assert values(velk, "Service", "User") == ["velk"]
    assert values(velk, "Service", "Group") == ["velk"]
    assert words(velk, "Service", "CapabilityBoundingSet") == {"CAP_NET_ADMIN"}
    assert words(velk, "Service", "AmbientCapabilities") == {"CAP_NET_ADMIN"}
    # One write path beyond /run/velk: the metrics file's folder, which the
    # tmpfiles.d entry makes the user's, with the file the exporter's link
    # points to; emptied whenever velk stops. Nothing of the exporter's folder.
    assert values(velk, "Service", "ReadWritePaths") == ["-" + str(Path(METRICS).parent)]
    assert values(velk, "Service", "ExecStopPost") == [
        f"-/usr/bin/truncate --size=0 {METRICS}"]
    lines = [ln.split() for ln in usr.text("tmpfiles").splitlines()
             if ln.strip() and not ln.startswith("#")]
    assert lines == [["d", str(Path(METRICS).parent), "0755", "velk", "velk", "-"],
                     ["f", METRICS, "0644", "velk", "velk", "-"]]
    # The package alone makes no dummy interface.
    assert not [v for s, k, v in velk if "dummy" in v and k != "Description"]


def test_stand_in_unit_makes_the_device_and_interface_velk_uses_and_starts_velk(usr):
    velkhelp = ok([usr.path("velk"), "--help"]).stdout
    device = re.search(r"--device .*\(default (\S+)\)", velkhelp)[1]
    dvbif = re.search(r"--dvb-interface .*\(default (\S+)\)", velkhelp)[1]
    simcard = unit(usr.path("velk-simcard.service"))
    mount = "/run/" + values(simcard, "Service", "RuntimeDirectory")[0]
    assert values(simcard, "Service", "ExecStart") == [
        f"{usr.simcard['velk-simcard']} --tap {dvbif} --ts udp:5004 {mount}"]
    post = " ".join(values(simcard, "Service", "ExecStartPost")[0].split())
    assert f"mount --bind {mount}/video {device} && ip link set dev {dvbif} up'" in post
    assert f"-/bin/rm -f {device}" in values(simcard, "Service", "ExecStopPost")
    # A real card's device is never covered.
    assert values(simcard, "Unit", "ConditionPathExists") == ["!" + device]
    # It starts velk as the card's device would, before it; velk's unit is left as it is.
    assert words(simcard, "Unit", "Wants") == words(simcard, "Unit", "Before") == {"velk.service"}
    assert words(simcard, "Unit", "Conflicts") == {f"velk-dummy@{dvbif}.service"}
    assert "simcard" not in usr.text("velk.service")


def test_udev_rule_gives_the_group_velk_both_devices(usr):
    velkhelp = ok([usr.path("velk"), "--help"]).stdout
    device = re.search(r"--device .*\(default (\S+)\)", velkhelp)[1]
    watchdog = re.search(r"--watchdog-device .*\(default (\S+)\)", velkhelp)[1]
    rules = []
    for line in usr.text("udev").replace("\\\n", "").splitlines():
        if line.strip() and not line.startswith("#"):
            pairs = re.findall(r'([\w{}]+)(==|\+=|=)"([^"]*)"', line)
            assert ", ".join(f'{k}{op}"{v}"' for k, op, v in pairs) == " ".join(line.split()), line
            rules.append({(k, op): v for k, op, v in pairs})
    for path in (device, watchdog):
        name = Path(path).name
        hits = [r for r in rules if ("GROUP", "=") in r and
                fnmatch.fnmatchcase(name, r.get(("KERNEL", "=="), ""))]
        assert len(hits) == 1, (name, rules)
        assert hits[0][("GROUP", "=")] == "velk" and hits[0][("MODE", "=")] == "0660"
    # The card's appearance starts its velk: the default device velk.service,
    # an adapter's front end the instance named for its interface, dvbN.
    wants = {(r.get(("KERNEL", "==")), r.get(("ENV{DVB_DEVICE_TYPE}", "=="))):
             r[("ENV{SYSTEMD_WANTS}", "+=")] for r in rules if ("ENV{SYSTEMD_WANTS}", "+=") in r}
    assert wants == {(Path(device).name, None): "velk.service",
                     (None, "frontend"): "velk@dvb$env{DVB_ADAPTER_NUM}.service"}, wants
    assert all(r[("TAG", "+=")] == "systemd" for r in rules if ("ENV{SYSTEMD_WANTS}", "+=") in r)
    assert not [r for r in rules if ("ACTION", "==") in r]  # the tag on every event
    if shutil.which("udevadm") and run(["udevadm", "verify", "--help"]).returncode == 0:
        ok(["udevadm", "verify", usr.path("udev")])


def test_dummy_pieces_follow_the_interface_name(usr):
    velkhelp = ok([usr.path("velk"), "--help"]).stdout
    dvbif = re.search(r"--dvb-interface .*\(default (\S+)\)", velkhelp)[1]
    dummy = unit(usr.path("velk-dummy@.service"))
    # The instance name is the interface, both in the test and in the command.
    assert values(dummy, "Service", "ExecStart") == ["ip link add %I type dummy"]
    assert values(dummy, "Service", "ExecCondition")[0].endswith(" %I")
    assert "velk.service" in words(dummy, "Unit", "Before")
    # velk.service pulls in the instance for the name velk uses by default.
    assert usr.path("wants").name == f"velk-dummy@{dvbif}.service"
    assert usr.path("wants").parent.name == "velk.service.wants"
    netdev = unit(usr.path("netdev"))
    assert values(netdev, "NetDev", "Name") == [dvbif]
    assert values(netdev, "NetDev", "Kind") == ["dummy"]
    modules = [ln.strip() for ln in usr.text("modules").splitlines()
               if ln.strip() and not ln.lstrip().startswith(("#", ";"))]
    assert modules == ["dummy"]


# --- the licence ----------------------------------------------------------------

def test_debian_copyright_carries_the_licence_and_the_team():
    licence = (ROOT / "LICENSE").read_text()
    assert licence.startswith("ISC License\n")
    copyright = (ROOT / "debian/copyright").read_text()
    paragraphs = [dict(re.findall(r"^([\w-]+): ?(.*(?:\n .*)*)", p, re.M))
                  for p in copyright.split("\n\n")]
    assert paragraphs[0]["Format"].startswith("https://www.debian.org/doc/packaging-manuals/"
                                              "copyright-format/1.0")
    files = [p for p in paragraphs if "Files" in p]
    assert [(p["Files"], p["License"]) for p in files] == [("*", "ISC")]
    holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M)[1]
    assert files[0]["Copyright"] == holder
    # The stand-alone licence paragraph is LICENSE's text, folded as the format
    # wants ("." for an empty line).
    text = next(p["License"] for p in paragraphs if "License" in p and "Files" not in p)
    name, *body = text.split("\n")
    folded = [line[1:] if line != " ." else "" for line in body]
    assert name == "ISC"
    assert " ".join(" ".join(folded).split()) in " ".join(licence.split())
    # A team, not a person or a placeholder, maintains the packages.
    control = (ROOT / "debian/control").read_text()
    maintainer = re.search(r"^Maintainer: (.+)$", control, re.M)[1]
    assert re.fullmatch(r"velk developers <team@[\w.-]+>", maintainer), maintainer
    assert f" -- {maintainer}  " in (ROOT / "debian/changelog").read_text()


# --- the Debian package -----------------------------------------------------

@pytest.fixture(scope="session")
def deb(tmp_path_factory):
    """velk_*.deb and its .changes: VELK_DEB's, or built here from a copy of
    the tree (velk-dummy-dvb0_*.deb and velk-simcard_*.deb lie beside it). The unit tests are left to
    make unit (nocheck)."""
    need("dpkg-deb")
    if os.environ.get("VELK_DEB"):
        path = Path(os.environ["VELK_DEB"])
        return path, next(path.parent.glob(path.name.split("_")[0] + "_*.changes"), None)
    need("dpkg-buildpackage", "dh")
    top = tmp_path_factory.mktemp("deb")
    src = top / "src"
    ignore = shutil.ignore_patterns("build*", ".git", ".pytest_cache", "__pycache__",
                                    "obj-*")
    shutil.copytree(ROOT, src, ignore=ignore, symlinks=True)
    env = {**os.environ, "DEB_BUILD_OPTIONS": f"nocheck parallel={JOBS}"}
    ok(["dpkg-buildpackage", "-b", "-us", "-uc"], cwd=src, env=env)
    debs = sorted(p.name.split("_")[0] for p in top.glob("*.deb"))
    assert [d for d in debs if not d.endswith("-dbgsym")] == ["velk", "velk-dummy-dvb0",
                                                              "velk-simcard"], debs
    return next(top.glob("velk_*.deb")), next(top.glob("velk_*.changes"))


def contents(path):
    listing = ok(["dpkg-deb", "-c", path]).stdout.splitlines()
    return {line.split()[5].lstrip(".") for line in listing if not line.startswith("d")}


def test_package_holds_the_install_and_marks_the_configuration(deb, usr, tmp_path):
    path, _ = deb
    version = project_version()
    assert ok(["dpkg-deb", "-f", path, "Version"]).stdout.strip() == version
    changelog = (ROOT / "debian/changelog").read_text().splitlines()[0]
    assert changelog.startswith(f"velk ({version})")

    # The README and docs as in the tree, under the names debhelper gives them
    # (compressed above 4 kB).
    shipped = contents(path)
    tree = tmp_path / "tree"
    ok(["dpkg-deb", "-x", path, tree])
    for doc in DOCS:
        name = f"/usr/share/doc/velk/{doc}"
        found = {name, name + ".gz"} & shipped
        assert len(found) == 1, f"{name}: {sorted(found)}"
        shipped -= found
        got = found.pop()
        data = (tree / got.lstrip("/")).read_bytes()
        if got.endswith(".gz"):
            data = gzip.decompress(data)
        assert data == (ROOT / doc).read_bytes(), doc

    # What cmake --install makes, in the folders debian/rules names, man pages
    # compressed, and the package's own docs; the dummy pieces in their own.
    assert shipped == {
        "/usr/sbin/velk", "/usr/bin/velkctl", "/etc/velk.conf",
        "/usr/share/man/man8/velk.8.gz", "/usr/share/man/man5/velk.conf.5.gz",
        "/usr/share/man/man1/velkctl.1.gz",
        "/lib/systemd/system/velk.service", "/usr/lib/sysusers.d/velk.conf",
        "/usr/lib/tmpfiles.d/velk.conf",
        "/lib/systemd/system/velk@.service",
        "/lib/udev/rules.d/60-velk.rules",
        "/var/lib/prometheus/node-exporter/velk.prom",
        "/usr/share/doc/velk/examples/velk.rules.yml",
        "/usr/share/doc/velk/copyright", "/usr/share/doc/velk/changelog.gz",
    }
    dummy = next(path.parent.glob("velk-dummy-dvb0_*.deb"))
    assert contents(dummy) == {
        "/lib/systemd/system/velk-dummy@.service",
        "/lib/systemd/system/velk.service.wants/velk-dummy@dvb0.service",
        "/lib/systemd/system/velk@.service.wants/velk-dummy@.service",
        "/lib/systemd/network/velk-dvb0.netdev",
        "/usr/lib/modules-load.d/velk-dummy-dvb0.conf",
        "/usr/share/doc/velk-dummy-dvb0/copyright",
        "/usr/share/doc/velk-dummy-dvb0/changelog.gz",
    }
    assert ok(["dpkg-deb", "-f", dummy, "Architecture"]).stdout.strip() == "all"
    # The dummy pieces go with velk of their own version: a binNMU of velk
    # too, the next version not.
    depends = ok(["dpkg-deb", "-f", dummy, "Depends"]).stdout
    relations = re.findall(r"(?:^|,)\s*velk \(([<>=]+) ([^)\s]+)\)", depends)
    assert relations, depends

    def accepts(v):
        return all(run(["dpkg", "--compare-versions", v, op, want]).returncode == 0
                   for op, want in relations)
    later = re.sub(r"(\d+)$", lambda m: str(int(m[1]) + 1), version)
    assert accepts(version) and accepts(f"{version}+b1"), relations
    assert not accepts(later) and not accepts(f"{version}~rc1"), relations

    # The stand-in: its program, unit and page; with velk of its own build, never beside
    # the dummy dvb0. Installing enables and starts it (and so velk), removing stops it.
    simcard = next(path.parent.glob("velk-simcard_*.deb"))
    assert contents(simcard) == {
        "/usr/sbin/velk-simcard", "/lib/systemd/system/velk-simcard.service",
        "/usr/share/man/man8/velk-simcard.8.gz",
        "/usr/share/doc/velk-simcard/copyright", "/usr/share/doc/velk-simcard/changelog.gz",
    }
    fields = ok(["dpkg-deb", "-f", simcard, "Depends", "Conflicts"]).stdout
    assert re.search(rf"\bvelk \(= {re.escape(version)}\)", fields), fields
    assert re.search(r"^Conflicts: velk-dummy-dvb0$", fields, re.M), fields
    ok(["dpkg-deb", "-e", simcard, tmp_path / "simcard"])
    script = (tmp_path / "simcard/postinst").read_text()
    assert "deb-systemd-helper enable 'velk-simcard.service'" in script, script
    assert re.search(r"_dh_action=start\n.*\n.*deb-systemd-invoke \$_dh_action "
                     r"'velk-simcard\.service'", script), script
    script = (tmp_path / "simcard/prerm").read_text()
    assert re.search(r'"\$1" = remove .*\n\s*deb-systemd-invoke stop \'velk-simcard\.service\'',
                     script), script

    # velk is linked against the shared libc and libsodium, so that their
    # security updates reach it; its Depends name their packages.
    needed = re.findall(r"\(NEEDED\).*\[(.+)\]",
                        ok(["readelf", "-d", tree / "usr/sbin/velk"]).stdout)
    assert "libc.so.6" in needed and any(re.fullmatch(r"libsodium\.so\.\d+", n)
                                         for n in needed), needed
    assert all(n == "libc.so.6" or n.startswith("libsodium.so.") for n in needed), needed
    fields = ok(["dpkg-deb", "-f", path, "Depends", "Built-Using"]).stdout
    assert re.search(r"\blibc6\b", fields) and re.search(r"\blibsodium\d+\b", fields), fields
    assert "Built-Using" not in fields, fields
    # The user exists before the service is started on installation.
    ctl = tmp_path / "control"
    ok(["dpkg-deb", "-e", path, ctl])
    postinst = (ctl / "postinst").read_text()
    # The user exists before the tmpfiles.d entry names it.
    steps = [postinst.find(s) for s in ("systemd-sysusers", "systemd-tmpfiles")]
    assert -1 not in steps and steps == sorted(steps), steps
    # Installing enables and starts nothing (the card's device starts velk); an
    # upgrade restarts a velk that runs, and removal stops it.
    assert " start " not in postinst, postinst
    assert re.search(r"\$2.*\n.*deb-systemd-invoke try-restart velk\.service", postinst), postinst
    assert "udevadm trigger" in postinst
    prerm = (ctl / "prerm").read_text()
    assert re.search(r'"\$1" = remove .*\n\s*deb-systemd-invoke stop velk\.service', prerm), prerm

    assert (ctl / "conffiles").read_text().split() == ["/etc/velk.conf"]

    assert ok([tree / "usr/sbin/velk", "--version"]).stdout == f"velk {version}\n"
    assert ok([tree / "usr/bin/velkctl", "--version"]).stdout == f"velkctl {version}\n"
    page = gzip.decompress((tree / "usr/share/man/man8/velk.8.gz").read_bytes()).decode()
    assert page == usr.text("velk.8")


@pytest.fixture
def scratch_root(tmp_path):
    """An empty root that dpkg can install into and chroot to for the
    maintainer scripts: a shell, its libraries, /dev/null, a dpkg database."""
    if os.geteuid() != 0:
        unavailable("dpkg --root runs the maintainer scripts in a chroot: needs root")
    root = tmp_path / "root"
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "bin", "dev"):
        (root / d).mkdir(parents=True)
    (root / "var/lib/dpkg/status").touch()
    shell = Path("/bin/dash" if Path("/bin/dash").exists() else "/bin/sh").resolve()
    shutil.copy(shell, root / "bin/sh")
    for lib in re.findall(r"(/\S+) \(0x", ok(["ldd", shell]).stdout):
        dest = root / lib.lstrip("/")
        dest.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(lib, dest)
    os.mknod(root / "dev/null", stat.S_IFCHR | 0o666, os.makedev(1, 3))
    # The postinst makes the user with systemd-sysusers: a stand-in notes how.
    (root / "usr/bin").mkdir(parents=True)
    stub = root / "usr/bin/systemd-sysusers"
    stub.write_text('#!/bin/sh\necho "$@" >> /sysusers.calls\n')
    stub.chmod(0o755)
    return root


def dpkg(root, *args):
    # --log: never the host's /var/log/dpkg.log. The dependencies (libc and
    # the C++ runtime) are not in the scratch root.
    return ok(["dpkg", f"--root={root}", f"--log={root}/dpkg.log", "--force-depends", *args])


def test_package_installs_removes_and_purges_in_a_scratch_root(deb, scratch_root):
    path, _ = deb
    before = set(scratch_root.rglob("*"))

    dpkg(scratch_root, "-i", path)
    assert (scratch_root / "sysusers.calls").read_text() == "velk.conf\n"
    (scratch_root / "sysusers.calls").unlink()
    status = ok(["dpkg-query", f"--admindir={scratch_root}/var/lib/dpkg", "-W",
                 "-f=${Status}\n${Conffiles}\n", "velk"]).stdout
    assert status.startswith("install ok installed")
    assert "/etc/velk.conf " in status
    conf = scratch_root / "etc/velk.conf"
    assert conf.read_text() == (ROOT / "etc/velk.conf").read_text()
    assert os.access(scratch_root / "usr/sbin/velk", os.X_OK)

    # Installing again, as an upgrade does, keeps an edited configuration.
    conf.write_text(conf.read_text() + "retune_after 30\n")
    dpkg(scratch_root, "--force-confold", "-i", path)
    assert conf.read_text().endswith("retune_after 30\n")
    (scratch_root / "sysusers.calls").unlink()

    # The optional package adds its link to velk.service's wants, and takes it away.
    dummy = next(path.parent.glob("velk-dummy-dvb0_*.deb"))
    dpkg(scratch_root, "-i", dummy)
    wants = scratch_root / "lib/systemd/system/velk.service.wants/velk-dummy@dvb0.service"
    assert (wants.parent / os.readlink(wants)).is_file()
    # The stand-in makes dvb0 too: refused beside it, installed and purged once it is gone.
    simcard = next(path.parent.glob("velk-simcard_*.deb"))
    r = run(["dpkg", f"--root={scratch_root}", f"--log={scratch_root}/dpkg.log",
             "--force-depends", "-i", simcard])
    assert r.returncode != 0 and "conflicts with velk-dummy-dvb0" in r.stderr, r.stderr
    dpkg(scratch_root, "-P", "velk-dummy-dvb0")
    assert not wants.parent.exists()
    dpkg(scratch_root, "-i", simcard)
    assert os.access(scratch_root / "usr/sbin/velk-simcard", os.X_OK)
    dpkg(scratch_root, "-P", "velk-simcard")

    # remove keeps the configuration, purge takes it and leaves nothing.
    dpkg(scratch_root, "-r", "velk")
    assert conf.read_text().endswith("retune_after 30\n")
    assert not (scratch_root / "usr/sbin/velk").exists()
    status = ok(["dpkg-query", f"--admindir={scratch_root}/var/lib/dpkg", "-W",
                 "-f=${Status}", "velk"]).stdout
    assert status == "deinstall ok config-files"

    dpkg(scratch_root, "-P", "velk")
    left = set(scratch_root.rglob("*")) - before
    left = {p for p in left if not str(p.relative_to(scratch_root)).startswith("var/lib/dpkg")
            and p.name != "dpkg.log"}
    assert left == set(), sorted(map(str, left))
    r = run(["dpkg-query", f"--admindir={scratch_root}/var/lib/dpkg", "-W", "velk"])
    assert r.returncode != 0


# Tags lintian reports that docs/packaging.md explains; every other tag fails.
EXPLAINED = set()


def test_lintian_finds_nothing_unexplained(deb):
    need("lintian")
    path, changes = deb
    r = run(["lintian", "--info", "--pedantic", "--display-experimental", changes or path])
    tags = set(re.findall(r"^[EWIPX]: \S+: (\S+)", r.stdout, re.M))
    assert r.returncode == 0 and tags <= EXPLAINED, r.stdout + r.stderr
