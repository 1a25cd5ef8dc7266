#!/usr/bin/python3
"""UDP lab: zelko with UDP ports on loopback, the test on the far end of every
port and of the control connection. Frames are built and checked with scapy.

Usage: udp_lab.py [unittest names...]"""

import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

from scapy.all import ARP, ICMP, IP, UDP, Dot1Q, Ether, Raw  # noqa: E402

R0, R1 = "02:00:00:00:01:00", "02:00:00:00:01:01"  # the router's MACs on ports 0 and 1
H0, H1, H2 = "02:00:00:00:00:10", "02:00:00:00:00:11", "02:00:00:00:00:12"

CONFIG = [
    "portvrf add 0 1",
    "portvrf add 1 1",
    "portvlan add 200 1 100",
    "portvrf add 200 1",
    "myaddr4 add 10.0.1.1/32 0 1",
    f"neigh4 add 100 10.0.1.2 {H0} 1 {R0} 0",
    f"neigh4 add 101 10.0.2.2 {H1} 1 {R1} 1",
    f"neigh4 add 102 10.0.3.2 {H2} 1 {R1} 200",
    "route4 add 10.0.2.0/24 101 10.0.2.2 1",
    "route4 add 10.0.3.0/24 102 10.0.3.2 1",
]


class UdpLab:
    """zelko with data ports 0 and 1 and the CPU port 2, all UDP."""

    def __init__(self, threads=2, extra_env=None, ctl_rcvbuf=None, stdout=None, echo=False, console=False):
        self.procs = lab.Procs()
        self.ctl = lab.Controller(rcvbuf=ctl_rcvbuf)
        self.marks = 0
        self.export = None
        free = lab.free_udp_ports(6)  # one call: zelko's ends and ours all differ
        zp, fp = free[:3], free[3:]
        self.ends = [lab.FarEnd(fp[i], zp[i]) for i in range(3)]
        args = [lab.ZELKO, "--controller", self.ctl.addr, "--threads", str(threads)]
        args += [f"udp:127.0.0.1:{zp[i]}:127.0.0.1:{fp[i]}" for i in range(3)]
        env = {} if console else {"zelkoNOCONS": "1"}
        if not echo:
            env["zelkoNOCMDS"] = "1"
        env.update(extra_env or {})
        self.zelko = self.procs.start(args, env=env, name="zelko", stdout=stdout)
        try:
            self.ctl.accept(proc=self.zelko)
            self.greeting = self.ctl.greeting()
        except Exception:
            self.close()
            raise

    def configure(self, lines=CONFIG):
        self.ctl.send(*lines)
        self.sync()

    def sync(self):
        """Returns once every command sent so far has run. Commands run in
        order on one thread, so a packet-out frame sent after them reaching
        the CPU port's far end proves the ones before it took effect."""
        self.marks += 1
        marker = bytes(Ether(dst=R0, src=R1, type=0x88B5) / Raw(b"zelko-sync-%d" % self.marks))
        self.ctl.send(f"packout add 1 {len(marker)} 2 0 0 0 {marker.hex()}")
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.ends[2].recv(max(0.01, deadline - time.time())) == marker:
                return
        raise TimeoutError("the packet-out marker did not come back within 30 s" + self.ctl.peer_output())

    def has_export(self):
        """True once a port counter line came in: the counter export runs."""
        if self.export is None:
            try:
                self.ctl.wait_for(lambda l: l.startswith("counter "), timeout=10)
                self.export = True
            except TimeoutError:
                self.export = False
        return self.export

    def need_export(self):
        if not self.has_export():
            raise unittest.SkipTest("no counter line from zelko within 10 s: this libzelko.so has no counter "
                                    "export yet (stats replies and counter reports come from it)")

    def port_counters(self):
        """Port lines 0 to 2 of one report made after everything sent so far
        was handled."""
        self.ctl.drain()
        return [self.ctl.counters(p, timeout=10) for p in range(3)]

    def stats(self, port):
        self.need_export()
        self.ctl.send(f"stats {port}")
        self.ctl.wait_for(lambda l: l == f"stats_beg {port}")
        out = {}
        while True:
            line = self.ctl.wait_for(lambda l: True)
            if line == f"stats_end {port}":
                return out
            prefix = f"stats_txt {port} "
            assert line.startswith(prefix), line
            key, _, value = line[len(prefix):].partition(" ")
            out[key] = value

    def stats_until(self, port, want, timeout=20):
        """The stats reply of port once the named fields have the wanted
        values: frames sent a moment ago may still be on their way through
        a loaded machine. Counters only grow, so a count past the wanted
        one never matches and fails here."""
        deadline = time.time() + timeout
        while True:
            s = self.stats(port)
            got = {k: s.get(k) for k in want}
            if got == want:
                return s
            if time.time() > deadline:
                raise AssertionError(f"stats {port}: {got}, not {want}, after {timeout} s")
            time.sleep(0.1)

    def close(self):
        self.procs.stop()
        self.ctl.close()
        for e in self.ends:
            e.close()


def echo(dst, src="10.0.1.2", ttl=64, smac=H0, dmac=R0, payload=b"zelko"):
    return Ether(dst=dmac, src=smac) / IP(src=src, dst=dst, ttl=ttl) / ICMP(id=7, seq=1) / Raw(payload)


class LabTest(unittest.TestCase):
    def setUp(self):
        self.lab = UdpLab()
        self.addCleanup(self.lab.close)


class Greeting(LabTest):
    def test_greeting_names_ports_and_cpu_port(self):
        g = self.lab.greeting
        self.assertEqual(g[0], b"platform zelko/linux\r\n")
        self.assertTrue(g[1].startswith(b"capabilities packout punting "))
        self.assertEqual(g[2:], [b"portname 0 udp0\r\n", b"portname 1 udp1\r\n", b"portname 2 udp2\r\n",
                                 b"cpuport 2\r\n", b"dynrange 128 1073741823\r\n",
                                 b"vrfrange 1 1073741823\r\n", b"neirange 4096 1073741823\r\n",
                                 b"nomore\r\n"])

    def test_stats_and_xcvrs_replies_come_from_the_host(self):
        self.lab.need_export()
        s = self.lab.stats(1)
        self.assertEqual(s["name"], "udp1")
        self.assertEqual(s["admin"], "up")
        self.assertEqual(s["tx_packets"], "0")
        self.lab.ctl.send("xcvrs 2")
        self.lab.ctl.wait_for(lambda l: l == "xcvrs_beg 2")
        txt = [self.lab.ctl.wait_for(lambda l: True) for _ in range(4)]
        self.assertEqual(txt[0], "xcvrs_txt 2 type udp")
        self.assertTrue(txt[1].startswith("xcvrs_txt 2 local 127.0.0.1:"))
        self.assertEqual(txt[3], "xcvrs_end 2")

    def test_state_lines_follow_the_admin_state(self):
        self.lab.need_export()
        self.lab.ctl.send("state 1 0")
        self.lab.ctl.wait_for(lambda l: l == "state 1 0", timeout=10)
        self.lab.ctl.send("state 1 1")
        self.lab.ctl.wait_for(lambda l: l == "state 1 1", timeout=10)


class Routing(LabTest):
    def setUp(self):
        super().setUp()
        self.lab.configure()

    def test_echo_is_routed_to_the_neighbour_with_ttl_and_checksum_rewritten(self):
        sent = echo("10.0.2.2")
        self.lab.ends[0].send(sent)
        got = self.lab.ends[1].recv()
        self.assertIsNotNone(got, "nothing left port 1")
        f = Ether(got)
        self.assertEqual((f.dst, f.src), (H1, R1))
        self.assertEqual(f[IP].ttl, 63)
        chk = f[IP].chksum
        del f[IP].chksum
        self.assertEqual(Ether(bytes(f))[IP].chksum, chk, "IPv4 checksum wrong after the TTL rewrite")
        self.assertEqual(bytes(f[ICMP]), bytes(sent[ICMP]))
        self.assertEqual(len(got), len(bytes(sent)))
        self.assertEqual(self.lab.ends[0].recv_all(0.2), [], "nothing goes back out of port 0")

    def test_vlan_subinterface_tags_on_the_way_out_and_untags_on_the_way_in(self):
        self.lab.ends[0].send(echo("10.0.3.2"))
        got = self.lab.ends[1].recv()
        self.assertIsNotNone(got)
        f = Ether(got)
        self.assertEqual(f.dst, H2)
        self.assertEqual(f[Dot1Q].vlan, 100)
        self.assertEqual(f[IP].dst, "10.0.3.2")
        back = Ether(dst=R1, src=H2) / Dot1Q(vlan=100) / IP(src="10.0.3.2", dst="10.0.1.2") / ICMP(type=0)
        self.lab.ends[1].send(back)
        got = self.lab.ends[0].recv()
        self.assertIsNotNone(got)
        f = Ether(got)
        self.assertFalse(f.haslayer(Dot1Q))
        self.assertEqual((f.dst, f[IP].src), (H0, "10.0.3.2"))

    def test_no_route_punts_to_the_controller_with_the_receiving_port(self):
        sent = echo("192.0.2.9")
        self.lab.ends[0].send(sent)
        got = self.lab.ends[2].recv()
        self.assertIsNotNone(got, "no punt on the CPU port")
        self.assertEqual(got[:4], b"\x00\x00\x00\x00")
        f = Ether(got[4:])
        self.assertEqual((f.dst, f.src), (R0, H0))
        self.assertEqual((f[IP].src, f[IP].dst), ("10.0.1.2", "192.0.2.9"))
        self.assertEqual(self.lab.ends[1].recv_all(0.2), [])

    def test_arp_is_punted(self):
        self.lab.ends[1].send(Ether(dst="ff:ff:ff:ff:ff:ff", src=H1) / ARP(psrc="10.0.2.2", pdst="10.0.2.1"))
        got = self.lab.ends[2].recv()
        self.assertIsNotNone(got)
        self.assertEqual(got[:4], b"\x00\x00\x00\x01")
        self.assertEqual(Ether(got[4:])[ARP].pdst, "10.0.2.1")

    def test_packet_out_leaves_the_named_port_without_its_header(self):
        frame = bytes(Ether(dst=H1, src=R1) / IP(src="10.0.2.1", dst="10.0.2.2") / UDP(sport=1, dport=2) / (b"x" * 30))
        self.lab.ends[2].send(b"\x00\x00\x00\x01" + frame)
        self.assertEqual(self.lab.ends[1].recv(), frame)

    def test_counters_match_what_was_sent(self):
        self.lab.need_export()
        before = self.lab.port_counters()
        frames = [echo("10.0.2.2", payload=b"a" * n) for n in (10, 100, 1000)]
        for f in frames:
            self.lab.ends[0].send(f)
        got = [self.lab.ends[1].recv() for _ in frames]
        self.assertNotIn(None, got)
        sizes = sum(len(bytes(f)) for f in frames)
        self.lab.ends[0].send(echo("192.0.2.1"))  # punted
        self.assertIsNotNone(self.lab.ends[2].recv())
        punted = len(bytes(echo("192.0.2.1")))
        after = self.lab.port_counters()
        d = [{k: after[p][k] - before[p][k] for k in after[p]} for p in range(3)]
        self.assertEqual((d[0]["rx_pack"], d[0]["rx_byte"]), (4, sizes + punted))
        self.assertEqual((d[1]["tx_pack"], d[1]["tx_byte"]), (3, sizes))
        self.assertEqual((d[2]["tx_pack"], d[2]["tx_byte"]), (1, punted + 4), "the punt with its 4-byte header")
        self.assertEqual([d[p]["drop_pack"] for p in range(3)], [0, 0, 0])
        # The host's own count of what it handed to the socket agrees.
        self.lab.stats_until(1, {"tx_packets": "3", "tx_bytes": str(sizes)})

    def test_frames_received_together_leave_as_one_by_one(self):
        # Sent while zelko is stopped, these wait in its socket together, so
        # it receives them many at a time and runs them through the library
        # as bursts: routed untagged and onto a VLAN subinterface, punted,
        # dropped as truncated, interleaved.
        self.lab.need_export()
        before = self.lab.port_counters()
        sent, to1, to2, cut = [], [], [], 0
        for i in range(120):
            kind = i % 4
            if kind == 0:
                f = bytes(echo("10.0.2.%d" % (2 + i % 50), payload=b"n%03d" % i))
                to1.append(f)
            elif kind == 1:
                f = bytes(echo("10.0.3.2", payload=b"v%03d" % i))
                to1.append(f)
            elif kind == 2:
                f = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=H0) / ARP(psrc="10.0.1.2", pdst="10.0.1.%d" % i))
                to2.append(f)
            else:
                f = bytes(echo("10.0.2.2"))[:14 + 12]  # the IPv4 header cut short
                cut += 1
            sent.append(f)
        self.lab.zelko.send_signal(signal.SIGSTOP)
        try:
            for f in sent:
                self.lab.ends[0].send(f)
        finally:
            self.lab.zelko.send_signal(signal.SIGCONT)
        got1 = [self.lab.ends[1].recv() for _ in to1]
        got2 = [self.lab.ends[2].recv() for _ in to2]
        self.assertNotIn(None, got1)
        self.assertNotIn(None, got2)
        # In the order sent, each as it leaves alone.
        self.assertEqual([bytes(Ether(g)[Raw].load) for g in got1], [bytes(Ether(f)[Raw].load) for f in to1])
        for g, f in zip(got1, to1):
            e = Ether(g)
            self.assertEqual(e[IP].ttl, 63)
            self.assertEqual(e.haslayer(Dot1Q), Ether(f)[IP].dst == "10.0.3.2")
        self.assertEqual([g[4:] for g in got2], to2)
        self.assertEqual([g[:4] for g in got2], [b"\x00\x00\x00\x00"] * len(to2))
        after = self.lab.port_counters()
        d = [{k: after[p][k] - before[p][k] for k in after[p]} for p in range(3)]
        self.assertEqual(d[0]["rx_pack"], len(sent))
        self.assertEqual(d[0]["drop_pack"], cut)
        self.assertEqual(d[1]["tx_pack"], len(to1))
        self.assertEqual(d[2]["tx_pack"], len(to2))

    def test_admin_down_port_neither_sends_nor_receives(self):
        self.lab.ctl.send("state 1 0")
        self.lab.sync()
        self.lab.ends[0].send(echo("10.0.2.2"))
        self.lab.ends[1].send(echo("10.0.1.2", smac=H1, dmac=R1))
        self.assertEqual(self.lab.ends[1].recv_all(0.3), [])
        self.assertEqual(self.lab.ends[0].recv_all(0.1), [])
        if self.lab.has_export():
            self.lab.stats_until(1, {"admin": "down", "tx_dropped": "1", "rx_dropped": "1"})
        self.lab.ctl.send("state 1 1")
        self.lab.sync()
        self.lab.ends[0].send(echo("10.0.2.2"))
        self.assertIsNotNone(self.lab.ends[1].recv())

    def test_mtu_limits_the_frames_a_port_sends(self):
        self.lab.ctl.send("mtu 1 100")
        self.lab.sync()
        small = echo("10.0.2.2", payload=b"s" * (100 - 28))  # IP packet of exactly 100 bytes
        big = echo("10.0.2.2", payload=b"b" * (101 - 28))
        self.lab.ends[0].send(big)
        self.lab.ends[0].send(small)
        first = self.lab.ends[1].recv()  # the big one first, had it left
        self.assertIsNotNone(first, "nothing left port 1")
        got = [first] + self.lab.ends[1].recv_all(0.3)
        self.assertEqual([len(g) for g in got], [len(bytes(small))])
        if self.lab.has_export():
            self.lab.stats_until(1, {"tx_dropped": "1"})

    def test_drop_reasons_are_sent_only_when_asked(self):
        self.lab.need_export()
        self.lab.ctl.send("droproute4 add 10.0.9.0/24 1")
        self.lab.sync()
        for _ in range(2):
            self.lab.ends[0].send(echo("10.0.9.1"))
        self.assertEqual(self.lab.ends[1].recv_all(0.2), [])
        # Two reports' worth of the stream: nothing of it until asked.
        self.lab.ctl.counters(0, timeout=3)
        self.lab.ctl.counters(0, timeout=3)
        self.assertFalse([l for l in self.lab.ctl.lines if l.startswith("drops_")])
        self.lab.ctl.send("drops 0")
        self.lab.ctl.wait_for(lambda l: l == "drops_beg 0")
        # Counted from the IP header: 20 + 8 + 5 bytes each.
        self.assertEqual(self.lab.ctl.wait_for(lambda l: True), "drops_txt 0 drop_route 2 66")
        self.assertEqual(self.lab.ctl.wait_for(lambda l: True), "drops_end 0")

    def test_malformed_frames_are_dropped_and_forwarding_goes_on(self):
        import random
        rnd = random.Random(5)
        bad = [b"", b"\x00", b"\xff" * 13, bytes(echo("10.0.2.2"))[:20], bytes(echo("10.0.2.2"))[:33]]
        bad += [bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(1, 200))) for _ in range(300)]
        bad += [bytes(Ether(dst=R0, src=H0, type=0x0800)) + bytes(rnd.getrandbits(8) for _ in range(30))
                for _ in range(100)]
        for b in bad:
            self.lab.ends[0].send(b)
            self.lab.ends[2].send(b)  # as packet-out from the controller too
        time.sleep(0.3)
        for e in self.lab.ends:
            e.recv_all(0.2)
        self.assertIsNone(self.lab.zelko.poll(), lab.Procs.output(self.lab.zelko))
        self.lab.ends[0].send(echo("10.0.2.2"))
        got = self.lab.ends[1].recv()
        self.assertIsNotNone(got)
        self.assertEqual(Ether(got)[IP].dst, "10.0.2.2")
        if self.lab.has_export():
            self.assertGreaterEqual(int(self.lab.stats(0)["rx_errors"]), 3)


class CommandLine(unittest.TestCase):
    """What zelko makes of its arguments, before and at start-up."""

    def run_zelko(self, args, timeout=15):
        return subprocess.run([lab.ZELKO] + args, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, zelkoNOCONS="1", zelkoNOCMDS="1"))

    def test_bad_arguments_give_usage_and_status_2(self):
        udp = [f"udp:127.0.0.1:{p}:127.0.0.1:{p + 1}" for p in range(41000, 41000 + 2 * 129, 2)]
        cases = [
            ([], "PORT is required"),
            (["--threads", "0", udp[0]], "--threads"),
            (["--cpu", "2"] + udp[:2], "--cpu 2 names no port"),
            (["--cpu", "-1", udp[0]], "--cpu"),
            (["tap:eth0"], "port 0 'tap:eth0': unknown port kind"),
            ([udp[0], "raw:"], "port 1 'raw:': bad interface name"),
            (["--controller", "127.0.0.1", udp[0]], "--controller"),
            (["--platform", "two words", udp[0]], "--platform"),
            (["--bogus", udp[0]], "bogus"),
            (udp[:129], "at most 128 ports"),
        ]
        for args, msg in cases:
            with self.subTest(args=args[:3]):
                r = self.run_zelko(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(msg, r.stderr)
                self.assertIn("Usage", r.stderr)

    def test_a_port_that_cannot_be_opened_is_named_with_the_reason(self):
        busy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        taken = busy.getsockname()[1]
        free = lab.free_udp_ports(2)
        port_arg = f"udp:127.0.0.1:{taken}:127.0.0.1:{free[1]}"
        for args, msg in (
                ([f"udp:127.0.0.1:{free[0]}:127.0.0.1:{free[1]}", port_arg],
                 f"cannot open port 1 ({port_arg}): bind 127.0.0.1:{taken}: Address already in use"),
                (["raw:zelkonosuch0"], "cannot open port 0 (raw:zelkonosuch0): no such interface")):
            with self.subTest(msg=msg):
                r = self.run_zelko(["--controller", "127.0.0.1:9"] + args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(msg, r.stderr)

    def test_an_absent_controller_is_retried_then_named(self):
        start = time.time()
        r = self.run_zelko(["--controller", f"127.0.0.1:{lab.free_tcp_port()}",
                            "udp:127.0.0.1:%d:127.0.0.1:%d" % tuple(lab.free_udp_ports(2))])
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot reach the controller", r.stderr)
        self.assertGreater(time.time() - start, 3, "gave up without retrying")

    def test_platform_cpu_port_and_port_names_reach_the_greeting(self):
        procs = lab.Procs()
        ctl = lab.Controller()
        self.addCleanup(ctl.close)
        self.addCleanup(procs.stop)
        free = lab.free_udp_ports(4)
        zp, fp = free[:2], free[2:]
        z = procs.start([lab.ZELKO, "--controller", ctl.addr, "--platform", "lab7", "--cpu", "0",
                         f"ctl=udp:127.0.0.1:{zp[0]}:127.0.0.1:{fp[0]}", f"udp:127.0.0.1:{zp[1]}:127.0.0.1:{fp[1]}"],
                        env={"zelkoNOCONS": "1"}, name="zelko")
        ctl.accept(proc=z)
        g = ctl.greeting()
        self.assertEqual(g[0], b"platform zelko/lab7\r\n")
        self.assertEqual(g[2:5], [b"portname 0 ctl\r\n", b"portname 1 udp1\r\n", b"cpuport 0\r\n"])

    def test_128_ports_are_taken(self):
        procs = lab.Procs()
        ctl = lab.Controller()
        self.addCleanup(ctl.close)
        self.addCleanup(procs.stop)
        free = lab.free_udp_ports(256)
        zp, fp = free[:128], free[128:]
        z = procs.start([lab.ZELKO, "--controller", ctl.addr, "--threads", "2"] +
                        [f"udp:127.0.0.1:{zp[i]}:127.0.0.1:{fp[i]}" for i in range(128)],
                        env={"zelkoNOCONS": "1"}, name="zelko")
        ctl.accept(timeout=30, proc=z)
        g = ctl.greeting()
        self.assertEqual(g[2 + 127], b"portname 127 udp127\r\n")
        self.assertEqual(g[2 + 128], b"cpuport 127\r\n")


class Zelkoctl(unittest.TestCase):
    """zelkoctl as the controller: command file, counter table, punts to the
    pcap file, packet-out typed on its input, and quit."""

    def test_controller_tool_end_to_end(self):
        tmp, procs, zp, fp, ends = lab.zelkoctl_rig(self, "zelkoctl-")
        port_arg = os.path.join(tmp.name, "router.port_arg")
        with open(port_arg, "w") as f:
            f.write("# the lab router\n\n" + "\n".join(CONFIG) + "\n")
        pcap = os.path.join(tmp.name, "punts.pcap")
        listen = f"127.0.0.1:{lab.free_tcp_port()}"
        ctl, z = lab.start_behind_zelkoctl(procs, listen, ["--stats", "1", "--pcap", pcap], port_arg, zp, fp)

        def wait(text, timeout=5):
            deadline = time.time() + timeout
            while time.time() < deadline:
                out = lab.Procs.output(ctl)
                if text in out:
                    return out
                time.sleep(0.05)
            self.fail(f"no '{text}' from zelkoctl:\n{lab.Procs.output(ctl)}\nzelko:\n{lab.Procs.output(z)}")

        wait("> " + CONFIG[-1])
        out = lab.Procs.output(ctl)
        self.assertIn("nomore\n", out)
        self.assertNotIn("# the lab router", out)

        # A frame with no route: the punt is shown and written to the pcap.
        for _ in range(50):  # the file's lines may still be on their way in
            ends[0].send(echo("192.0.2.9"))
            time.sleep(0.1)
            if "punt port 0 udp0" in lab.Procs.output(ctl):
                break
        wait(f"punt port 0 udp0 len {len(bytes(echo('192.0.2.9')))} {H0} > {R0}: IPv4 10.0.1.2 > 192.0.2.9")

        # Packet-out typed on zelkoctl's input leaves port 1 as written.
        frame = bytes(Ether(dst=H1, src=R1) / IP(src="10.0.2.1", dst="10.0.2.2") / UDP(sport=7, dport=9) / b"hi")
        ctl.stdin.write(f"cpuout 1 {frame.hex()}\n".encode())
        ctl.stdin.flush()
        got = ends[1].recv(3)
        while got is not None and got != frame:  # routed echoes may come first
            got = ends[1].recv(1)
        self.assertEqual(got, frame)

        # The counter table names the ports and counts what went through.
        import re
        row = re.compile(r"^\s+0 udp0\s+up\s+[1-9]\d* .*\n\s+1 udp1\s+up\s+\d+", re.M)
        deadline = time.time() + 5
        while not row.search(lab.Procs.output(ctl)) and time.time() < deadline:
            time.sleep(0.1)
        self.assertRegex(lab.Procs.output(ctl), row)

        ctl.stdin.write(b"quit\n")
        ctl.stdin.flush()
        self.assertEqual(ctl.wait(5), 0)
        z.wait(5)
        self.assertIn("command thread exited", lab.Procs.output(z))

        r = subprocess.run(["tshark", "-r", pcap, "-T", "fields", "-e", "ip.dst", "-Y",
                            "!(_ws.malformed || _ws.expert.severity >= \"Error\")"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("192.0.2.9", r.stdout.split())


class Lifecycle(unittest.TestCase):
    def test_quit_ends_the_process(self):
        l = UdpLab()
        self.addCleanup(l.close)
        l.ctl.send("quit")
        l.zelko.wait(5)
        self.assertIn("command thread exited", lab.Procs.output(l.zelko))

    def test_sigterm_and_sigint_end_cleanly(self):
        import signal
        for sig in (signal.SIGTERM, signal.SIGINT):
            l = UdpLab()
            self.addCleanup(l.close)
            l.zelko.send_signal(sig)
            self.assertEqual(l.zelko.wait(5), 0, lab.Procs.output(l.zelko))

    def test_closing_the_controller_connection_ends_the_process(self):
        l = UdpLab()
        self.addCleanup(l.close)
        l.ctl.conn.close()
        l.ctl.conn = None
        l.zelko.wait(5)
        self.assertIn("command thread exited", lab.Procs.output(l.zelko))


if __name__ == "__main__":
    lab.run_main(globals())
