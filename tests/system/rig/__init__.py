# SPDX-License-Identifier: ISC
"""The system tests' rig: velk, the simulated card and the programs around them, run for real
in private namespaces.

    ns          namespaces, mounts, the private /dev, iproute2
    proc        processes started on the bench, waiting, killing what is left
    syslog      the bench's /dev/log and its messages
    cardstate   the card's state file parsed, its control file written
    bench       Bench, the fixture that puts it all together
    wire        velk's control datagram, front-end record and broadcast, encoded independently
    velk        starting velk on the bench and reading its log
    datapath    filters on the card, streams into it, receivers on dvb0
    mpegts      transport packets, sections and capture files, encoded independently
    traffic     the demo's looping stream

tests/system is the root of these imports: conftest.py puts it on sys.path for pytest, scripts
inside tests/system have it there already, and bench/velkbench.py runs with
PYTHONPATH=tests/system (the Makefile sets it). Everything is imported from the package:

    from rig import Bench, join, wait_for
    from rig import mpegts as ts
"""

from rig.bench import Bench
from rig.cardstate import CardState, Event, Filter, SimCard, WatchdogState, parse_state
from rig.datapath import (Capture, Filters, Receiver, demux, host_sysctls, play, run_mpe,
                          set_sysctl, velkctl, wait_filters, words_for)
from rig.ns import (MNT_DETACH, MS_BIND, MS_MOVE, MS_NODEV, MS_NOEXEC, MS_NOSUID, MS_PRIVATE,
                    MS_REC, BenchUnavailable, ip, mount, umount)
from rig.paths import REPO, mpe_bin, need, simcard_bin, unavailable, velk_bin, velkctl_bin
from rig.proc import Proc, WaitTimeout, wait_for
from rig.syslog import LOG_NEWS, LogMessage, Syslog, parse_syslog
from rig.velk import bound, config, daemon, start, text_of, velk_log, wait_bound
from rig.wire import (FE_FIELDS, STATUS_RE, broadcast, dgram, frontend, ipnum, join, khz,
                      leave, macwords)
