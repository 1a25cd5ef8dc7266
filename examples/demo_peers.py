#!/usr/bin/python3
"""The hosts of the demo: the far ends of zelko's UDP ports 0 and 1. Sends a
few echo requests into port 0 and reports what leaves every port.

Usage: demo_peers.py LOCAL0:ZELKO0 LOCAL1:ZELKO1"""

import select
import socket
import sys

from scapy.all import ICMP, IP, Dot1Q, Ether, Raw

ROUTER0, HOST_A = "02:00:00:00:01:00", "02:00:00:00:00:10"


def end(ports):
    local, remote = (int(x) for x in ports.split(":"))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", local))
    s.connect(("127.0.0.1", remote))
    return s


ends = [end(a) for a in sys.argv[1:3]]
frames = [
    ("routed from port 0 to port 1", "10.0.2.2"),
    ("routed into the VLAN 100 subinterface", "10.0.3.2"),
    ("no route: goes to the controller", "192.0.2.99"),
]
for what, dst in frames:
    f = Ether(dst=ROUTER0, src=HOST_A) / IP(src="10.0.1.2", dst=dst, ttl=64) / ICMP(id=1, seq=1) / Raw(b"zelko demo")
    print(f"sent into port 0 ({what}): {f.summary()}")
    ends[0].send(bytes(f))
    while True:
        r, _, _ = select.select(ends, [], [], 0.5)
        if not r:
            break
        for s in r:
            got = Ether(s.recv(70000))
            vlan = f" vlan {got[Dot1Q].vlan}" if got.haslayer(Dot1Q) else ""
            ttl = f" ttl {got[IP].ttl}" if got.haslayer(IP) else ""
            print(f"  left port {ends.index(s)}: {got.src} > {got.dst}{vlan} {got[IP].src} > {got[IP].dst}{ttl}")
