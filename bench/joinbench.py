#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""How long a membership on dvb0 takes to reach the card with follow_groups: from
IP_ADD_MEMBERSHIP on dvb0 to the group's filter starting.

    PYTHONPATH=tests/system /usr/bin/python3 bench/joinbench.py [--joins N]     # as root
    PYTHONPATH=tests/system:tests/vm python3 tests/vm/vm.py -- \
        /usr/bin/python3 bench/joinbench.py --adapter [--joins N]

Without --adapter: the host's kernel, velk on the stand-in card in the system tests' private
namespaces; the filter's start is the stand-in's SETBFILTER event, stamped with CLOCK_MONOTONIC
(to the millisecond). With --adapter, in the test VM on Debian's kernel: velk on the loopback
adapter, the filter's start the demux0 descriptor velk opens for it, polled every millisecond.
Each join comes at a random point of velk's one-second look, so the figures spread over it;
each is left again (the socket closed) and its filter seen to stop before the next. Every loop
is bounded in count and time.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

try:
    from rig.datapath import member
except ImportError as e:
    sys.exit(f"joinbench: {e}: run with PYTHONPATH=tests/system")

GROUP = "239.1.2.3"


def wait_for(cond, timeout, what, step=0.001):
    end = time.monotonic() + timeout
    while not (v := cond()):
        if time.monotonic() > end:
            sys.exit(f"joinbench: timed out waiting for {what}")
        time.sleep(step)
    return v


def stand_in(joins):
    """Seconds from each join to the stand-in's SETBFILTER, on the host's kernel."""
    try:
        from rig import Bench, daemon, ip
    except ImportError as e:
        sys.exit(f"joinbench: {e}: run with PYTHONPATH=tests/system")

    root = Path(tempfile.mkdtemp(prefix="joinbench."))
    bench = Bench(root)
    bench.start()
    try:
        ip("link", "set", "dvb0", "up")
        daemon(bench, conf="follow_groups yes\n")
        card = bench.card
        out = []
        for _ in range(joins):
            time.sleep(random.uniform(0, 1))
            seen = len(card.state().events_of("SETBFILTER"))
            t0 = time.monotonic()
            s = member(GROUP)
            st = wait_for(lambda: (st := card.state()).events_of("SETBFILTER")[seen:] and st,
                          5, "the filter", step=0.002)
            out.append(st.events_of("SETBFILTER")[seen].time - t0)
            s.close()
            wait_for(lambda: not card.state().filters, 5, "the filter stopped", step=0.01)
        return out
    finally:
        bench.close()
        shutil.rmtree(root, ignore_errors=True)


def adapter(joins):
    """Seconds from each join to velk's demux0 descriptor for it, in the VM."""
    try:
        import kdvb
        from rig.paths import velk_bin
    except ImportError as e:
        sys.exit(f"joinbench: {e}: run with PYTHONPATH=tests/system:tests/vm")

    tmp = Path(tempfile.mkdtemp(prefix="joinbench."))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    kdvb.loop.reset()
    conf, status = tmp / "velk.conf", tmp / "status"
    conf.write_text(f"device {kdvb.ADAPTER}\nport 1074\nstatus_file {status}\n"
                    "retune_after 3600\nfollow_groups yes\n")
    velk = subprocess.Popen([str(velk_bin()), "--no-detach", "-c", str(conf)],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    demux = str(kdvb.ADAPTER / "demux0")
    fds = Path(f"/proc/{velk.pid}/fd")

    def filters():
        n = 0
        for fd in os.listdir(fds):
            try:
                n += os.readlink(fds / fd) == demux
            except FileNotFoundError:
                pass
        return n

    try:
        wait_for(lambda: velk.poll() is not None or status.exists(), 10, "velk's status file")
        if velk.poll() is not None:
            sys.exit(f"joinbench: velk exited {velk.returncode}")
        out = []
        for _ in range(joins):
            time.sleep(random.uniform(0, 1))
            t0 = time.monotonic()
            s = member(GROUP)
            wait_for(filters, 5, "the filter")
            out.append(time.monotonic() - t0)
            s.close()
            wait_for(lambda: not filters(), 5, "the filter stopped", step=0.01)
        return out
    finally:
        velk.terminate()
        velk.wait(10)
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--adapter", action="store_true",
                    help="the loopback adapter in the test VM instead of the stand-in card")
    ap.add_argument("--joins", type=int, default=40)
    a = ap.parse_args()
    ms = [t * 1000 for t in (adapter if a.adapter else stand_in)(a.joins)]
    s = sorted(ms)
    where = f"adapter, kernel {os.uname().release}" if a.adapter else \
        f"stand-in card, kernel {os.uname().release}"
    print(f"join to filter ({where}): n={len(s)} min={s[0]:.0f} ms "
          f"median={statistics.median(s):.0f} ms p90={s[int(0.9 * (len(s) - 1))]:.0f} ms "
          f"max={s[-1]:.0f} ms mean={statistics.fmean(s):.0f} ms")


if __name__ == "__main__":
    main()
