#!/usr/bin/python3
# SPDX-License-Identifier: ISC
"""Prints the UDP datagrams that reach this host through the card.

    receiver.py GROUP [PORT]     joins GROUP on dvb0 and prints what arrives for it
    receiver.py ADDRESS [PORT]   the same for a unicast address of this host

PORT defaults to 5000. Run it inside the bench's namespaces (the demo prints how); the
datagrams only come once velk has a filter for them on the card.
"""

import ipaddress
import socket
import struct
import sys
import time

IP_MULTICAST_ALL = 49
SO_BINDTODEVICE = 25
DEV = "dvb0"


def main(argv):
    if len(argv) not in (2, 3) or argv[1] in ("-h", "--help"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    addr = ipaddress.IPv4Address(argv[1])
    port = int(argv[2]) if len(argv) == 3 else 5000
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, SO_BINDTODEVICE, DEV.encode())
    s.bind((str(addr), port))
    if addr.is_multicast:
        s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        mreqn = addr.packed + bytes(4) + struct.pack("i", socket.if_nametoindex(DEV))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    print(f"listening for {addr} port {port} on {DEV}; Ctrl-C to stop", flush=True)
    try:
        while True:
            data, (src, sport) = s.recvfrom(65536)
            text = data.decode(errors="replace").rstrip("\n")
            print(f"{time.strftime('%H:%M:%S')} {src}:{sport} -> {addr}: {text}", flush=True)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
