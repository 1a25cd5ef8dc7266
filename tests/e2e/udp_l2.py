#!/usr/bin/python3
"""Label switching and the layer-2 services through the zelko host: UDP ports
on loopback, the test as controller and as the far end of every port. Frames
go in built by scapy and what comes out is compared byte for byte: label
entries (TTL, traffic class, bottom of stack), pseudowires, bridge tunnels,
PPPoE sessions; punts and drops are seen on the CPU port and in the port
counters, and the 15-second report shows the tables' own counter lines.

Usage: udp_l2.py [unittest names...]"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from udp_lab import CONFIG, H0, H1, R0, R1, UdpLab  # noqa: E402

from scapy.all import ICMP, IP, UDP, Ether, IPv6, Raw  # noqa: E402

CPU = 2


def lse(label, s, ttl, tc=0):
    """One label stack entry."""
    return struct.pack("!I", label << 12 | tc << 9 | s << 8 | ttl)


def ipv4(src, dst, ttl=64, payload=b"labelled"):
    return bytes(IP(src=src, dst=dst, ttl=ttl, id=1) / ICMP(id=3, seq=1) / Raw(payload))


def eth(dst, src, ethertype, payload):
    return Ether(dst=dst, src=src, type=ethertype) / Raw(payload)


def mac(text):
    return bytes(int(x, 16) for x in text.split(":"))


class Lab(unittest.TestCase):
    LINES = []

    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)
        self.lab.configure(self.LINES)

    def send(self, port, frame):
        self.lab.ends[port].send(frame)

    def recv(self, port, what):
        got = self.lab.ends[port].recv()
        self.assertIsNotNone(got, f"nothing left port {port}: {what}")
        return got

    def nothing(self, *ports, wait=0.2):
        for p in ports:
            self.assertEqual(self.lab.ends[p].recv_all(wait), [], f"port {p} sent something")

    def punted(self, port, what):
        got = self.recv(CPU, what)
        self.assertEqual(got[:4], struct.pack("!I", port), "punt header names the receiving port")
        return got[4:]

    def long_report(self, prefix, timeout=20):
        self.lab.need_export()
        return self.lab.ctl.wait_for(lambda l: l.startswith(prefix), timeout=timeout)


class Labels(Lab):
    LINES = CONFIG + [
        "mplspack add 0 1",
        "label4 add 100 101 0 200",
        "vpnlabel4 add 110 101 0 300 310",
        "unlabel4 add 120 101",
        "mylabel4 add 130 1",
        "cpulabel add 140",
        "unlabel6 add 121 101",
        "mylabel6 add 131 1",
        "route6 add 2001:db8:2::/48 101 :: 1",
    ]

    def test_ipv6_payloads(self):
        inner = bytes(IPv6(src="2001:db8:1::2", dst="2001:db8:2::2", hlim=30) / UDP(sport=1, dport=2) / Raw(b"v6"))
        self.send(0, self.mpls(lse(121, 1, 64), inner))
        got = self.recv(1, "unlabel6 at the bottom")
        self.assertEqual(got[12:].hex(), (b"\x86\xdd" + inner).hex(), "hop limit unchanged")
        self.send(0, self.mpls(lse(131, 1, 64), inner))
        f = Ether(self.recv(1, "mylabel6 routes the payload"))
        self.assertEqual((f.type, f[IPv6].dst, f[IPv6].hlim), (0x86DD, "2001:db8:2::2", 29))

    def mpls(self, stack, payload):
        return eth(R0, H0, 0x8847, stack + payload)

    def test_label_actions_on_the_wire(self):
        inner = ipv4("10.0.1.2", "10.0.2.2")
        cases = [
            # (what, received stack, what leaves port 1 after the MACs)
            ("swap keeps TC and S, TTL one less", lse(100, 1, 64, tc=5),
             b"\x88\x47" + lse(200, 1, 63, tc=5) + inner),
            ("TTL 3 is swapped to 2", lse(100, 1, 3), b"\x88\x47" + lse(200, 1, 2) + inner),
            ("vpn label: transport on top, S as received below", lse(110, 1, 40, tc=2),
             b"\x88\x47" + lse(300, 0, 39, tc=2) + lse(310, 1, 39, tc=2) + inner),
            ("unlabel at the bottom sends the packet unchanged", lse(120, 1, 9), b"\x08\x00" + inner),
            ("unlabel above another label: TTL one less on the next", lse(120, 0, 30) + lse(777, 1, 99),
             b"\x88\x47" + lse(777, 1, 29) + inner),
            ("mylabel over a swap label: the next label gets the TTL as received", lse(130, 0, 50) + lse(100, 1, 7),
             b"\x88\x47" + lse(200, 1, 49) + inner),
        ]
        for what, stack, wire in cases:
            with self.subTest(what):
                self.send(0, self.mpls(stack, inner))
                got = self.recv(1, what)
                self.assertEqual(got[:12], mac(H1) + mac(R1))
                self.assertEqual(got[12:].hex(), wire.hex())
        # mylabel at the bottom: routed in VRF 1 like any received packet.
        self.send(0, self.mpls(lse(130, 1, 5), inner))
        f = Ether(self.recv(1, "mylabel4 routes the payload"))
        self.assertEqual((f.type, f[IP].dst, f[IP].ttl), (0x0800, "10.0.2.2", 63))

    def test_punts_and_drops(self):
        inner = ipv4("10.0.1.2", "10.0.2.2")
        before = self.lab.port_counters()[0]
        for stack in (lse(100, 1, 2), lse(140, 1, 64)):  # TTL below 3; cpulabel
            sent = bytes(self.mpls(stack, inner))
            self.send(0, sent)
            self.assertEqual(self.punted(0, stack.hex()), sent)
        missing = bytes(self.mpls(lse(999, 1, 64), inner))
        self.send(0, missing)
        # MPLS on a port without mplspack is dropped as well.
        self.send(1, eth(R1, H1, 0x8847, lse(100, 1, 64) + inner))
        self.nothing(0, 1, CPU)
        after = self.lab.port_counters()
        self.assertEqual(after[0]["drop_pack"] - before["drop_pack"], 1)
        self.assertEqual(after[0]["drop_byte"] - before["drop_byte"], len(missing) - 14 - 4,
                         "a missing label counts from behind the label")
        self.assertEqual(after[1]["drop_pack"], 1)

    def test_mpls_cnt_lines(self):
        inner = ipv4("10.0.1.2", "10.0.2.2")
        sent = self.mpls(lse(100, 1, 64), inner)
        for _ in range(2):
            self.send(0, sent)
            self.recv(1, "swapped")
        # Replacing the entry restarts its counters; deleting it ends its line.
        self.lab.ctl.send("label4 mod 110 101 0 301 311", "cpulabel del 140")
        self.lab.sync()
        self.long_report("vrf4_cnt ")
        labels = {int(l.split()[1]): l for l in self.lab.ctl.lines if l.startswith("mpls_cnt ")}
        self.assertEqual(sorted(labels), [100, 110, 120, 121, 130, 131])
        self.assertEqual(labels[100], f"mpls_cnt 100 2 {2 * len(bytes(sent))}")
        self.assertEqual(labels[110], "mpls_cnt 110 0 0")


class Bridging(Lab):
    """Port 0 is a port of bridge 7, port 1 routes towards the tunnel far
    end 10.0.2.9 (neighbour 50), tunnel interfaces 90 to 94 are ports of
    bridge 7 too."""

    A, B, C, D = "02:aa:00:00:00:0a", "02:aa:00:00:00:0b", "02:aa:00:00:00:0c", "02:aa:00:00:00:0d"
    TUN = {"vxlan": "02:aa:00:00:01:01", "pckoudp": "02:aa:00:00:01:02", "etherip": "02:aa:00:00:01:03",
           "eoip": "02:aa:00:00:01:04", "sreth": "02:aa:00:00:01:05",
           "srv6": "02:aa:00:00:01:06", "vxlan6": "02:aa:00:00:01:07"}
    LINES = [
        "portbridge add 0 7",
        "portvrf add 1 1",
        "myaddr4 add 10.0.2.1/32 0 1",
        f"neigh4 add 50 10.0.2.9 {H1} 1 {R1} 1",
        f"bridgemac add 7 {A} 0",
        f"bridgemac add 7 {B} 0",
        f"bridgevpls add 7 {C} 0 50 100 200",
        f"routedmac add 7 {D} 50",
    ] + [f"portbridge add {p} 7" for p in range(90, 95)] + [
        f"bridgevxlan4 add 7 {TUN['vxlan']} 10.0.2.1 10.0.2.9 50 100 1 90 300 400",
        f"bridgepckoudp4 add 7 {TUN['pckoudp']} 10.0.2.1 10.0.2.9 301 401 50 1 91",
        f"bridgeetherip4 add 7 {TUN['etherip']} 10.0.2.1 10.0.2.9 50 1 92",
        f"bridgeeoip4 add 7 {TUN['eoip']} 10.0.2.1 10.0.2.9 50 258 1 93",
        f"bridgesreth4 add 7 {TUN['sreth']} 10.0.2.1 10.0.2.9 50 1 94",
        f"bridgesrv6 add 7 {TUN['srv6']} 0 50 2001:db8::55",
        "myaddr6 add 2001:db8::1/128 0 1",
        "portbridge add 95 7",
        f"bridgevxlan6 add 7 {TUN['vxlan6']} 2001:db8::1 2001:db8::9 50 77 1 95 4789 4790",
        "bridgesrv add 7 1 2001:db8::77",
    ]

    def test_vxlan_over_ipv6(self):
        to = self.frame(self.TUN["vxlan6"], self.A)
        self.send(0, to)
        got = self.recv(1, "bridgevxlan6 destination")
        vx = bytes.fromhex("08000000") + (77).to_bytes(3, "big") + b"\x00" + to
        want = IPv6(src="2001:db8::1", dst="2001:db8::9", hlim=255, nh=17) / Raw(
            struct.pack("!HHHH", 4789, 4790, 8 + len(vx), 0) + vx)
        self.assertEqual(got.hex(), (mac(H1) + mac(R1) + b"\x86\xdd" + bytes(want)).hex())
        back = self.frame(self.A, self.TUN["vxlan6"], b"back over IPv6")
        vx = bytes.fromhex("08000000") + (77).to_bytes(3, "big") + b"\x00" + back
        self.send(1, Ether(dst=R1, src=H1) / IPv6(src="2001:db8::9", dst="2001:db8::1", nh=17) /
                  Raw(struct.pack("!HHHH", 4790, 4789, 8 + len(vx), 0) + vx))
        self.assertEqual(self.recv(0, "VXLAN over IPv6 back"), back)

    def test_segment_routed_bridge_service(self):
        to = self.frame(self.TUN["srv6"], self.A)
        self.send(0, to)
        got = self.recv(1, "bridgesrv6 destination")
        want = IPv6(src="2001:db8::55", dst="2001:db8::55", hlim=255, nh=143) / Raw(to)
        self.assertEqual(got.hex(), (mac(H1) + mac(R1) + b"\x86\xdd" + bytes(want)).hex())
        back = self.frame(self.A, self.TUN["srv6"], b"from the SID")
        self.send(1, Ether(dst=R1, src=H1) / IPv6(src="2001:db8::99", dst="2001:db8::77", nh=143) / Raw(back))
        self.assertEqual(self.recv(0, "bridged by the SID's route"), back)

    def frame(self, dst, src, payload=b"bridged frame"):
        return bytes(Ether(dst=dst, src=src, type=0x88B6) / Raw(payload))

    def test_known_addresses_are_switched_the_rest_punted(self):
        f = self.frame(self.B, self.A)
        self.send(0, f)
        self.assertEqual(self.recv(0, "A to B, both behind port 0"), f, "leaves unchanged, back out of port 0")
        for dst, src in ((self.A, "02:aa:00:00:00:ee"), ("02:aa:00:00:00:ee", self.A),
                         ("ff:ff:ff:ff:ff:ff", self.A)):
            with self.subTest(dst=dst, src=src):
                f = self.frame(dst, src)
                self.send(0, f)
                self.assertEqual(self.punted(0, "unknown address"), f)
        self.nothing(0, 1)
        # An IPv4 frame padded to 60 bytes is bridged without the padding.
        small = bytes(Ether(dst=self.B, src=self.A) / IP(src="10.7.0.1", dst="10.7.0.2") / UDP(sport=1, dport=2))
        self.send(0, small + b"\x00" * (60 - len(small)))
        self.assertEqual(self.recv(0, "padded IPv4"), small)

    def test_vpls_and_routed_mac(self):
        f = self.frame(self.C, self.A)
        self.send(0, f)
        got = self.recv(1, "VPLS destination")
        self.assertEqual(got.hex(), (mac(H1) + mac(R1) + b"\x88\x47" + lse(100, 0, 255) + lse(200, 1, 255) + f).hex())
        f = self.frame(self.D, self.A)
        self.send(0, f)
        self.assertEqual(self.recv(1, "routed MAC").hex(), (mac(H1) + mac(R1) + b"\x65\x58" + f).hex())

    def outer(self, proto, payload, back=False):
        src, dst = ("10.0.2.9", "10.0.2.1") if back else ("10.0.2.1", "10.0.2.9")
        return bytes(IP(src=src, dst=dst, ttl=255, id=0, flags=0, proto=proto) / Raw(payload))

    def udp(self, lport, fport, n, back):
        sport, dport = (fport, lport) if back else (lport, fport)
        return bytes(UDP(sport=sport, dport=dport, len=8 + n, chksum=0))

    def test_bridge_tunnels_both_ways(self):
        cases = {
            "vxlan": lambda f, r: self.outer(17, self.udp(300, 400, 8 + len(f), r) + bytes.fromhex("08000000") +
                                             (100).to_bytes(3, "big") + b"\x00" + f, r),
            "pckoudp": lambda f, r: self.outer(17, self.udp(301, 401, len(f), r) + f, r),
            "etherip": lambda f, r: self.outer(97, b"\x30\x00" + f, r),
            "eoip": lambda f, r: self.outer(47, bytes.fromhex("20016400") + len(f).to_bytes(2, "big") + b"\x02\x01" +
                                            f, r),
            "sreth": lambda f, r: self.outer(143, f, r),
        }
        for kind, wrap in cases.items():
            with self.subTest(kind):
                to = self.frame(self.TUN[kind], self.A, b"to the far end over " + kind.encode())
                self.send(0, to)
                got = self.recv(1, kind)
                self.assertEqual(got[:14], mac(H1) + mac(R1) + b"\x08\x00")
                self.assertEqual(got[14:].hex(), wrap(to, False).hex())
                # Back: from the far end to 10.0.2.1, bridged to A behind port 0.
                back = self.frame(self.A, self.TUN[kind], b"back from the far end over " + kind.encode())
                self.send(1, bytes(Ether(dst=R1, src=H1, type=0x0800)) + wrap(back, True))
                self.assertEqual(self.recv(0, f"{kind} back").hex(), back.hex())

    def test_delete_removes_both_directions(self):
        self.lab.ctl.send(f"bridgevxlan4 del 7 {self.TUN['vxlan']} 10.0.2.1 10.0.2.9 50 100 1 90 300 400")
        self.lab.sync()
        to = self.frame(self.TUN["vxlan"], self.A)
        self.send(0, to)
        self.assertEqual(self.punted(0, "the remote MAC is unknown again"), to)
        back = self.frame(self.A, self.TUN["vxlan"])
        rx = Ether(dst=R1, src=H1) / IP(src="10.0.2.9", dst="10.0.2.1") / UDP(sport=400, dport=300, chksum=0) / Raw(
            bytes.fromhex("0800000000006400") + back)
        self.send(1, rx)
        # No tunnel ends there any more: an ordinary packet to our address.
        self.assertEqual(Ether(self.punted(1, "local delivery"))[UDP].dport, 300)
        self.nothing(0)
        # The other tunnels stay.
        self.send(0, self.frame(self.TUN["etherip"], self.A))
        self.recv(1, "EtherIP still there")

    def test_eoip_length_is_checked_and_trims(self):
        back = self.frame(self.A, self.TUN["eoip"], b"x" * 40)
        def gre(length, extra=b""):
            return Ether(dst=R1, src=H1) / IP(src="10.0.2.9", dst="10.0.2.1", proto=47) / Raw(
                bytes.fromhex("20016400") + length.to_bytes(2, "big") + b"\x02\x01" + back + extra)
        self.send(1, gre(len(back) + 1))
        self.nothing(0)
        self.send(1, gre(len(back), b"trailing bytes"))
        self.assertEqual(self.recv(0, "trimmed to the EoIP length"), back)

    def test_bridge_cnt_and_tunnel_lines(self):
        self.send(0, self.frame(self.B, self.A))
        self.recv(0, "switched")
        self.long_report("vrf4_cnt ")
        n = len(self.frame(self.B, self.A))
        lines = self.lab.ctl.lines
        self.assertIn(f"bridge_cnt 7 02:aa:00:00:00:0a 1 {n} 0 0", lines)
        self.assertIn(f"bridge_cnt 7 02:aa:00:00:00:0b 0 0 1 {n}", lines)
        self.assertIn(f"bridge_cnt 7 02:aa:00:00:00:0c 0 0 0 0", lines)
        # The bridge tunnel heads: far end as source, far-end port first;
        # they name no neighbour, so no interface line follows them.
        line = self.lab.ctl.wait_for(lambda l: l.startswith("tunnel4_cnt 1 17 10.0.2.9 10.0.2.1 400 "), timeout=2)
        self.assertEqual(line, "tunnel4_cnt 1 17 10.0.2.9 10.0.2.1 400 300 0 0")
        self.assertFalse(self.lab.ctl.wait_for(lambda l: True, timeout=2).startswith("counter 90 "))


class Pppoe(Lab):
    LINES = CONFIG + [
        f"pppoe add 100 0 7 1 18 {H0} {R0}",
        "portvrf add 100 1",
        "route4 add 10.0.5.0/24 7 0.0.0.0 1",
    ]

    def session(self, proto, payload, sid=18):
        return bytes(Ether(dst=R0, src=H0, type=0x8864)) + bytes([0x11, 0, sid >> 8, sid & 0xFF]) + \
            (len(payload) + 2).to_bytes(2, "big") + proto.to_bytes(2, "big") + payload

    def test_session_both_ways(self):
        inner = ipv4("10.0.5.5", "10.0.2.2")
        self.send(0, self.session(0x0021, inner))
        f = Ether(self.recv(1, "session frame routed"))
        self.assertEqual((f.dst, f[IP].src, f[IP].ttl), (H1, "10.0.5.5", 63))
        # Towards the session: the neighbour's MACs, 0x8864, the session header, PPP IPv4.
        out = ipv4("10.0.2.2", "10.0.5.5")
        self.send(1, Ether(dst=R1, src=H1) / IP(out))
        got = self.recv(0, "routed into the session")
        routed = bytes(IP(ipv4("10.0.2.2", "10.0.5.5", ttl=63)))
        self.assertEqual(got.hex(), (mac(H0) + mac(R0) + b"\x88\x64\x11\x00\x00\x12" +
                                     (len(routed) + 2).to_bytes(2, "big") + b"\x00\x21" + routed).hex())

    def test_control_unknown_and_foreign_sessions(self):
        lcp = self.session(0xC021, bytes.fromhex("0101000a0506deadbeef"))
        for _ in range(15):  # more than the punt budget: control protocols are not limited
            self.send(0, lcp)
        got = self.lab.ends[CPU].recv_all(0.3)
        self.assertEqual(len(got), 15)
        self.assertEqual(got[0], struct.pack("!I", 0) + lcp)
        before = self.lab.port_counters()[0]
        self.send(0, self.session(0x0023, b"unknown protocol"))
        self.send(0, self.session(0x0021, ipv4("10.0.5.5", "10.0.2.2"), sid=19))
        self.nothing(1, CPU)
        after = self.lab.port_counters()[0]
        self.assertEqual(after["drop_pack"] - before["drop_pack"], 2)

    def test_delete_removes_both_directions(self):
        self.lab.ctl.send(f"pppoe del 100 0 7 1 18 {H0} {R0}")
        self.lab.sync()
        self.send(0, self.session(0x0021, ipv4("10.0.5.5", "10.0.2.2")))
        self.send(1, Ether(dst=R1, src=H1) / IP(ipv4("10.0.2.2", "10.0.5.5")))
        self.nothing(0, 1, CPU)

    def test_session_counter_line(self):
        sent = self.session(0x0021, ipv4("10.0.5.5", "10.0.2.2"))
        self.send(0, sent)
        self.recv(1, "routed")
        self.send(1, Ether(dst=R1, src=H1) / IP(ipv4("10.0.2.2", "10.0.5.5")))
        got = self.recv(0, "into the session")
        self.lab.need_export()
        # The session's line is part of the long report: skip the per-second ones.
        line = self.lab.ctl.wait_for(lambda l: l.startswith("counter 100 "), timeout=20)
        self.assertEqual(line, f"counter 100 1 {len(sent)} 1 {14 + len(ipv4('10.0.2.2', '10.0.5.5'))} 0 0")
        self.assertTrue(got)


class Xconnect(Lab):
    """Port 0 is cross-connected over neighbour 60 (behind port 1) with
    outer label 100, local label 200 and inner label 300."""

    LINES = [
        "mplspack add 1 1",
        f"neigh4 add 60 10.0.2.9 {H1} 1 {R1} 1",
        "xconnect add 0 0 60 100 200 300",
        "pwhelab add 210 5",
        "portvrf add 5 1",
        "route4 add 10.5.0.0/16 60 0.0.0.0 1",
    ]

    def test_pseudowire_received_again_on_its_port(self):
        inner = ipv4("10.0.9.9", "10.5.0.5")
        pw = bytes(Ether(dst="02:bb:00:00:00:03", src="02:bb:00:00:00:04", type=0x0800)) + inner
        self.send(1, eth(R1, H1, 0x8847, lse(210, 1, 64) + pw))
        f = Ether(self.recv(1, "routed as received on port 5"))
        self.assertEqual((f.dst, f.src, f[IP].dst, f[IP].ttl), (H1, R1, "10.5.0.5", 63))
        # What port 5 punts shows the inner frame's own MACs.
        arp = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src="02:bb:00:00:00:04", type=0x0806)) + b"\x00" * 28
        self.send(1, eth(R1, H1, 0x8847, lse(210, 1, 64) + arp))
        self.assertEqual(self.punted(5, "inner ARP"), arp)

    def test_both_directions(self):
        f = bytes(Ether(dst="02:bb:00:00:00:01", src="02:bb:00:00:00:02") / IP(src="1.1.1.1", dst="2.2.2.2") /
                  UDP(sport=5, dport=6) / Raw(b"over the pseudowire"))
        self.send(0, f)
        got = self.recv(1, "cross-connected")
        self.assertEqual(got.hex(), (mac(H1) + mac(R1) + b"\x88\x47" + lse(100, 0, 255) + lse(300, 1, 255) +
                                     f).hex())
        back = bytes(Ether(dst="02:bb:00:00:00:02", src="02:bb:00:00:00:01", type=0x88B6) / Raw(b"back"))
        self.send(1, eth(R1, H1, 0x8847, lse(200, 1, 64) + back))
        self.assertEqual(self.recv(0, "out of the pseudowire"), back)
        # Deleting the cross-connect ends both directions.
        self.lab.ctl.send("xconnect del 0 0 60 100 200 300")
        self.lab.sync()
        self.send(1, eth(R1, H1, 0x8847, lse(200, 1, 64) + back))
        self.nothing(0)


class PortServices(Lab):
    """Monitor, security group tags and local connections on the routed lab."""

    LINES = CONFIG

    def test_monitor_mirrors_one_in_n_cut_to_the_truncation(self):
        self.lab.ctl.send("monitor add 0 1 0 0 3 30")
        self.lab.sync()
        sent = [bytes(Ether(dst=R0, src=H0) / IP(ipv4("10.0.1.2", "10.0.2.2", payload=bytes([i]) * 40)))
                for i in range(7)]
        mirrored = []
        for i, f in enumerate(sent):
            self.send(0, f)
            got = self.lab.ends[1].recv_all(0.2)
            routed = [g for g in got if g[:12] == mac(H1) + mac(R1)]
            self.assertEqual(len(routed), 1, f"frame {i} is routed all the same")
            mirrored += [(i, g) for g in got if g not in routed]
        self.assertEqual([i for i, _ in mirrored], [0, 3, 6], "the first, fourth and seventh")
        self.assertEqual(mirrored[1][1], sent[3][:12 + 30], "received MACs and 30 bytes from the ethertype on")
        # Deleting the monitor stops the copies.
        self.lab.ctl.send("monitor del 0 1 0 0 3 30")
        self.lab.sync()
        for f in sent[:3]:
            self.send(0, f)
        self.assertEqual(len(self.lab.ends[1].recv_all(0.2)), 3)

    def test_sgt_set_on_one_port_written_on_the_other(self):
        self.lab.ctl.send("sgtset add 0 300", "sgttag add 1")
        self.lab.sync()
        inner = ipv4("10.0.1.2", "10.0.2.2")
        self.send(0, Ether(dst=R0, src=H0) / IP(inner))
        got = self.recv(1, "routed with the tag")
        self.assertEqual(got[12:22].hex(), "8909010100010" + "12c0800")
        self.assertEqual(got[22:], bytes(IP(ipv4("10.0.1.2", "10.0.2.2", ttl=63))))
        # A controller packet-out carries no tag.
        frame = bytes(Ether(dst=H1, src=R1) / IP(inner))
        self.lab.ends[CPU].send(b"\x00\x00\x00\x01" + frame)
        self.assertEqual(self.recv(1, "packet-out"), frame)
        # Received on the tagging port: untagged dropped, tagged taken apart.
        back = ipv4("10.0.2.2", "10.0.1.2")
        self.send(1, Ether(dst=R1, src=H1) / IP(back))
        self.nothing(0, CPU)
        self.send(1, bytes(Ether(dst=R1, src=H1, type=0x8909)) + bytes.fromhex("010100010007") + b"\x08\x00" + back)
        f = Ether(self.recv(0, "tagged frame routed"))
        self.assertEqual((f.type, f[IP].src, f[IP].ttl), (0x0800, "10.0.2.2", 63))

    def test_local_connection_to_a_port(self):
        self.lab.ctl.send("loconnifc add 0 1")
        self.lab.sync()
        f = bytes(Ether(dst="02:cc:00:00:00:01", src="02:cc:00:00:00:02", type=0x88B6) / Raw(b"as it came"))
        self.send(0, f)
        self.assertEqual(self.recv(1, "local connection"), f)
        self.lab.ctl.send("loconnifc del 0 1")
        self.lab.sync()
        self.send(0, f)
        self.nothing(1)


if __name__ == "__main__":
    lab.run_main(globals())
