#!/bin/sh
# SPDX-License-Identifier: ISC
# The card's demultiplexer with 20 filters running, on one core, over a stream of datagram
# sections made by velk-mpe: velk-demux runs the card's demux code without FUSE or TAP
# (frames are counted, not written) over the stream held in memory, again and again.
#
#   bench/demux.sh [BUILD_DIR [SECONDS]]     (default: build, 5 seconds a run)
#
# Two runs: "mixed", where a sixth of the datagrams are on PIDs without a filter and a sixth
# on filtered PIDs but for other addresses, and "all pass", where every section passes a
# filter and is CRC-checked and decapsulated. Each prints one line; mbit_per_s is the figure.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
seconds=${2:-5}
demux=$build/bench/velk-demux
mpe=$build/mpe/velk-mpe
for b in "$demux" "$mpe"; do
    [ -x "$b" ] || { echo "demux.sh: $b is not built" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Datagrams of 1400, 512 and 64 bytes of UDP payload in turn, round the groups 239.1.0.1 to
# .24 (PIDs 1 to 24). The filters are on the first 20; 239.1.32.k shares PID k with
# 239.1.0.k but not its hardware address.
PYTHONPATH=$repo/tests/system /usr/bin/python3 - "$work" <<'PY'
import sys
from rig import mpegts as ts

work = sys.argv[1]
sizes = (1400, 512, 64)
mixed, passing = [], []
for n in range(24000):
    k = n % 24 + 1
    payload = bytes(sizes[n % 3])
    if k <= 20:
        passing.append((0, ts.ipv4_udp("198.51.100.7", f"239.1.0.{k}", 4000, 5000, payload)))
    group = f"239.1.0.{k}" if k <= 20 and n % 6 else f"239.1.32.{k}"
    mixed.append((0, ts.ipv4_udp("198.51.100.7", group, 4000, 5000, payload)))
ts.write_pcap(f"{work}/mixed.pcap", mixed)
ts.write_pcap(f"{work}/passing.pcap", passing)
PY

filters=""
for k in $(seq 1 20); do
    filters="$filters --filter $k,01:00:5e:01:00:$(printf %02x "$k")"
done
pin=""
command -v taskset >/dev/null && pin="taskset -c 0"
for run in mixed passing; do
    "$mpe" --pcap "$work/$run.pcap" -o "$work/$run.ts"
    printf '%-8s ' "$run"
    # shellcheck disable=SC2086
    $pin "$demux" $filters --seconds "$seconds" "$work/$run.ts"
done
