#!/usr/bin/python3
"""velk on the simulated card, in a private namespace, with its status line on this terminal.

Run through `make demo`. Ctrl-C stops velk and takes the whole bench down with it.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench import REPO, Bench, BenchUnavailable, velk_bin  # noqa: E402
from wire import wait_bound  # noqa: E402

CONF = """filter_0 4001
"""


def velkctl_bin():
    return Path(os.environ.get("VELKCTL_BIN", REPO / "build" / "velkctl" / "velkctl"))


def main():
    root = Path(tempfile.mkdtemp(prefix="velk-demo-"))
    bench = Bench(root, eth0="192.0.2.1/24")
    stop = []

    def on_signal(sig, _frame):
        stop.append(sig)
        raise KeyboardInterrupt
    try:
        bench.start()
    except BenchUnavailable as e:
        print(f"demo: {e}", file=sys.stderr)
        return 1
    velk = None
    try:
        bench.write_etc("velk.conf", CONF)
        bench.remove_etc("velk.conf.default")
        extra = ""
        try:
            from datapath.demo_traffic import start as start_traffic
            extra = start_traffic(bench)
        except ImportError:
            pass
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, on_signal)
        enter = f"nsenter --target {os.getpid()} --mount --net"
        print(f"""velk runs in trace mode on the simulated card, in a private namespace.
Its configuration (/etc/velk.conf inside):
{CONF}
From a second terminal, as root, send requests with velkctl inside the same namespace:
  {enter} {velkctl_bin()} join 239.1.2.3
  {enter} {velkctl_bin()} leave 239.1.2.3
  {enter} cat {bench.card.path('state')}    # the card's filters
{extra}
Ctrl-C here stops velk and removes the namespace, the mounts and the card.
""", flush=True)
        velk = subprocess.Popen([str(velk_bin())])
        wait_bound()
        velk.wait()
    except KeyboardInterrupt:
        pass
    finally:
        if velk and velk.poll() is None:
            velk.terminate()  # trace mode: the default action ends it
            try:
                velk.wait(2)
            except subprocess.TimeoutExpired:
                velk.kill()
                velk.wait()
        print()
        bench.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
