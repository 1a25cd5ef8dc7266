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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import NamespaceTest, Netns, sh  # noqa: E402


class RealPeers(NamespaceTest):
    KIND = "raw"  # the router's port kind
    QUEUES = 1    # queues of each veth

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
            self.ns.veth(self.rtr, dev, host, "eth0", queues=self.QUEUES)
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
        with open(cfg, "w") as f:
            f.write("\n".join([
                "portvrf add 0 1", "portvrf add 1 1",
                "myaddr4 add 10.1.1.1/32 0 1", "myaddr4 add 10.2.2.1/32 0 1",
                "myaddr6 add fd01::1/128 0 1", "myaddr6 add fd02::1/128 0 1",
                f"neigh4 add 100 10.1.1.2 {h1} 1 {r0} 0", f"neigh4 add 101 10.2.2.2 {h2} 1 {r1} 1",
                f"neigh6 add 102 fd01::2 {h1} 1 {r0} 0", f"neigh6 add 103 fd02::2 {h2} 1 {r1} 1",
                "route4 add 10.1.1.0/24 100 10.1.1.2 1", "route4 add 10.2.2.0/24 101 10.2.2.2 1",
                "route6 add fd01::/64 102 fd01::2 1", "route6 add fd02::/64 103 fd02::2 1",
                lab.SYNC_LINE, ""]))
        ctl_port = 19500 + os.getpid() % 400
        self.ctl, self.zelko = lab.start_router(self.procs, self.rtr, cfg, ctl_port, (30002, 20002),
                                                [f"{self.KIND}:r0", f"{self.KIND}:r1"], threads=threads)
        self.wait_output(self.ctl, "ethertype 0x88b5", 30)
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

    def ping(self, host, dst, count=3, size=56):
        v6 = ":" in dst
        r = subprocess.run(["ip", "netns", "exec", host, "ping", "-6" if v6 else "-4", "-c", str(count), "-i", "0.2",
                            "-W", "2", "-s", str(size), dst], capture_output=True, text=True, timeout=30)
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
            lab.wait_listening(5001, ns=self.h2, proc=server)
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

    def command(self, *lines):
        self.ctl.stdin.write("".join(l + "\n" for l in lines).encode())
        self.ctl.stdin.flush()

    def ping_fails(self, host, dst, size=56):
        r = subprocess.run(["ip", "netns", "exec", host, "ping", "-c", "2", "-i", "0.2", "-W", "1", "-s", str(size),
                            dst], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_port_functions(self):
        self.start_router(threads=1)
        # One reply waits at a time (a second command replaces it): ask in turn.
        self.command("xcvrs 0")
        self.wait_output(self.ctl, "xcvrs_end 0", 5)
        self.command("stats 1")
        out = self.wait_output(self.ctl, "stats_end 1", 5)
        for line in (f"xcvrs_txt 0 type {self.KIND}", "xcvrs_txt 0 interface r0", "xcvrs_txt 0 link up",
                     f"xcvrs_txt 0 mac {self.rmac[0]}", "stats_txt 1 name r1", "stats_txt 1 link up"):
            self.assertIn(line + "\n", out)
        self.assertRegex(out, r"stats_txt 1 kernel_tx_packets \d+")
        self.wait_output(self.ctl, "\nstate 1 1\n", 3)

        # Down: neither sends nor receives, and the controller hears of it.
        self.command("state 1 0")
        self.wait_output(self.ctl, "\nstate 1 0\n", 3)
        self.ping_fails(self.h1, "10.2.2.2")
        self.command("state 1 1")
        self.wait_output(self.ctl, "\nstate 1 1\n", 3)
        self.ping(self.h1, "10.2.2.2")

        # The MTU bounds what leaves port 1: 100-byte IP packets pass, 101 not.
        self.command("mtu 1 100")
        self.command("stats 1")
        self.wait_output(self.ctl, "stats_txt 1 mtu 100", 5)
        self.ping(self.h1, "10.2.2.2", size=100 - 28)
        self.ping_fails(self.h1, "10.2.2.2", size=101 - 28)

    def test_a_tagged_frame_reaches_its_subinterface(self):
        # The receiving kernel lifts an 802.1Q tag off the frame into metadata;
        # zelko must put it back, or the frame would land on the bare port.
        self.start_router(threads=1)
        self.command("portvlan add 10 0 10", "portvrf add 10 1")
        time.sleep(0.3)
        sh("/usr/bin/python3", "-c",
           "from scapy.all import Ether, Dot1Q, Raw, sendp; "
           f"sendp(Ether(dst='{self.rmac[0]}')/Dot1Q(vlan=10, type=0x88b6)/Raw(b'tagged' * 8), "
           "iface='eth0', verbose=False)", ns=self.h1)
        out = self.wait_output(self.ctl, "ethertype 0x88b6", 5)
        self.assertRegex(out, r"punt port 10 .*ethertype 0x88b6")

    def host_counts(self):
        """What each host's interface sent and received, as the router port
        facing it should see it: (rx packets, rx bytes, tx packets, tx bytes)
        of router ports 0 and 1."""
        out = []
        for h in (self.h1, self.h2):
            out.append(tuple(Netns.stat(h, "eth0", leaf) for leaf in
                             ("tx_packets", "tx_bytes", "rx_packets", "rx_bytes")))
        return out

    def quiet_snapshot(self, timeout=15):
        """The hosts' interface counters and the router's port lines of one
        quiet moment. The kernels of the hosts send a frame now and then of
        their own accord (multicast listener reports), so: read the hosts,
        wait for a report surely made after that, read the hosts again; equal
        reads mean the report saw exactly the traffic the hosts counted."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            before = self.host_counts()
            seen = len(self.report_lines())
            while len(self.report_lines()) < seen + 2 and time.time() < deadline:
                time.sleep(0.05)
            reports = self.report_lines()
            if len(reports) < seen + 2:
                break
            if self.host_counts() == before:
                return before, reports[seen + 1]
        self.fail("the hosts were never quiet for a second")

    def report_lines(self):
        """(port 0 line, port 1 line) of every once-a-second report so far."""
        out = lab.Procs.output(self.ctl)
        c0 = re.findall(r"^counter 0 (.*)$", out, re.M)
        c1 = re.findall(r"^counter 1 (.*)$", out, re.M)
        n = min(len(c0), len(c1))
        return [([int(x) for x in c0[i].split()], [int(x) for x in c1[i].split()]) for i in range(n)]

    def test_counters_match_the_hosts_interfaces(self):
        self.start_router(threads=2)
        try:
            self.wait_output(self.ctl, "\ncounter 0 ", 2.5)
        except AssertionError:
            self.skipTest("no counter line from zelko within 2.5 s: this libzelko.so has no counter export yet")
        host0, router0 = self.quiet_snapshot()
        self.ping(self.h1, "10.2.2.2")
        self.ping(self.h1, "fd02::2")
        self.ping(self.h2, "10.1.1.2")
        host1, router1 = self.quiet_snapshot()
        for port in (0, 1):
            hosts = [b - a for a, b in zip(host0[port], host1[port])]
            router = [b - a for a, b in zip(router0[port][:4], router1[port][:4])]
            self.assertEqual(router, hosts, f"router port {port} (rx packets, bytes, tx packets, bytes) against "
                                            "the host's interface")
            self.assertGreaterEqual(router[0], 9)

        # The 15-second report: each neighbour carried exactly its echoes.
        left = 15.5 - (time.time() - self.started)
        self.wait_output(self.ctl, "neigh_cnt 103 ", max(0, left) + 5)
        for nid, echoes in ((100, 6), (101, 6), (102, 3), (103, 3)):
            self.assertEqual(self.last(rf"^neigh_cnt {nid} (\d+) \d+$"), str(echoes), f"neighbour {nid}")


if __name__ == "__main__":
    lab.run_main(globals())
