#!/usr/bin/python3
"""zelko when the world misbehaves: a raw port's link flaps or its interface
goes away, a controller stops reading, a packet-out asks for 2^31 copies,
nobody reads standard output, signals arrive, port arguments repeat.

Usage: robust.py [unittest names...]"""

import os
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import Netns, can_make_namespaces, inside, sh  # noqa: E402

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


class LinkFlap(unittest.TestCase):
    """A raw port on a veth pair between two namespaces the test makes: the
    router end goes down and up, then is deleted."""

    @classmethod
    def setUpClass(cls):
        why = can_make_namespaces()
        if why:
            raise unittest.SkipTest(why)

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

        # The interface disappears: the port stays down, the process idle.
        sh("ip", "link", "del", "r0", ns=self.rtr)
        self.state_report(0)
        self.assert_idle("the interface was deleted")
        self.assertEqual(self.stats()["link"], "down")
        self.assertIsNone(self.zelko.poll(), lab.Procs.output(self.zelko))


if __name__ == "__main__":
    lab.run_main(globals())
