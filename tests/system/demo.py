#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""velk on the simulated card, in a private namespace, narrating a short session by itself.

    demo.py                  the session, then velk stays up for requests by hand; Ctrl-C
                             stops it and takes the whole bench down with it
    demo.py --narrate-only   the session alone, then the same clean-up (VELK_DEMO_NARRATE_ONLY=1
                             does the same)

Run through `make demo`, as root. The session joins a group, shows its datagrams reaching a
receiver on dvb0, the card's filters and `velkctl status`, then leaves and shows that the
datagrams stop.
"""

import argparse
import fcntl
import ipaddress
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

from rig import Bench, BenchUnavailable, WaitTimeout, start, velk_bin, velkctl_bin
from rig import mpegts as ts
from rig import traffic

GROUP = traffic.GROUPS[0]
STATUS_FILE = "/run/velk/status"
CONF = f"""filter_0 4001
status_file {STATUS_FILE}
"""
SEEN = 2  # datagrams of the group to show after the join
QUIET = 2.5  # seconds of watching after the leave: more than two of the group's datagrams


def say(text=""):
    print(text, flush=True)


def step(text):
    say(f"\n== {text}")


def shell(*argv):
    """Run a command as the person would, show it and what it printed."""
    say("$ " + " ".join(str(a) for a in argv))
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=10)
    for line in (r.stdout + r.stderr).splitlines():
        say(f"  {line}")
    if r.returncode != 0:
        raise RuntimeError(f"{argv[0]} exited {r.returncode}")


def show_datagrams(receiver, count, timeout):
    """Print the receiver's next count lines; fewer if they do not come in time."""
    deadline = time.monotonic() + timeout
    for _ in range(count):
        try:
            line = receiver.read_until(b"\n", timeout=max(deadline - time.monotonic(), 0))
        except WaitTimeout:
            say("  (no datagram)")
            return False
        say(f"  received {line.decode(errors='replace').rstrip()}")
    return True


def show_filters(card):
    for f in card.state().filters:
        say(f"  filter handle={f.handle} pid={f.pid} mac={f.mac} maskbytes={f.maskbytes}")


def take_ctrl_c():
    """At a terminal, Ctrl-C would be a SIGINT to make as well as to this script, and make
    would report the demo as interrupted. The terminal's signal keys are turned off
    instead, and the key, read as a character when the terminal signals input (SIGIO: the
    bench allows no thread), ends this script alone. Returns what puts the terminal back."""
    if not sys.stdin.isatty():
        return lambda: None
    fd = sys.stdin.fileno()
    saved, flags = termios.tcgetattr(fd), fcntl.fcntl(fd, fcntl.F_GETFL)
    raw = termios.tcgetattr(fd)
    raw[3] &= ~(termios.ISIG | termios.ICANON | termios.ECHO)
    raw[6][termios.VMIN], raw[6][termios.VTIME] = 1, 0

    def on_input(_sig, _frame):
        while select.select([fd], [], [], 0)[0]:
            if b"\x03" in os.read(fd, 64):
                raise KeyboardInterrupt
    signal.signal(signal.SIGIO, on_input)
    termios.tcsetattr(fd, termios.TCSANOW, raw)
    fcntl.fcntl(fd, fcntl.F_SETOWN, os.getpid())
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_ASYNC)

    def restore():
        fcntl.fcntl(fd, fcntl.F_SETFL, flags)
        signal.signal(signal.SIGIO, signal.SIG_IGN)
        termios.tcsetattr(fd, termios.TCSANOW, saved)
    return restore


def narrate(bench, velkctl):
    card = bench.card
    mac = ts.group_mac(GROUP)
    step("velk runs in trace mode on the simulated card; /etc/velk.conf says:")
    for line in CONF.splitlines():
        say(f"  {line}")
    say(f"The card plays a looping stream made by velk-mpe: every second a datagram to port "
        f"{traffic.PORT}\nfor each of {', '.join(traffic.GROUPS)}, and one for this host "
        f"(192.0.2.1, through filter_0).")
    step(f"A receiver joins {GROUP} on dvb0 (tests/system/receiver.py)")
    receiver = bench.run(["/usr/bin/python3", traffic.RECEIVER, GROUP], name="receiver")
    say("  " + receiver.read_until(b"\n", timeout=10).decode().rstrip())

    step(f"velk is asked for {GROUP}; the card's stream reaches the receiver")
    shell(velkctl, "join", GROUP)
    card.wait_state(lambda s: any(f.mac == mac for f in s.filters))
    if not show_datagrams(receiver, SEEN, timeout=5):
        raise RuntimeError(f"no datagram for {GROUP} after the join")

    step("The card's filters (its state file): filter_0 for this host, and the group")
    show_filters(card)

    step("velk's own account (its status file)")
    shell(velkctl, "status", "--file", STATUS_FILE)
    key = ipaddress.IPv4Address(int(ipaddress.IPv4Address(GROUP)) & 0x7FFFFF)
    say(f"The request's filter is kept under the key {key}: the group's low 23 bits, which "
        f"its hardware address\n{mac} carries too. Its PID, "
        f"{ts.group_pid(GROUP)}, is the group's low 13 bits: a join derives both from "
        f"{GROUP}.")

    step(f"velk is asked to leave {GROUP}; its filter goes and the datagrams stop")
    shell(velkctl, "leave", GROUP)
    card.wait_state(lambda s: all(f.mac != mac for f in s.filters))
    # What the socket took in before the filter went is still on its way to the screen.
    time.sleep(0.2)
    for line in receiver.read().decode(errors="replace").splitlines():
        say(f"  received {line} (before the leave)")
    show_filters(card)
    time.sleep(QUIET)
    late = receiver.read().decode(errors="replace").splitlines()
    for line in late:
        say(f"  received {line}")
    say(f"  {len(late)} datagrams for {GROUP} in {QUIET} s after the leave")
    receiver.stop()


def hand_over(bench, velk, velkctl):
    enter = f"nsenter --target {os.getpid()} --mount --net"
    say(f"""
== velk keeps running. From a second terminal, as root, inside the same namespace:
  {enter} {velkctl} join 239.1.2.4
  {enter} {velkctl} leave 239.1.2.4
  {enter} {velkctl} status
  {enter} cat {bench.card.path('state')}    # the card's filters
  {enter} /usr/bin/python3 {traffic.RECEIVER} 239.1.2.4
The stream carries {", ".join(traffic.GROUPS)} and this host's 192.0.2.1.
Ctrl-C here stops velk and removes the namespace, the mounts and the card.
In velk's status line, Freq is the card's record of the tuning, not kHz: hertz above
10.6 GHz, so the frequency is Freq / 1000 + 10600000 kHz. Sync = 127 is lock.
velk's status line:""")
    while velk.alive():
        data = velk.read(timeout=0.5)
        if data:
            sys.stdout.buffer.write(data)
            sys.stdout.flush()
    raise RuntimeError(f"velk exited {velk.returncode}: {velk.stderr}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--narrate-only", action="store_true",
                        default=os.environ.get("VELK_DEMO_NARRATE_ONLY") == "1",
                        help="run the narrated session and exit")
    args = parser.parse_args(argv)
    velkctl = velkctl_bin()
    for binary in (velk_bin(), velkctl):
        if not binary.exists():
            print(f"demo: not built: {binary}", file=sys.stderr)
            return 1
    root = Path(tempfile.mkdtemp(prefix="velk-demo-"))
    bench = Bench(root, eth0="192.0.2.1/24")

    def on_signal(_sig, _frame):
        raise KeyboardInterrupt
    restore = take_ctrl_c()
    try:
        bench.start()
    except BenchUnavailable as e:
        restore()
        print(f"demo: {e}", file=sys.stderr)
        shutil.rmtree(root, ignore_errors=True)
        return 1
    status, velk = 0, None
    try:
        for sig in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, on_signal)
        Path(STATUS_FILE).parent.mkdir(parents=True, exist_ok=True)
        bench.write_etc("velk.conf", CONF)
        traffic.start(bench)
        velk = start(bench, conf=CONF)
        narrate(bench, velkctl)
        if not args.narrate_only:
            hand_over(bench, velk, velkctl)
    except KeyboardInterrupt:
        pass
    except (RuntimeError, WaitTimeout, OSError) as e:
        print(f"demo: {e}", file=sys.stderr)
        status = 1
    finally:
        restore()
        say()
        if velk and velk.alive():
            try:
                velk.stop()  # trace mode: SIGTERM's default action ends it
            except subprocess.TimeoutExpired:
                pass  # the bench kills what is left
        bench.close()
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
