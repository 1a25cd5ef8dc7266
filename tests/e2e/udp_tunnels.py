#!/usr/bin/python3
"""Routed tunnels through the zelko host: UDP ports on loopback, a scapy far
end behind port 0 and a host behind port 1. Packets routed into a GRE and a
GTP tunnel leave as the far end expects them; what the far end sends back is
taken apart and routed on; the 15-second report shows each tunnel's counter
line and its interface counters.

Usage: udp_tunnels.py [unittest names...]"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from udp_lab import CONFIG, H0, H1, R0, R1, UdpLab  # noqa: E402

from scapy.all import GRE, ICMP, IP, UDP, Ether, Raw  # noqa: E402
from scapy.contrib.gtp import GTP_U_Header  # noqa: E402

TUNNELS = [
    "portvrf add 90 1", "portvrf add 91 1",
    f"gre4 add 10 90 0 10.0.1.1 10.0.1.9 {H0} 1 {R0}",
    f"gtp4 add 11 91 0 10.0.1.1 10.0.1.8 {H0} 1 {R0} 2152 2153 5",
    "route4 add 10.9.0.0/16 10 0.0.0.0 1",
    "route4 add 10.8.0.0/16 11 0.0.0.0 1",
]


def inner(src, dst, ttl=64):
    return IP(src=src, dst=dst, ttl=ttl, id=3) / ICMP(id=9, seq=1) / Raw(b"through the tunnel")


class UdpTunnels(unittest.TestCase):
    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)
        self.lab.configure(CONFIG + TUNNELS)

    def outer_ok(self, f, far, proto):
        ip = f[IP]
        self.assertEqual((f.dst, f.src), (H0, R0))
        self.assertEqual((ip.src, ip.dst, ip.ttl, ip.id, ip.flags, ip.proto), ("10.0.1.1", far, 255, 0, 0, proto))
        chk = ip.chksum
        del ip.chksum
        self.assertEqual(IP(bytes(ip))[IP].chksum, chk, "outer IPv4 checksum")

    def test_gre_and_gtp_both_ways(self):
        # Into GRE: the routed packet (TTL 63) behind the GRE header.
        self.lab.ends[1].send(Ether(dst=R1, src=H1) / inner("10.0.2.2", "10.9.0.5"))
        got = self.lab.ends[0].recv()
        self.assertIsNotNone(got, "nothing left towards the GRE far end")
        f = Ether(got)
        self.outer_ok(f, "10.0.1.9", 47)
        self.assertEqual((f[GRE].proto, f[GRE].flags, f[GRE].version), (0x0800, 0, 0))
        self.assertEqual(bytes(f[GRE].payload), bytes(IP(bytes(inner("10.0.2.2", "10.9.0.5", 63)))))
        # Into GTP.
        self.lab.ends[1].send(Ether(dst=R1, src=H1) / inner("10.0.2.2", "10.8.0.5"))
        got = self.lab.ends[0].recv()
        self.assertIsNotNone(got, "nothing left towards the GTP far end")
        f = Ether(got)
        self.outer_ok(f, "10.0.1.8", 17)
        self.assertEqual((f[UDP].sport, f[UDP].dport, f[UDP].chksum), (2152, 2153, 0))
        g = f[GTP_U_Header]
        self.assertEqual((g.teid, g.gtp_type, g.length), (5, 255, len(bytes(g.payload))))
        # Back out of each: routed to the host behind port 1.
        for rx, far in ((GRE() / inner("10.9.0.5", "10.0.2.2"), "10.0.1.9"),
                        (UDP(sport=2153, dport=2152) / GTP_U_Header(teid=5) / inner("10.8.0.5", "10.0.2.2"),
                         "10.0.1.8")):
            self.lab.ends[0].send(Ether(dst=R0, src=H0) / IP(src=far, dst="10.0.1.1") / rx)
            got = self.lab.ends[1].recv()
            self.assertIsNotNone(got, f"nothing came out of the tunnel from {far}")
            f = Ether(got)
            self.assertEqual((f.dst, f.src, f[IP].src, f[IP].dst, f[IP].ttl), (H1, R1, rx[IP].src, "10.0.2.2", 63))

        # The long report: each head and its interface (received by the head,
        # sent by its neighbour).
        self.lab.need_export()
        gre = self.lab.ctl.wait_for(lambda l: l.startswith("tunnel4_cnt 1 47 10.0.1.9 10.0.1.1 "), timeout=20)
        self.assertRegex(gre, r"^tunnel4_cnt 1 47 10\.0\.1\.9 10\.0\.1\.1 0 0 1 \d+$")
        line = self.lab.ctl.wait_for(lambda l: l.startswith("counter 90 "), timeout=2)
        self.assertRegex(line, r"^counter 90 1 \d+ 1 \d+ 0 0$")
        self.assertEqual(line.split()[3], gre.split()[-1], "the interface's received bytes are the head's")
        gtp = self.lab.ctl.wait_for(lambda l: l.startswith("tunnel4_cnt 1 17 10.0.1.8 10.0.1.1 "), timeout=20)
        self.assertRegex(gtp, r"^tunnel4_cnt 1 17 10\.0\.1\.8 10\.0\.1\.1 2153 2152 1 \d+$")


if __name__ == "__main__":
    lab.run_main(globals())
