#!/usr/bin/python3
"""zelko when the world misbehaves: a raw port's link flaps or its interface
goes away, a controller stops reading, a packet-out asks for 2^31 - 1 copies,
nobody reads standard output, signals arrive, port arguments repeat.

Usage: robust.py [unittest names...]"""

import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import udp_lab  # noqa: E402
from udp_lab import UdpLab  # noqa: E402
from netns import NamespaceTest, Netns, can_make_namespaces, inside, sh  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User plus system CPU time of the whole process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def arp_request(smac, sip, tip):
    mac = bytes.fromhex(smac.replace(":", ""))
    return (b"\xff" * 6 + mac + b"\x08\x06" + struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac +
            socket.inet_aton(sip) + b"\x00" * 6 + socket.inet_aton(tip))


class LinkFlap(NamespaceTest):
    """A raw port on a veth pair between two namespaces the test makes: the
    router end goes down and up, then is deleted."""

    def setUp(self):
        self.ns = Netns("lf")
        self.procs = lab.Procs()
        self.addCleanup(self.ns.cleanup)
        self.addCleanup(self.procs.stop)
        self.rtr = self.ns.add("r")
        self.host = self.ns.add("h")
        self.ns.veth(self.rtr, "r0", self.host, "eth0")
        sh("sysctl", "-qw", "net.ipv6.conf.r0.disable_ipv6=1", ns=self.rtr)
        sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=self.host)
        sh("ip", "link", "set", "r0", "up", ns=self.rtr)
        sh("ip", "link", "set", "eth0", "up", ns=self.host)
        self.hmac = Netns.mac(self.host, "eth0")
        # The namespace is the test's alone, so fixed port numbers are free.
        with inside(self.rtr):
            self.ctl = lab.Controller()
            self.cpu = lab.FarEnd(30001, 20001)
        self.addCleanup(self.ctl.close)
        self.addCleanup(self.cpu.close)
        with inside(self.host):
            self.wire = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
            self.wire.bind(("eth0", 0))
        self.addCleanup(self.wire.close)
        self.zelko = self.procs.start(
            ["ip", "netns", "exec", self.rtr, lab.ZELKO, "--controller", self.ctl.addr, "raw:r0",
             "cpu=udp:127.0.0.1:20001:127.0.0.1:30001"],
            env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        self.ctl.accept(proc=self.zelko)
        self.ctl.greeting()
        self.ctl.send("portvrf add 0 1")

    def punted_from_the_wire(self, tries=20):
        """An ARP request sent by the host's kernel side reaches the CPU port."""
        req = arp_request(self.hmac, "10.9.0.2", "10.9.0.1")
        for _ in range(tries):
            self.wire.send(req)
            got = self.cpu.recv(0.25)
            while got is not None:
                if got[:4] == b"\x00\x00\x00\x00" and got[4:4 + len(req)] == req:
                    return True
                got = self.cpu.recv(0.05)
        return False

    def sent_to_the_wire(self, tries=20):
        """A packet-out to port 0 arrives on the host's interface."""
        frame = bytes.fromhex(self.hmac.replace(":", "")) + bytes.fromhex("025a000000ee88b5") + b"zelko-flap"
        self.wire.settimeout(0.25)
        for _ in range(tries):
            self.ctl.send(f"packout add 1 {len(frame)} 0 0 0 0 {frame.hex()}")
            deadline = time.time() + 0.25
            while time.time() < deadline:
                try:
                    if self.wire.recv(2048) == frame:
                        return True
                except socket.timeout:
                    break
        return False

    def assert_idle(self, what):
        before = cpu_seconds(self.zelko.pid)
        time.sleep(1.0)
        used = cpu_seconds(self.zelko.pid) - before
        self.assertLess(used, 0.15, f"zelko used {used:.2f} s of CPU in the second after {what}")

    def state_report(self, value, timeout=4):
        self.ctl.wait_for(lambda l: l == f"state 0 {value}", timeout)

    def stats(self):
        self.ctl.send("stats 0")
        self.ctl.wait_for(lambda l: l == "stats_beg 0", 3)
        out = {}
        while True:
            line = self.ctl.wait_for(lambda l: True, 3)
            if line == "stats_end 0":
                return out
            key, _, value = line[len("stats_txt 0 "):].partition(" ")
            out[key] = value

    def test_link_down_and_up_leaves_the_port_idle_and_working(self):
        self.assertTrue(self.punted_from_the_wire(), "no frame came through before the flap")
        self.assert_idle("start")
        self.state_report(1)

        sh("ip", "link", "set", "r0", "down", ns=self.rtr)
        self.state_report(0)
        self.assertEqual(self.stats()["link"], "down")
        self.assert_idle("the link went down")
        sh("ip", "link", "set", "r0", "up", ns=self.rtr)
        self.state_report(1)

        self.assert_idle("the link came back")
        self.assertTrue(self.punted_from_the_wire(), "frames no longer come in after the flap")
        self.assertTrue(self.sent_to_the_wire(), "frames no longer go out after the flap")
        s = self.stats()
        self.assertEqual(s["link"], "up")
        self.assertGreaterEqual(int(s["link_downs"]), 1)

        # The interface disappears: the port stays down, the process idle,
        # also when a new interface takes the old one's name (the port's
        # sockets belong to the one that is gone).
        sh("ip", "link", "del", "r0", ns=self.rtr)
        self.state_report(0)
        self.assert_idle("the interface was deleted")
        self.assertEqual(self.stats()["link"], "down")
        self.ns.veth(self.rtr, "r0", self.host, "eth1")
        sh("ip", "link", "set", "r0", "up", ns=self.rtr)
        sh("ip", "link", "set", "eth1", "up", ns=self.host)
        time.sleep(1.2)
        self.state_report(0)
        self.assertEqual(self.stats()["link"], "down")
        self.assert_idle("an interface of the same name came")
        self.assertIsNone(self.zelko.poll(), lab.Procs.output(self.zelko))


def zelko_env(**more):
    env = dict(os.environ, zelkoNOCONS="1", zelkoNOCMDS="1")
    env.update(more)
    return env


class Signals(unittest.TestCase):
    def test_sigterm_ends_the_wait_for_the_controller_at_once(self):
        # A bound port that does not listen: every connection is refused and
        # zelko keeps retrying for 5 seconds.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        ports = lab.free_udp_ports(2)
        z = subprocess.Popen([lab.ZELKO, "--controller", f"127.0.0.1:{port}",
                              f"udp:127.0.0.1:{ports[0]}:127.0.0.1:{ports[1]}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=zelko_env(), text=True)
        self.addCleanup(lambda: z.poll() is None and z.kill())
        time.sleep(0.7)
        self.assertIsNone(z.poll(), "zelko stopped retrying on its own")
        sent = time.time()
        z.send_signal(signal.SIGTERM)
        _, err = z.communicate(timeout=5)
        self.assertLess(time.time() - sent, 0.5, "SIGTERM waited for the retries to run out")
        self.assertEqual(z.returncode, 0, err)
        self.assertIn("stopping on SIGTERM", err)
        self.assertNotIn("cannot reach the controller", err)

    def test_sigterm_ends_a_connection_attempt_at_once(self):
        # In a namespace of the test's own, a firewall drops the connection
        # request: connect() hangs in SYN-SENT, as it does for a controller
        # host that is down.
        why = can_make_namespaces()
        if why:
            self.skipTest(why)
        if not shutil.which("nft"):
            self.skipTest("nft missing (Debian's nftables; scripts/setup installs it)")
        ns = Netns("sg")
        self.addCleanup(ns.cleanup)
        box = ns.add("c")
        subprocess.run(["ip", "netns", "exec", box, "nft", "-f", "-"], check=True, text=True,
                       input="table ip t {\n chain o {\n  type filter hook output priority 0;\n  tcp dport 9 drop\n }\n}\n")
        z = subprocess.Popen(["ip", "netns", "exec", box, lab.ZELKO, "--controller", "127.0.0.1:9",
                              "udp:127.0.0.1:20001:127.0.0.1:30001"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=zelko_env(), text=True)
        self.addCleanup(lambda: z.poll() is None and z.kill())
        time.sleep(0.7)
        self.assertIsNone(z.poll(), "zelko did not wait for the connection")
        sent = time.time()
        z.send_signal(signal.SIGTERM)
        _, err = z.communicate(timeout=5)
        self.assertLess(time.time() - sent, 0.5, "SIGTERM waited for the connection attempt")
        self.assertEqual(z.returncode, 0, err)
        self.assertIn("stopping on SIGTERM", err)

    def test_sighup_and_user_signals_leave_it_running(self):
        l = UdpLab()
        self.addCleanup(l.close)
        l.configure([])
        for sig in (signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
            l.zelko.send_signal(sig)
        time.sleep(0.2)
        self.assertIsNone(l.zelko.poll(), lab.Procs.output(l.zelko))
        l.sync()  # commands and the packet path still run
        l.zelko.send_signal(signal.SIGTERM)
        self.assertEqual(l.zelko.wait(5), 0, lab.Procs.output(l.zelko))


class PortArguments(unittest.TestCase):
    def test_two_ports_on_one_socket_or_interface_are_refused(self):
        a, b, c = lab.free_udp_ports(3)
        cases = [
            ([f"udp:127.0.0.1:{a}:127.0.0.1:{b}", f"udp:127.0.0.1:{a}:127.0.0.1:{b}"],
             f"port 1 'udp:127.0.0.1:{a}:127.0.0.1:{b}' uses the same UDP socket as port 0"),
            ([f"udp:127.0.0.1:{c}:127.0.0.1:{b}", f"x=udp:0.0.0.0:{a}:127.0.0.1:{b}",
              f"udp:127.0.0.1:{a}:127.0.0.1:{b}"],
             f"port 2 'udp:127.0.0.1:{a}:127.0.0.1:{b}' uses the same UDP socket as port 1 'x=udp:0.0.0.0:{a}"),
            ([f"udp:[::1]:{a}:[::1]:{b}", f"udp:[::]:{a}:[::1]:{b}"], "uses the same UDP socket as port 0"),
            (["raw:lo", f"udp:127.0.0.1:{a}:127.0.0.1:{b}", "lo2=raw:lo"],
             "port 2 'lo2=raw:lo' uses the same interface as port 0 'raw:lo'"),
        ]
        for args, msg in cases:
            with self.subTest(args=args):
                r = subprocess.run([lab.ZELKO, "--controller", "127.0.0.1:9"] + args, capture_output=True,
                                   text=True, timeout=15, env=zelko_env())
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(msg, r.stderr)

    def test_one_local_socket_may_serve_two_far_ends(self):
        # Connected UDP sockets on one local address tell their far ends
        # apart, so this is two working ports, not a duplicate.
        l_port, f0, f1 = lab.free_udp_ports(3)
        procs = lab.Procs()
        ctl = lab.Controller()
        self.addCleanup(ctl.close)
        self.addCleanup(procs.stop)
        ends = [lab.FarEnd(f, l_port) for f in (f0, f1)]
        for e in ends:
            self.addCleanup(e.close)
        z = procs.start([lab.ZELKO, "--controller", ctl.addr, f"udp:127.0.0.1:{l_port}:127.0.0.1:{f0}",
                         f"udp:127.0.0.1:{l_port}:127.0.0.1:{f1}"], env={"zelkoNOCONS": "1"}, name="zelko")
        ctl.accept(proc=z)
        ctl.greeting()
        ctl.send("portvrf add 0 1", "portvrf add 1 1")
        arp = arp_request("02:00:00:00:00:10", "10.0.0.2", "10.0.0.1")
        for _ in range(20):  # the commands may still be on their way
            ends[0].send(arp)
            got = ends[1].recv(0.2)  # port 1 is the CPU port: the punt arrives there
            if got:
                break
        self.assertEqual(got, b"\x00\x00\x00\x00" + arp)


class CommandThread(unittest.TestCase):
    def test_a_huge_packout_count_leaves_the_next_command_a_second_away(self):
        l = UdpLab()
        self.addCleanup(l.close)
        l.need_export()
        frame = bytes.fromhex("020000000011" "020000000101" "88b5") + b"zelko-many"
        l.ctl.send(f"packout add 2147483647 {len(frame)} 0 0 0 0 {frame.hex()}")
        start = time.time()
        l.ctl.send("state 1 0")
        s = l.stats(1)
        self.assertEqual(s["admin"], "down")
        self.assertLess(time.time() - start, 1.0, "the state command waited for the packet-out")
        self.assertGreater(len(l.ends[0].recv_all(0.2)), 0, "the packet-out sent nothing")


# Every line the export makes in this lab, as a whole line.
WHOLE_LINE = re.compile("|".join([
    r"counter -?\d+( -?\d+){6}",
    r"state \d+ -?\d+",
    r"ethertype \d+ \d+ \d+ \d+",
    r"route4_cnt \d+ \d+\.\d+\.\d+\.\d+ \d+( \d+){4}",
    r"vrf[46]_cnt \d+ \d+ \d+",
    r"neigh_cnt \d+ \d+ \d+",
]) .join(["^(", ")$"]))


class StalledController(unittest.TestCase):
    """A controller that stops reading for 30 s while rate-limited punts
    come in at about 11 per 100 ms: the punt budget is still refilled every
    tick, frames are forwarded, commands run; when it reads again it finds
    whole report lines, and the counter lines go on."""

    def test_a_controller_that_stops_reading_does_not_stop_the_clock(self):
        l = UdpLab(ctl_rcvbuf=4096)
        self.addCleanup(l.close)
        l.need_export()
        # 200,000 routes: every long report is 9 MB, more than the
        # connection's buffers hold while nobody reads them.
        routes = [f"route4 add 11.{i >> 16}.{(i >> 8) & 255}.{i & 255}/32 101 10.0.2.2 1" for i in range(200000)]
        l.configure(udp_lab.CONFIG + routes)

        expired = bytes(udp_lab.echo("10.0.2.2", ttl=1))  # punted within the budget
        routed = bytes(udp_lab.echo("11.1.7.7"))
        punts_per_second, routed_seen = [], 0
        start = time.time()
        while time.time() - start < 30:
            second, got = time.time(), 0
            while time.time() - second < 1:
                tick = time.time()
                for _ in range(11):
                    l.ends[0].send(expired)
                l.ends[0].send(routed)
                while time.time() - tick < 0.1:
                    f = l.ends[2].recv(max(0.001, 0.1 - (time.time() - tick)))
                    if f is not None and f[4:] == expired:
                        got += 1
                routed_seen += len(l.ends[1].recv_all(0.0001))
            punts_per_second.append(got)
            if len(punts_per_second) % 10 == 0:
                l.sync()  # commands still run
        self.assertGreater(len(l.ctl.conn.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)), 0)
        # About 100 a second get through (11 per refill); none at all once
        # a blocked counter thread stops refilling, and that lasts as long
        # as the controller does not read. A loaded machine can hold this
        # test or zelko's clock back for a moment, never for seconds: every
        # three seconds in a row pass at least 150.
        windows = [sum(punts_per_second[i:i + 3]) for i in range(len(punts_per_second) - 2)]
        self.assertGreaterEqual(min(windows), 150, punts_per_second)
        self.assertGreater(routed_seen, 250, "routed frames stopped")
        self.assertIn("is not being read", lab.Procs.output(l.zelko), "the connection never filled up")

        # Reading again: whole lines, and the reports go on.
        bad = []
        deadline = time.time() + 20
        while time.time() < deadline:
            raw = l.ctl.read_line(5)
            self.assertIsNotNone(raw, "the reports did not resume" + l.ctl.peer_output())
            line = raw.decode(errors="replace")
            if not line.endswith("\r\n") or not WHOLE_LINE.match(line[:-2]):
                bad.append(line)
            if time.time() > deadline - 17 and line.startswith("state 2 "):
                break  # a once-a-second report made after the controller came back
        self.assertEqual(bad, [])
        self.assertIn("is read again", lab.Procs.output(l.zelko))


class UnreadStdout(unittest.TestCase):
    def test_commands_run_while_nobody_reads_standard_output(self):
        # The echo and the console are on; standard output is a pipe this
        # test never reads.
        l = UdpLab(stdout=subprocess.PIPE, echo=True, console=True)
        self.addCleanup(l.close)
        pad = "p" * 80
        l.ctl.send(*[f"mtu 1 {i} {pad}" for i in range(1, 10001)])  # a megabyte of echo
        l.sync()
        l.need_export()
        self.assertEqual(l.stats(1)["mtu"], "10000")
        said = lab.Procs.output(l.zelko)
        self.assertEqual(said.count("(the command echo) is not being read"), 1, said)
        # Ending cannot wait for the pipe either, even with the console
        # stuck on it (it prompts again every second on an empty input).
        time.sleep(1.5)
        l.zelko.send_signal(signal.SIGTERM)
        self.assertEqual(l.zelko.wait(5), 0, lab.Procs.output(l.zelko))


if __name__ == "__main__":
    lab.run_main(globals())
