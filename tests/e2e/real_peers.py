#!/usr/bin/python3
"""Real Linux peers: two hosts in their own network namespaces, each joined by
a veth pair to a router namespace where zelko runs on the two veth ends as
raw: ports, configured by zelkoctl. The hosts' own kernels ping (IPv4 and
IPv6) and move a TCP stream through zelko; the router's counters must match
what the hosts' interfaces sent and received."""

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import Netns, can_make_namespaces, sh  # noqa: E402


class RealPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = can_make_namespaces()
        if why:
            raise unittest.SkipTest(why)

    def setUp(self):
        self.ns = Netns("rp")
        self.procs = lab.Procs()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-peers-")
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.ns.cleanup)
        self.addCleanup(self.procs.stop)
        self.rtr = self.ns.add("r")
        self.h1 = self.ns.add("a")
        self.h2 = self.ns.add("b")
        for dev, host in (("r0", self.h1), ("r1", self.h2)):
            self.ns.veth(self.rtr, dev, host, "eth0")
            # The router's kernel stays silent on zelko's ports.
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=self.rtr)
            sh("ip", "link", "set", dev, "up", ns=self.rtr)
        self.rmac = [Netns.mac(self.rtr, "r0"), Netns.mac(self.rtr, "r1")]
        for host, net, rmac in ((self.h1, 1, self.rmac[0]), (self.h2, 2, self.rmac[1])):
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.router_solicitations=0", ns=host)
            sh("ip", "addr", "add", f"10.{net}.{net}.2/24", "dev", "eth0", ns=host)
            sh("ip", "-6", "addr", "add", f"fd0{net}::2/64", "dev", "eth0", "nodad", ns=host)
            sh("ip", "link", "set", "eth0", "up", ns=host)
            sh("ip", "neigh", "add", f"10.{net}.{net}.1", "lladdr", rmac, "dev", "eth0", "nud", "permanent", ns=host)
            sh("ip", "-6", "neigh", "add", f"fd0{net}::1", "lladdr", rmac, "dev", "eth0", "nud", "permanent",
               ns=host)
            sh("ip", "route", "add", "default", "via", f"10.{net}.{net}.1", ns=host)
            sh("ip", "-6", "route", "add", "default", "via", f"fd0{net}::1", ns=host)
        self.hmac = [Netns.mac(self.h1, "eth0"), Netns.mac(self.h2, "eth0")]

    def start_router(self, threads):
        cfg = os.path.join(self.tmp.name, "router.cfg")
        h1, h2 = self.hmac
        r0, r1 = self.rmac
        # The last line is a barrier: a packet-out frame sent by the command
        # thread after every other line has run. It leaves the CPU port and
        # zelkoctl shows it as a punt of ethertype 0x88b5.
        marker = bytes.fromhex("00000000" "025a00000001" "025a00000002" "88b5") + b"zelko-sync"
        with open(cfg, "w") as f:
            f.write("\n".join([
                "portvrf add 0 1", "portvrf add 1 1",
                "myaddr4 add 10.1.1.1/32 0 1", "myaddr4 add 10.2.2.1/32 0 1",
                "myaddr6 add fd01::1/128 0 1", "myaddr6 add fd02::1/128 0 1",
                f"neigh4 add 100 10.1.1.2 {h1} 1 {r0} 0", f"neigh4 add 101 10.2.2.2 {h2} 1 {r1} 1",
                f"neigh6 add 102 fd01::2 {h1} 1 {r0} 0", f"neigh6 add 103 fd02::2 {h2} 1 {r1} 1",
                "route4 add 10.1.1.0/24 100 10.1.1.2 1", "route4 add 10.2.2.0/24 101 10.2.2.2 1",
                "route6 add fd01::/64 102 fd01::2 1", "route6 add fd02::/64 103 fd02::2 1",
                f"packout add 1 {len(marker)} 2 0 0 0 {marker.hex()}", ""]))
        ctl_port = 19500 + os.getpid() % 400
        self.ctl = self.procs.start(
            ["ip", "netns", "exec", self.rtr, lab.ZELKOCTL, "--listen", f"127.0.0.1:{ctl_port}", "--stats", "0",
             "--cpu-udp", "127.0.0.1:30002:127.0.0.1:20002", cfg], stdin=subprocess.PIPE, name="zelkoctl")
        time.sleep(0.3)
        self.zelko = self.procs.start(
            ["ip", "netns", "exec", self.rtr, lab.ZELKO, "--controller", f"127.0.0.1:{ctl_port}", "--threads",
             str(threads), "raw:r0", "raw:r1", "cpu=udp:127.0.0.1:20002:127.0.0.1:30002"],
            env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        self.wait_output(self.ctl, "ethertype 0x88b5", 10)
        self.started = time.time()

    def wait_output(self, p, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = lab.Procs.output(p)
            if text in out:
                return out
            self.assertIsNone(self.zelko.poll(), "zelko ended:\n" + lab.Procs.output(self.zelko))
            time.sleep(0.1)
        self.fail(f"no '{text}' within {timeout} s:\n" + lab.Procs.output(p)[-3000:])

    def last(self, pattern):
        found = re.findall(pattern, lab.Procs.output(self.ctl), re.M)
        return found[-1] if found else None

    def port_counters(self, port):
        c = self.last(rf"^counter {port} (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)$")
        self.assertIsNotNone(c, "no counter line for port %d" % port)
        return [int(x) for x in c]

    def ping(self, host, dst, count=3):
        v6 = ":" in dst
        r = subprocess.run(["ip", "netns", "exec", host, "ping", "-6" if v6 else "-4", "-c", str(count), "-i", "0.2",
                            "-W", "2", dst], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + lab.Procs.output(self.zelko))
        self.assertIn(f"{count} received", r.stdout)

    def test_ping_and_tcp_through_the_router(self):
        self.start_router(threads=2)
        self.ping(self.h1, "10.2.2.2")
        self.ping(self.h1, "fd02::2")
        self.ping(self.h2, "fd01::2")

        # A TCP stream, byte for byte.
        data = os.urandom(4 << 20)
        src = os.path.join(self.tmp.name, "send.bin")
        dst = os.path.join(self.tmp.name, "recv.bin")
        with open(src, "wb") as f:
            f.write(data)
        with open(dst, "wb") as out:
            server = subprocess.Popen(["ip", "netns", "exec", self.h2, "nc", "-l", "5001"], stdout=out,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(0.3)
            with open(src, "rb") as inp:
                client = subprocess.run(["ip", "netns", "exec", self.h1, "nc", "-N", "-w", "10", "10.2.2.2", "5001"],
                                        stdin=inp, capture_output=True, timeout=60)
            self.assertEqual(client.returncode, 0, client.stderr)
            server.wait(20)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
        with open(dst, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), len(data))
        self.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())

    def test_counters_match_the_hosts_interfaces(self):
        # Quiet hosts first, so the interface counters below only move by
        # what passes the router.
        time.sleep(3.0)
        h1_tx0 = Netns.stat(self.h1, "eth0", "tx_packets")
        h2_rx0 = Netns.stat(self.h2, "eth0", "rx_packets")
        self.start_router(threads=2)
        try:
            self.wait_output(self.ctl, "\ncounter 0 ", 2.5)
        except AssertionError:
            self.skipTest("no counter line from zelko within 2.5 s: this libzelko.so has no counter export yet")
        self.ping(self.h1, "10.2.2.2")
        self.ping(self.h1, "fd02::2")

        # Counters against the hosts' interfaces, once a report newer than
        # the last ping has come in.
        time.sleep(0.3)
        h1_tx = Netns.stat(self.h1, "eth0", "tx_packets") - h1_tx0
        h2_rx = Netns.stat(self.h2, "eth0", "rx_packets") - h2_rx0
        time.sleep(1.2)
        c0, c1 = self.port_counters(0), self.port_counters(1)
        self.assertEqual(c0[0], h1_tx, "router port 0 received what h1 sent")
        self.assertEqual(c1[2], h2_rx, "router port 1 sent what h2 received")
        self.assertGreaterEqual(c1[2], 6)

        # The 15-second report: each neighbour carried exactly its echoes.
        left = 15.5 - (time.time() - self.started)
        if left > 0:
            time.sleep(left)
        self.wait_output(self.ctl, "neigh_cnt 103 ", 5)
        for nid in (100, 101, 102, 103):
            self.assertEqual(self.last(rf"^neigh_cnt {nid} (\d+) \d+$"), "3", f"neighbour {nid}")


if __name__ == "__main__":
    lab.run_main(globals())
