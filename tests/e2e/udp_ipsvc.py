#!/usr/bin/python3
"""IP services through the UDP host: access lists, NAT, policers and QoS,
flowspec and policy routing, control-plane policing and inspection, the
per-port IP adjustments and sampling. Real zelko, UDP ports on loopback, the
test as the controller and on the far end of every port; frames built and
checked with scapy, checksums recomputed, counter lines compared as text.

Usage: udp_ipsvc.py [unittest names...]"""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from udp_lab import CONFIG, H0, H1, H2, R0, R1, UdpLab  # noqa: E402

from scapy.all import ICMP, IP, TCP, UDP, Dot1Q, Ether, Raw  # noqa: E402
from scapy.contrib.mpls import MPLS  # noqa: E402

ANY = "0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0"  # source and destination, both open


def rule(seq, action, proto=0, pmask=0, addrs=ANY, sport=0, smask=0, dport=0, dmask=0):
    """An access-list rule in its command-line form, from its seq on."""
    return f"{seq} {action} {proto} {pmask} {addrs} {sport} {smask} {dport} {dmask} 0 0 0 0 0 0"


def tcp(dport, sport=1234, src="10.0.1.2", dst="10.0.2.2", flags="A", options=(), payload=b"data"):
    return (Ether(dst=R0, src=H0) / IP(src=src, dst=dst, ttl=64) /
            TCP(sport=sport, dport=dport, flags=flags, options=list(options)) / Raw(payload))


def udp(dport, sport=5000, src="10.0.1.2", dst="10.0.2.2", payload=b"data", **kw):
    return Ether(dst=R0, src=H0) / IP(src=src, dst=dst, ttl=64) / UDP(sport=sport, dport=dport, **kw) / Raw(payload)


def icmp(dst="10.0.2.2", src="10.0.1.2", ident=7, smac=H0, dmac=R0):
    return Ether(dst=dmac, src=smac) / IP(src=src, dst=dst, ttl=64) / ICMP(id=ident, seq=1) / Raw(b"zelko")


def sums_ok(test, frame):
    """The IPv4 header checksum and the layer-4 one are what a full
    recomputation gives."""
    f = Ether(frame)
    want = Ether(frame)
    del want[IP].chksum
    for layer in (TCP, UDP, ICMP):
        if want.haslayer(layer) and not (layer is UDP and f[UDP].chksum == 0):
            del want[layer].chksum
    want = Ether(bytes(want))
    test.assertEqual(f[IP].chksum, want[IP].chksum, "IPv4 header checksum")
    for layer in (TCP, UDP, ICMP):
        if f.haslayer(layer):
            test.assertEqual(f[layer].chksum, want[layer].chksum, f"{layer.__name__} checksum")


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)
        self.lab.configure()
        # The punt budget is 0 until the counter export's first refill.
        time.sleep(0.15)

    def cmd(self, *lines):
        self.lab.ctl.send(*lines)
        self.lab.sync()

    # How long a frame expected to leave may take on a loaded machine, and
    # how long one expected to be dropped is waited for.
    LEAVES, DROPPED = 10, 0.5

    def through(self, frame, port=1, sender=0, wait=LEAVES):
        """Sends frame into port `sender` and returns what left `port` (None
        when nothing did within wait seconds)."""
        self.lab.ends[sender].send(frame)
        return self.lab.ends[port].recv(wait)

    def punted(self, frame, sender=0, wait=LEAVES):
        """Sends frame and returns the punt (header stripped) or None."""
        self.lab.ends[sender].send(frame)
        got = self.lab.ends[2].recv(wait)
        if got is None:
            return None
        self.assertEqual(got[:4], sender.to_bytes(4, "big"), "punt header names the receiving port")
        return got[4:]

    def quiet(self):
        for e in self.lab.ends:
            self.assertEqual(e.recv_all(0.15), [], "nothing else left the router")


class AccessLists(ServiceTest):
    def test_ingress_list_first_match_deny_punts_and_permit_forwards(self):
        self.cmd(f"inacl4 add 0 {rule(10, 'deny', 6, 255, dport=23, dmask=65535)}",
                 f"inacl4 add 0 {rule(20, 'permit')}")
        got = self.through(tcp(80))
        self.assertIsNotNone(got, "permitted TCP to port 80 was not forwarded")
        self.assertEqual(Ether(got)[TCP].dport, 80)
        p = self.punted(tcp(23))
        self.assertIsNotNone(p, "denied TCP to port 23 did not reach the controller")
        self.assertEqual(Ether(p)[TCP].dport, 23)
        self.quiet()

    def test_empty_list_punts_and_a_del_of_a_missing_list_creates_none(self):
        # A controller clean-up on a port without a list leaves it passing.
        self.cmd(f"inacl4 del 0 {rule(10, 'deny')}")
        self.assertIsNotNone(self.through(icmp()))
        self.cmd(f"inacl4 add 0 {rule(10, 'permit')}", f"inacl4 del 0 {rule(10, 'permit')}")
        self.assertIsNotNone(self.punted(icmp()), "an existing empty list sends all to the controller")
        self.quiet()

    def test_egress_list_of_the_neighbours_port(self):
        self.cmd(f"outacl4 add 1 {rule(10, 'deny', 17, 255)}", f"outacl4 add 1 {rule(20, 'permit')}")
        self.assertIsNotNone(self.through(tcp(80)))
        self.assertIsNotNone(self.punted(udp(53)), "UDP denied on the way out goes to the controller")
        self.quiet()

    def test_long_list_sent_line_by_line_is_in_force(self):
        lines = [f"inacl4 add 0 {rule(10 * (i + 1), 'deny', 17, 255, dport=10000 + i, dmask=65535)}"
                 for i in range(3000)]
        self.cmd(*lines, f"inacl4 add 0 {rule(99999, 'permit')}")
        self.assertIsNotNone(self.punted(udp(10000 + 1234)), "a rule from the middle of the list denies")
        self.assertIsNotNone(self.through(udp(9999)), "the last rule permits")
        self.quiet()

    def test_punt_rule_ignores_the_budget(self):
        self.cmd(f"inacl4 add 0 {rule(10, 'punt')}")
        n = 40
        for _ in range(n):
            self.lab.ends[0].send(icmp())
        got = [self.lab.ends[2].recv()]
        got += self.lab.ends[2].recv_all(0.3)
        self.assertEqual(len(got), n, "a punt rule punts every frame, budget or not")


class Nat(ServiceTest):
    def setUp(self):
        super().setUp()
        self.cmd(f"natcfg4 add 1 {rule(10, 'permit', 6, 255)}", f"natcfg4 add 1 {rule(20, 'permit', 17, 255)}",
                 f"natcfg4 add 1 {rule(30, 'permit', 1, 255)}",
                 "nattrns4 add 1 6 10.0.1.2 1234 10.0.2.2 80 192.0.2.1 40000 10.0.2.2 80",
                 "nattrns4 add 1 17 10.0.1.2 5000 10.0.2.2 53 192.0.2.1 40001 10.0.2.2 5353",
                 "nattrns4 add 1 1 10.0.1.2 5 10.0.2.2 5 192.0.2.1 5 10.0.2.2 9")

    def test_tcp_udp_and_icmp_rewritten_with_valid_checksums(self):
        cases = [
            (tcp(80, options=[("MSS", 1460)]), TCP, (40000, 80)),
            (udp(53), UDP, (40001, 5353)),
            (icmp(ident=5), ICMP, None),
        ]
        for sent, layer, ports in cases:
            with self.subTest(layer=layer.__name__):
                got = self.through(sent)
                self.assertIsNotNone(got)
                f = Ether(got)
                self.assertEqual((f[IP].src, f[IP].dst, f[IP].ttl), ("192.0.2.1", "10.0.2.2", 63))
                if ports:
                    self.assertEqual((f[layer].sport, f[layer].dport), ports)
                else:
                    self.assertEqual(f[ICMP].id, 9)
                self.assertEqual(bytes(f[layer].payload), bytes(sent[layer].payload))
                sums_ok(self, got)

    def test_udp_without_checksum_keeps_none(self):
        sent = Ether(bytes(udp(53)))
        sent[UDP].chksum = 0
        f = Ether(self.through(sent))
        self.assertEqual((f[IP].src, f[UDP].sport, f[UDP].chksum), ("192.0.2.1", 40001, 0))
        sums_ok(self, bytes(f))

    def test_selected_flow_without_translation_punts_and_fragments_pass_untranslated(self):
        p = self.punted(tcp(81))
        self.assertIsNotNone(p, "a flow the selection permits and no translation names goes up")
        self.assertEqual(Ether(p)[IP].src, "10.0.1.2")
        frag = Ether(dst=R0, src=H0) / IP(src="10.0.1.2", dst="10.0.2.2", flags="MF", ttl=64) / \
            TCP(sport=1234, dport=80) / Raw(b"x" * 16)
        f = Ether(self.through(frag))
        self.assertEqual((f[IP].src, f[TCP].sport), ("10.0.1.2", 1234), "a fragment is not translated")
        self.cmd("nattrns4 add 1 6 10.0.1.2 1234 10.0.2.2 81 192.0.2.1 40002 10.0.2.2 81")
        f = Ether(self.through(tcp(81)))
        self.assertEqual((f[IP].src, f[TCP].sport), ("192.0.2.1", 40002))
        self.quiet()


class NatRandom(ServiceTest):
    """Many translations of random addresses and ports: every checksum the
    adjustments leave is the one a full recomputation gives."""

    def test_random_translations_keep_checksums_valid(self):
        import random
        from scapy.all import ICMPv6EchoRequest, IPv6
        rnd = random.Random(13)
        self.cmd(f"natcfg4 add 1 {rule(10, 'permit')}", "natcfg6 add 1 10 permit 0 0 :: :: :: :: 0 0 0 0 0 0 0 0 0 0",
                 *CONFIG6)
        a4 = lambda: "10.%d.%d.%d" % (rnd.randrange(256), rnd.randrange(256), rnd.randrange(1, 255))
        a6 = lambda: "fd%02x:%x::%x" % (rnd.randrange(256), rnd.randrange(65536), rnd.randrange(1, 65536))
        port = lambda: rnd.randrange(1, 65536)
        cases, lines = [], []
        for i in range(120):
            v6 = i % 2 == 1
            proto = rnd.choice([6, 17, 58 if v6 else 1])
            src, dst, nsrc = (a6(), a6(), a6()) if v6 else (a4(), a4(), a4())
            sp, dp, nsp, ndp = port(), port(), port(), port()
            if proto in (1, 58):
                sp = dp
                nsp = sp  # the identifier is the one port an echo has
            # The destination stays: it must still route to port 1.
            ndst = "fd02::2" if v6 else "10.0.2.2"
            lines.append(f"nattrns{6 if v6 else 4} add 1 {proto} {src} {sp} {ndst} {dp} {nsrc} {nsp} {ndst} {ndp}")
            payload = Raw(bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 40))))
            l3 = IPv6(src=src, dst=ndst, hlim=64) if v6 else IP(src=src, dst=ndst, ttl=rnd.randrange(3, 256))
            l4 = {6: TCP(sport=sp, dport=dp, flags="A"), 17: UDP(sport=sp, dport=dp),
                  1: ICMP(id=dp, seq=1), 58: ICMPv6EchoRequest(id=dp, seq=1)}[proto]
            cases.append((Ether(dst=R0, src=H0) / l3 / l4 / payload, v6, proto, nsrc, nsp, ndp))
        self.cmd(*lines)
        for sent, v6, proto, nsrc, nsp, ndp in cases:
            got = self.through(sent)
            self.assertIsNotNone(got, sent.summary())
            f = Ether(got)
            l3 = f[IPv6] if v6 else f[IP]
            self.assertEqual(l3.src, nsrc)
            if proto in (6, 17):
                layer = TCP if proto == 6 else UDP
                self.assertEqual((f[layer].sport, f[layer].dport), (nsp, ndp))
            else:
                self.assertEqual((f[ICMPv6EchoRequest] if v6 else f[ICMP]).id, ndp)
            if v6:
                sums6_ok(self, got)
            else:
                sums_ok(self, got)


class Policers(ServiceTest):
    def test_port_input_rate_limits_per_interval(self):
        self.lab.need_export()  # the refill comes from the counter export
        # Port 0 cannot carry a rate (its id would be 0): police port 1.
        self.cmd("ratein add 0 1000 100", "ratein add 1 1000 100")
        time.sleep(0.25)
        sent = icmp(dst="10.0.1.2", src="10.0.2.2", smac=H1, dmac=R1)
        self.assertIsNotNone(self.through(icmp()), "port 0 stays unpoliced")
        time.sleep(0.15)
        start = time.time()
        for _ in range(100):
            self.lab.ends[1].send(sent)
        got = [self.lab.ends[0].recv()]
        got += self.lab.ends[0].recv_all(0.3)
        self.assertNotIn(None, got)
        # Every frame that passed went through between the first send and
        # the last arrival (the waits after it aside).
        window = time.time() - 0.3 - start
        per = -(-1000 // (len(bytes(sent)) - 14))  # the frame that crosses the allowance passes
        # The burst may straddle a refill: one or two intervals' worth, more
        # only when a loaded machine spread it over more than a tick (refills
        # are at least 100 ms apart).
        self.assertGreaterEqual(len(got), per - 1)
        self.assertLessEqual(len(got), per * (2 + int(window / 0.1)), f"{window:.3f} s")
        self.cmd("ratein del 1 1000 100")
        for _ in range(100):
            self.lab.ends[1].send(sent)
        got = [self.lab.ends[0].recv()]
        self.assertEqual(len(got + self.lab.ends[0].recv_all(0.3)), 100, "the rate is gone with its del")

    def test_qos_permit_rule_meters_and_deny_rule_passes(self):
        self.cmd(f"inqos4 add 0 7 {rule(10, 'deny', 17, 255)}", f"inqos4 add 0 7 {rule(20, 'permit')}",
                 "inqos add 7 0 100")
        self.assertIsNotNone(self.through(udp(53)), "a deny rule lets its frames through unpoliced")
        self.assertIsNone(self.through(icmp(), wait=self.DROPPED), "a rate of 0 drops what its permit rule matches")
        self.cmd("inqos del 7 0 100", "inqos4 add 0 9 " + rule(20, "permit"))
        self.assertIsNone(self.through(icmp(), wait=self.DROPPED), "a meter without a policer drops")


class FlowspecAndPolicyRouting(ServiceTest):
    def test_flowspec_rate_zero_drops_and_flowdis_exempts(self):
        self.cmd(f"flowspec4 add 1 0 0 100 {rule(10, 'permit', 17, 255)}")
        self.assertIsNone(self.through(udp(53), wait=self.DROPPED))
        self.assertIsNotNone(self.through(tcp(80)))
        self.cmd("flowdis4 add 0 1")
        self.assertIsNotNone(self.through(udp(53)), "flowdis4 exempts the port")
        self.cmd("flowdis4 add 0 0", f"flowspec4 del 1 0 0 100 {rule(10, 'permit')}")
        self.assertIsNotNone(self.through(udp(53)), "the deleted rule limits nothing")

    def test_next_hop_label_and_vrf_rules(self):
        self.cmd(f"pbr4hop add 1 0 102 {rule(10, 'permit', 1, 255, '0.0.0.0 0.0.0.0 198.51.100.0 255.255.255.0')}",
                 f"pbr4lab add 1 0 101 16 {rule(20, 'permit', 17, 255)}",
                 f"pbr4vrf add 1 7 0 {rule(30, 'permit', 6, 255, sport=999, smask=65535)}",
                 "route4 add 10.9.0.0/16 101 10.0.2.2 7")
        # Next hop: no route for the destination, out of the subinterface.
        f = Ether(self.through(icmp(dst="198.51.100.7")))
        self.assertEqual((f.dst, f[Dot1Q].vlan, f[IP].dst, f[IP].ttl), (H2, 100, "198.51.100.7", 63))
        sums_ok(self, bytes(f))
        # Label: one entry, label 16, bottom of stack, the new TTL.
        f = Ether(self.through(udp(53)))
        self.assertEqual(f.type, 0x8847)
        m = MPLS(bytes(f.payload)[:4])
        self.assertEqual((m.label, m.s, m.cos, m.ttl), (16, 1, 0, 63))
        self.assertEqual(IP(bytes(f.payload)[4:]).dst, "10.0.2.2")
        # VRF: routed by VRF 7's routes, the TTL lowered once.
        f = Ether(self.through(tcp(80, sport=999, dst="10.9.1.1")))
        self.assertEqual((f.dst, f[IP].ttl), (H1, 63))
        self.assertIsNotNone(self.punted(tcp(80, sport=999, dst="10.0.2.2")), "VRF 7 has no route for it")
        self.cmd(f"pbr4vrf add 1 8 0 {rule(30, 'permit', 6, 255, sport=999, smask=65535)}")
        self.assertIsNone(self.through(tcp(80, sport=999, dst="10.9.1.1"), wait=self.DROPPED), "a VRF without an entry drops")
        self.quiet()


class CoppAndInspection(ServiceTest):
    def test_copp_without_rules_punts_then_only_permit_rules_go_up(self):
        self.assertIsNotNone(self.punted(icmp(dst="10.0.1.1")))
        self.cmd(f"copp4 add 1 {rule(10, 'permit', 1, 255)}", f"copp4 add 1 {rule(20, 'punt', 17, 255)}")
        self.assertIsNotNone(self.punted(icmp(dst="10.0.1.1")))
        self.assertIsNone(self.punted(udp(53, dst="10.0.1.1"), wait=self.DROPPED), "a punt rule of CoPP drops")
        self.assertIsNone(self.punted(tcp(22, dst="10.0.1.1"), wait=self.DROPPED), "no match drops")
        self.quiet()

    def test_sessions_pass_deny_all_lists_both_ways(self):
        self.cmd(f"inacl4 add 1 {rule(10, 'deny')}", f"outacl4 add 1 {rule(10, 'deny')}",
                 "inspect4 add 1 6 10.0.2.2 80 10.0.1.2 1234")
        # The flow as it arrives on port 1, and the same flow reversed leaving it.
        reply = Ether(dst=R1, src=H1) / IP(src="10.0.2.2", dst="10.0.1.2") / TCP(sport=80, dport=1234) / Raw(b"r")
        self.assertIsNotNone(self.through(reply, port=0, sender=1))
        self.assertIsNotNone(self.through(tcp(80)), "the reversed session passes the egress list")
        self.assertIsNotNone(self.punted(tcp(81)), "no session: the deny rule sends it up")
        self.quiet()


class Adjustments(ServiceTest):
    def test_mss_clamp_ttl_set_and_path_mtu(self):
        self.cmd("tcpmss4in add 0 1400", "ttlset4out add 1 1")
        syn = tcp(80, flags="S", options=[("NOP", None), ("NOP", None), ("Timestamp", (1, 2)), ("MSS", 1460)])
        f = Ether(self.through(syn))
        self.assertEqual(dict((k, v) for k, v in f[TCP].options if k == "MSS")["MSS"], 1400)
        self.assertEqual(f[IP].ttl, 1)
        sums_ok(self, bytes(f))
        small = tcp(80, flags="S", options=[("MSS", 1300)])
        self.assertEqual(Ether(self.through(small))[TCP].options, [("MSS", 1300)])
        self.cmd("pmtud4in add 0 100")
        big = udp(53, payload=b"x" * 100)
        self.assertIsNotNone(self.punted(big), "larger than the path MTU: to the controller")
        self.assertIsNotNone(self.through(udp(53, payload=b"x" * 72)), "exactly 100 bytes pass")
        self.quiet()

    def test_sampled_copy_carries_port_with_bit_31(self):
        self.cmd("sampler4 add 1 1")
        sent = icmp()
        got = self.through(sent)
        self.assertIsNotNone(got)
        copy = self.lab.ends[2].recv(0.5)
        self.assertIsNotNone(copy, "no sampled copy")
        self.assertEqual(copy[:4], b"\x80\x00\x00\x00")
        self.assertEqual(copy[4:16], bytes(sent)[:12], "the MACs as received")
        self.assertEqual(copy[16:18], b"\x08\x00")
        ip = IP(copy[18:])
        self.assertEqual((ip.dst, ip.ttl), ("10.0.2.2", 63))
        self.assertEqual(copy[18:], bytes(Ether(got)[IP]))


ANY6 = ":: :: :: ::"
CONFIG6 = [f"neigh6 add 300 fd01::2 {H0} 1 {R0} 0", f"neigh6 add 301 fd02::2 {H1} 1 {R1} 1",
           "myaddr6 add fd01::1/128 0 1"]


def ip6(l4, src="fd01::2", dst="fd02::2", hlim=64, frag=False):
    from scapy.all import IPv6, IPv6ExtHdrFragment
    hdr = IPv6(src=src, dst=dst, hlim=hlim)
    if frag:
        hdr = hdr / IPv6ExtHdrFragment(m=1, id=9)
    return Ether(dst=R0, src=H0) / hdr / l4


def sums6_ok(test, frame):
    from scapy.all import ICMPv6EchoRequest
    for layer in (TCP, UDP, ICMPv6EchoRequest):
        f = Ether(frame)
        if f.haslayer(layer):
            want = Ether(frame)
            name = "cksum" if layer is ICMPv6EchoRequest else "chksum"
            delattr(want[layer], name)
            want = Ether(bytes(want))
            test.assertEqual(getattr(f[layer], name), getattr(want[layer], name), f"{layer.__name__} checksum")


class Ipv6Services(ServiceTest):
    def setUp(self):
        super().setUp()
        self.cmd(*CONFIG6)

    def test_nat_rewrites_tcp_udp_and_echo_with_valid_checksums(self):
        from scapy.all import ICMPv6EchoRequest, IPv6
        self.cmd(f"natcfg6 add 1 10 permit 0 0 {ANY6} 0 0 0 0 0 0 0 0 0 0",
                 "nattrns6 add 1 6 fd01::2 1234 fd02::2 80 2001:db8::1 40000 fd02::2 8080",
                 "nattrns6 add 1 17 fd01::2 5000 fd02::2 53 2001:db8::1 40001 fd02::2 53",
                 "nattrns6 add 1 58 fd01::2 7 fd02::2 7 2001:db8::1 7 fd02::2 9")
        cases = [(ip6(TCP(sport=1234, dport=80, flags="S") / Raw(b"t")), TCP, (40000, 8080)),
                 (ip6(UDP(sport=5000, dport=53) / Raw(b"u")), UDP, (40001, 53)),
                 (ip6(ICMPv6EchoRequest(id=7, seq=1, data=b"e")), ICMPv6EchoRequest, None)]
        for sent, layer, ports in cases:
            with self.subTest(layer=layer.__name__):
                got = self.through(sent)
                self.assertIsNotNone(got)
                f = Ether(got)
                self.assertEqual((f[IPv6].src, f[IPv6].dst, f[IPv6].hlim), ("2001:db8::1", "fd02::2", 63))
                if ports:
                    self.assertEqual((f[layer].sport, f[layer].dport), ports)
                else:
                    self.assertEqual(f[layer].id, 9)
                sums6_ok(self, got)
        self.assertIsNotNone(self.punted(ip6(UDP(sport=5001, dport=53))), "selected, no translation: up")
        self.quiet()

    def test_ingress_list_punts_fragments_and_matches_the_flow_label(self):
        from scapy.all import IPv6
        self.cmd(f"inacl6 add 0 10 deny 0 0 {ANY6} 0 0 0 0 0 0 77 1048575 0 0",
                 f"inacl6 add 0 20 permit 0 0 {ANY6} 0 0 0 0 0 0 0 0 0 0")
        self.assertIsNotNone(self.through(ip6(UDP(sport=1, dport=2))))
        labelled = ip6(UDP(sport=1, dport=2))
        labelled[IPv6].fl = 77
        self.assertIsNotNone(self.punted(labelled), "rule 10 matches the flow label")
        self.assertIsNotNone(self.punted(ip6(UDP(sport=1, dport=2), frag=True)), "a fragment goes up")
        self.assertIsNotNone(self.punted(ip6(UDP(sport=1, dport=2), hlim=2)), "hop limit below 3 goes up")
        self.quiet()

    def test_copp6_and_the_hop_by_hop_header(self):
        from scapy.all import ICMPv6EchoRequest, IPv6ExtHdrHopByHop
        self.cmd(f"copp6 add 1 10 permit 58 255 {ANY6} 0 0 0 0 0 0 0 0 0 0")
        self.assertIsNotNone(self.punted(ip6(ICMPv6EchoRequest(id=1), dst="fd01::1")))
        self.assertIsNone(self.punted(ip6(UDP(sport=1, dport=2), dst="fd01::1"), wait=self.DROPPED), "no CoPP rule: dropped")
        self.assertIsNotNone(self.punted(ip6(IPv6ExtHdrHopByHop() / UDP(sport=1, dport=2))),
                             "a hop-by-hop header goes to the controller")
        self.quiet()


class BridgedIp(unittest.TestCase):
    """Ports 0 and 1 bridge (bridge 7); IP frames pass port 0's settings."""
    A, B = "02:aa:00:00:00:0a", "02:aa:00:00:00:0b"

    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)
        self.lab.configure(["portbridge add 0 7", "portbridge add 1 7", f"bridgemac add 7 {self.A} 0",
                            f"bridgemac add 7 {self.B} 1", "tcpmss4in add 0 1200",
                            f"inacl4 add 0 {rule(10, 'permit', 6, 255)}", f"inacl4 add 0 {rule(20, 'punt', 17, 255)}"])
        time.sleep(0.15)  # the first punt budget

    def test_syn_clamped_permit_bridged_and_the_rest_to_the_controller(self):
        syn = Ether(dst=self.B, src=self.A) / IP(src="10.7.0.1", dst="10.7.0.2", ttl=5) / \
            TCP(sport=1, dport=2, flags="S", options=[("MSS", 1460)])
        self.lab.ends[0].send(syn)
        got = self.lab.ends[1].recv(0.5)
        self.assertIsNotNone(got)
        f = Ether(got)
        self.assertEqual((f.src, f.dst, f[IP].ttl, f[TCP].options), (self.A, self.B, 5, [("MSS", 1200)]))
        sums_ok(self, got)
        # A punt rule of a bridging port's list is a punt within the budget.
        dgram = Ether(dst=self.B, src=self.A) / IP(src="10.7.0.1", dst="10.7.0.2") / UDP(sport=1, dport=2)
        self.lab.ends[0].send(dgram)
        p = self.lab.ends[2].recv(0.5)
        self.assertIsNotNone(p)
        self.assertEqual(p, b"\x00\x00\x00\x00" + bytes(dgram))
        self.assertEqual(self.lab.ends[1].recv_all(0.2), [])


class Reports(ServiceTest):
    """The rule, translation and session counter lines of a long report."""

    def test_counter_lines_of_every_rule_list(self):
        self.lab.need_export()
        self.cmd(f"inacl4 add 0 {rule(10, 'permit')}", f"outacl4 add 1 {rule(10, 'permit')}",
                 f"inqos4 add 0 3 {rule(10, 'deny')}", f"outqos4 add 1 3 {rule(10, 'deny')}",
                 f"flowspec4 add 1 0 1000 100 {rule(10, 'deny')}", f"pbr4norm add 1 0 0 {rule(10, 'permit')}",
                 f"natcfg4 add 1 {rule(10, 'deny')}", f"copp4 add 1 {rule(10, 'permit', 1, 255)}",
                 "nattrns4 add 1 17 10.0.1.2 5000 10.0.2.2 53 192.0.2.1 40001 10.0.2.2 53",
                 "inspect4 add 0 17 10.0.1.2 5000 10.0.2.2 53")
        fwd = udp(53, payload=b"x" * 20)  # IP length 48
        for _ in range(2):
            self.assertIsNotNone(self.through(fwd))
        self.assertIsNotNone(self.punted(icmp(dst="10.0.1.1")))  # IP length 33
        frame_len = len(bytes(fwd))
        want = {
            "inspect4_cnt 0 17 10.0.1.2 10.0.2.2 5000 53 2 %d 0 0" % (2 * frame_len),
            "inacl4_cnt 0 10 1 33",  # the session passed the UDP frames
            "inqos4_cnt 0 10 3 129",
            "outacl4_cnt 1 10 2 96",
            "outqos4_cnt 1 10 2 100",
            "flowspec4_cnt 1 10 3 129",
            "pbracl4_cnt 1 10 3 129",
            "natacl4_cnt 1 10 1 33",  # the translated flow is no rule's
            "coppacl4_cnt 1 10 1 33",
            "nattrns4_cnt 1 17 10.0.1.2 10.0.2.2 5000 53 2 %d" % (2 * frame_len),
        }
        seen = set()
        deadline = time.time() + 20
        while want - seen and time.time() < deadline:
            line = self.lab.ctl.wait_for(lambda l: l.split(" ")[0].endswith("_cnt"), timeout=20)
            seen.add(line)
        self.assertEqual(want - seen, set(), "missing lines; got %r" % sorted(
            l for l in seen if not l.startswith(("route4_cnt", "vrf", "neigh_cnt", "mpls_cnt"))))


if __name__ == "__main__":
    lab.run_main(globals())
