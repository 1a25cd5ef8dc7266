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

import struct  # noqa: E402

from scapy.all import GRE, ICMP, IP, UDP, Ether, IPv6, Raw  # noqa: E402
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

        # A fragment of a GRE packet goes to the controller and is not the
        # tunnel's; GRE from an address no tunnel names is ordinary traffic
        # to our address (punted as well).
        for src, flags in (("10.0.1.9", "MF"), ("10.0.1.99", 0)):
            rx = Ether(dst=R0, src=H0) / IP(src=src, dst="10.0.1.1", flags=flags) / GRE() / inner("10.9.0.5", "10.0.2.2")
            self.lab.ends[0].send(rx)
            got = self.lab.ends[2].recv()
            self.assertIsNotNone(got, f"GRE from {src} flags {flags} not punted")
            self.assertEqual(IP(got[4 + 14:]).src, src)
            self.assertEqual(self.lab.ends[1].recv_all(0.1), [])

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


# Tunnels carried in IP and in UDP, each into its own tunnel interface
# (92..) and routed prefix 10.(20+i).0.0/16; the far ends are 10.0.1.2x.
KINDS = {
    "ipip4": ("ipip4 add 20 92 0 10.0.1.1 10.0.1.20 {H0} 1 {R0}", 4, lambda p: p),
    "l3tp4": ("l3tp4 add 21 93 0 10.0.1.1 10.0.1.21 {H0} 1 {R0} 7", 115,
              lambda p: bytes.fromhex("00000007") + b"\x00\x21" + p),
    "tmux4": ("tmux4 add 22 94 0 10.0.1.1 10.0.1.22 {H0} 1 {R0} 9", 18,
              lambda p: struct.pack("!HB", len(p) + 4, 4) + bytes([((len(p) + 4) >> 8) ^ ((len(p) + 4) & 0xFF) ^ 4]) + p),
    "l2tp4": ("l2tp4 add 23 95 0 10.0.1.1 10.0.1.23 {H0} 1 {R0} 1701 1702 65538", 17,
              lambda p: struct.pack("!HHHH", 1701, 1702, 8 + 12 + len(p), 0) +
              bytes.fromhex("0202000100020000ff030021") + p),
    "amt4": ("amt4 add 24 96 0 10.0.1.1 10.0.1.24 {H0} 1 {R0} 2268 2269", 17,
             lambda p: struct.pack("!HHHH", 2268, 2269, 8 + 2 + len(p), 0) + b"\x06\x00" + p),
}


def swap_udp(payload):
    """The same UDP payload as the far end sends it: ports swapped."""
    return payload[2:4] + payload[0:2] + payload[4:]


class RoutedTunnels(unittest.TestCase):
    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)
        lines = list(CONFIG)
        for i, (cmd, _, _) in enumerate(KINDS.values()):
            lines += [f"portvrf add {92 + i} 1", cmd.format(H0=H0, R0=R0),
                      f"route4 add 10.{20 + i}.0.0/16 {20 + i} 0.0.0.0 1"]
        lines += ["myaddr6 add 2001:db8::1/128 0 1", "portvrf add 97 1",
                  f"gre6 add 30 97 0 2001:db8::1 2001:db8::9 {H0} 1 {R0}", "route4 add 10.30.0.0/16 30 0.0.0.0 1",
                  "myaddr4 add 10.0.1.7/32 0 1", "portvrf add 98 1",
                  f"mgre4 add 31 98 0 10.0.1.1 10.0.1.7 10.0.1.6 {H0} 1 {R0}",
                  "route4 add 10.31.0.0/16 31 0.0.0.0 1", "portvrf add 99 1",
                  f"l2tp6 add 32 99 0 2001:db8::1 2001:db8::23 {H0} 1 {R0} 1701 1702 65538",
                  "route4 add 10.32.0.0/16 32 0.0.0.0 1"]
        self.lab.configure(lines)

    def into(self, dst):
        self.lab.ends[1].send(Ether(dst=R1, src=H1) / inner("10.0.2.2", dst))
        got = self.lab.ends[0].recv()
        self.assertIsNotNone(got, f"nothing left towards the far end of {dst}")
        self.assertEqual(got[:12], bytes.fromhex(H0.replace(":", "") + R0.replace(":", "")))
        return got[12:]

    def out_of(self, outer, src):
        self.lab.ends[0].send(bytes(Ether(dst=R0, src=H0, type=0x0800 if isinstance(outer, IP) else 0x86DD)) +
                              bytes(outer))
        got = self.lab.ends[1].recv()
        self.assertIsNotNone(got, f"nothing came out of the tunnel from {src}")
        f = Ether(got)
        self.assertEqual((f.dst, f[IP].src, f[IP].dst, f[IP].ttl), (H1, src, "10.0.2.2", 63))

    def test_each_kind_both_ways(self):
        for i, (kind, (_, proto, wrap)) in enumerate(KINDS.items()):
            with self.subTest(kind):
                far = f"10.0.1.{20 + i}"
                routed = bytes(inner("10.0.2.2", f"10.{20 + i}.0.5", 63))
                want = IP(src="10.0.1.1", dst=far, ttl=255, id=0, flags=0, proto=proto) / Raw(wrap(routed))
                self.assertEqual(self.into(f"10.{20 + i}.0.5").hex(), (b"\x08\x00" + bytes(want)).hex())
                body = wrap(bytes(inner(f"10.{20 + i}.0.5", "10.0.2.2")))
                if proto == 17:
                    body = swap_udp(body)
                self.out_of(IP(src=far, dst="10.0.1.1", proto=proto) / Raw(body), f"10.{20 + i}.0.5")
        with self.subTest("gre6"):
            routed = bytes(inner("10.0.2.2", "10.30.0.5", 63))
            want = IPv6(src="2001:db8::1", dst="2001:db8::9", hlim=255, nh=47) / Raw(b"\x00\x00\x08\x00" + routed)
            self.assertEqual(self.into("10.30.0.5").hex(), (b"\x86\xdd" + bytes(want)).hex())
            self.out_of(IPv6(src="2001:db8::9", dst="2001:db8::1", nh=47) / GRE() / inner("10.30.0.5", "10.0.2.2"),
                        "10.30.0.5")
        with self.subTest("l2tp6"):
            routed = bytes(inner("10.0.2.2", "10.32.0.5", 63))
            wrap = KINDS["l2tp4"][2]
            want = IPv6(src="2001:db8::1", dst="2001:db8::23", hlim=255, nh=17) / Raw(wrap(routed))
            self.assertEqual(self.into("10.32.0.5").hex(), (b"\x86\xdd" + bytes(want)).hex())
            self.out_of(IPv6(src="2001:db8::23", dst="2001:db8::1", nh=17) /
                        Raw(swap_udp(wrap(bytes(inner("10.32.0.5", "10.0.2.2"))))), "10.32.0.5")
        with self.subTest("mgre4"):
            got = IP(self.into("10.31.0.5")[2:])
            self.assertEqual((got.src, got.dst, got.proto), ("10.0.1.1", "10.0.1.7", 47))
            # The head takes packets from the address of token 7 to that of token 6.
            self.out_of(IP(src="10.0.1.6", dst="10.0.1.7") / GRE() / inner("10.31.0.5", "10.0.2.2"), "10.31.0.5")

    def test_control_messages_punted_bad_inner_dropped(self):
        ip = inner("10.20.0.5", "10.0.2.2")
        cpu, host = self.lab.ends[2], self.lab.ends[1]
        punts = [
            ("l3tp PPP LCP", IP(src="10.0.1.21", dst="10.0.1.1", proto=115) /
             Raw(bytes.fromhex("00000007c021") + b"lcp")),
            ("l2tp control message", IP(src="10.0.1.23", dst="10.0.1.1") /
             UDP(sport=1702, dport=1701, chksum=0) / Raw(bytes.fromhex("c80200140001000000000000"))),
            ("l2tp PPP LCP", IP(src="10.0.1.23", dst="10.0.1.1") /
             UDP(sport=1702, dport=1701, chksum=0) / Raw(bytes.fromhex("0202000100020000ff03c021") + b"lcp")),
            ("amt request", IP(src="10.0.1.24", dst="10.0.1.1") /
             UDP(sport=2269, dport=2268, chksum=0) / Raw(bytes.fromhex("0300000000000000"))),
        ]
        for what, pkt in punts:
            with self.subTest(what):
                self.lab.ends[0].send(Ether(dst=R0, src=H0) / pkt)
                got = cpu.recv()
                self.assertIsNotNone(got, what)
                # Local delivery comes after the TTL step.
                pkt[IP].ttl -= 1
                self.assertEqual(got.hex(), (b"\x00\x00\x00\x00" + bytes(Ether(dst=R0, src=H0) / pkt)).hex())
        drops = [
            ("tmux length 3", IP(src="10.0.1.22", dst="10.0.1.1", proto=18) / Raw(b"\x00\x03\x04\x07" + bytes(ip))),
            ("tmux length beyond the packet", IP(src="10.0.1.22", dst="10.0.1.1", proto=18) /
             Raw(struct.pack("!HBB", len(ip) + 5, 4, 0) + bytes(ip))),
            ("l3tp PPP protocol not carried", IP(src="10.0.1.21", dst="10.0.1.1", proto=115) /
             Raw(bytes.fromhex("000000070023") + bytes(ip))),
            ("amt data that is not IP", IP(src="10.0.1.24", dst="10.0.1.1") /
             UDP(sport=2269, dport=2268, chksum=0) / Raw(b"\x06\x00" + b"\x50" * 20)),
        ]
        before = self.lab.port_counters()[0]
        for what, pkt in drops:
            self.lab.ends[0].send(Ether(dst=R0, src=H0) / pkt)
        self.assertEqual(host.recv_all(0.2) + cpu.recv_all(0.1), [])
        after = self.lab.port_counters()[0]
        self.assertEqual(after["drop_pack"] - before["drop_pack"], len(drops))
        # A TMux length shorter than the packet cuts it there.
        self.lab.ends[0].send(Ether(dst=R0, src=H0) / IP(src="10.0.1.22", dst="10.0.1.1", proto=18) /
                              Raw(struct.pack("!HBB", len(ip) + 4, 4, 0) + bytes(ip) + b"trailing"))
        got = host.recv()
        self.assertIsNotNone(got)
        self.assertEqual(len(got), 14 + len(ip))


class EncryptedCounters(unittest.TestCase):
    """A WireGuard neighbour deleted and added again with the same sending key
    goes on counting where it stopped: the far end decrypts every message and
    no counter comes twice. The key never shows in the command echo."""

    KEY = bytes(range(32))

    def setUp(self):
        self.out = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), f"zelko-wg-echo-{os.getpid()}.txt"), "w+")
        self.addCleanup(self.out.close)
        self.lab = UdpLab(echo=True, stdout=self.out)
        self.addCleanup(self.lab.close)
        self.line = f"wireguard4 add 40 93 0 10.0.1.1 10.0.1.40 {H0} 1 {R0} 51820 51821 7 {self.KEY.hex()} {self.KEY.hex()}"
        self.lab.configure(CONFIG + ["portvrf add 93 1", self.line, "route4 add 10.40.0.0/16 40 0.0.0.0 1"])

    def counter(self):
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
        self.lab.ends[1].send(Ether(dst=R1, src=H1) / inner("10.0.2.2", "10.40.0.5"))
        got = self.lab.ends[0].recv()
        self.assertIsNotNone(got, "nothing left towards the WireGuard peer")
        msg = bytes(Ether(got)[UDP].payload)
        self.assertEqual(msg[:8], b"\x04\x00\x00\x00" + struct.pack(">I", 7))
        n = struct.unpack("<Q", msg[8:16])[0]
        plain = ChaCha20Poly1305(self.KEY).decrypt(b"\0" * 4 + msg[8:16], msg[16:], None)
        self.assertEqual(IP(plain).dst, "10.40.0.5")
        return n

    def test_delete_and_re_add_never_repeat_a_counter(self):
        seen = [self.counter(), self.counter()]
        self.lab.ctl.send(self.line.replace(" add ", " del ", 1), self.line)
        self.lab.sync()
        seen.append(self.counter())
        self.assertEqual(seen, [0, 1, 2])
        self.lab.close()
        self.out.seek(0)
        echo = self.out.read()
        self.assertIn("'wireguard4' 'add' '40'", echo)
        self.assertNotIn(self.KEY.hex(), echo)
        self.assertNotIn(self.KEY.hex()[:16], echo)


if __name__ == "__main__":
    lab.run_main(globals())
