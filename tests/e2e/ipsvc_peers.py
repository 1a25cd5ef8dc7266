#!/usr/bin/python3
"""IP services with real Linux peers: two hosts in namespaces of their own,
each joined by a veth pair to a router namespace where zelko runs on the veth
ends as raw: ports under zelkoctl.

- NAT: host A (10.1.1.2) opens a TCP connection to host B; the router selects
  it for NAT, punts its first SYN, and the test, acting as the controller,
  installs the two translations of the flow. B sees the connection come from
  198.51.100.1; the transfer must arrive whole both ways.
- An ingress access list on A's port blocks one TCP port while another one
  connects."""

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

# B's side: accept one connection, read until the client is done, answer
# with the peer's address and the SHA-256 of what arrived, then as many
# bytes back as it received.
SERVER = r"""
import hashlib, socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1]))); s.listen(1)
print("listening", flush=True)
c, peer = s.accept()
h = hashlib.sha256(); n = 0
while True:
    b = c.recv(65536)
    if not b: break
    h.update(b); n += len(b)
c.sendall(("%s %d %d %s\n" % (peer[0], peer[1], n, h.hexdigest())).encode())
c.sendall(bytes(range(256)) * (n // 256))
c.close()
"""

# A's side: connect from a given source port, send, read the answer.
CLIENT = r"""
import hashlib, os, socket, sys
c = socket.socket(); c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
c.bind(("0.0.0.0", int(sys.argv[3]))); c.settimeout(float(sys.argv[5]))
c.connect((sys.argv[1], int(sys.argv[2])))
data = bytes((i * 7) & 255 for i in range(int(sys.argv[4])))
c.sendall(data); c.shutdown(socket.SHUT_WR)
got = b""
while True:
    b = c.recv(65536)
    if not b: break
    got += b
line, rest = got.split(b"\n", 1)
print(line.decode(), hashlib.sha256(data).hexdigest(), len(rest), hashlib.sha256(rest).hexdigest(),
      hashlib.sha256(bytes(range(256)) * (len(data) // 256)).hexdigest(), flush=True)
"""


class IpServices(NamespaceTest):
    def setUp(self):
        self.ns = Netns("sv")
        self.procs = lab.Procs()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-ipsvc-")
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.ns.cleanup)
        self.addCleanup(self.procs.stop)
        self.rtr = self.ns.add("r")
        self.h1 = self.ns.add("a")
        self.h2 = self.ns.add("b")
        for dev, host in (("r0", self.h1), ("r1", self.h2)):
            self.ns.veth(self.rtr, dev, host, "eth0")
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=self.rtr)
            sh("ip", "link", "set", dev, "up", ns=self.rtr)
        self.rmac = [Netns.mac(self.rtr, "r0"), Netns.mac(self.rtr, "r1")]
        for host, net, rmac in ((self.h1, 1, self.rmac[0]), (self.h2, 2, self.rmac[1])):
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
            sh("ip", "addr", "add", f"10.{net}.{net}.2/24", "dev", "eth0", ns=host)
            sh("ip", "link", "set", "eth0", "up", ns=host)
            sh("ip", "neigh", "add", f"10.{net}.{net}.1", "lladdr", rmac, "dev", "eth0", "nud", "permanent", ns=host)
            sh("ip", "route", "add", "default", "via", f"10.{net}.{net}.1", ns=host)
        self.hmac = [Netns.mac(self.h1, "eth0"), Netns.mac(self.h2, "eth0")]

    def start_router(self, extra):
        cfg = os.path.join(self.tmp.name, "router.cfg")
        h1, h2 = self.hmac
        r0, r1 = self.rmac
        with open(cfg, "w") as f:
            f.write("\n".join([
                "portvrf add 0 1", "portvrf add 1 1",
                f"neigh4 add 100 10.1.1.2 {h1} 1 {r0} 0", f"neigh4 add 101 10.2.2.2 {h2} 1 {r1} 1",
                "route4 add 10.1.1.0/24 100 10.1.1.2 1", "route4 add 10.2.2.0/24 101 10.2.2.2 1",
                *extra, lab.SYNC_LINE, ""]))
        ctl_port = 19900 + os.getpid() % 90
        self.ctl, self.zelko = lab.start_router(self.procs, self.rtr, cfg, ctl_port, (30012, 20012),
                                                ["raw:r0", "raw:r1"])
        self.wait_output(self.ctl, "ethertype 0x88b5", 30)

    def wait_output(self, p, pattern, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = lab.Procs.output(p)
            if re.search(pattern, out):
                return out
            self.assertIsNone(self.zelko.poll(), "zelko ended:\n" + lab.Procs.output(self.zelko))
            time.sleep(0.05)
        self.fail(f"no '{pattern}' within {timeout} s:\n" + lab.Procs.output(p)[-3000:])

    def command(self, *lines):
        self.ctl.stdin.write("".join(l + "\n" for l in lines).encode())
        self.ctl.stdin.flush()

    def server(self, port):
        p = self.procs.start(["ip", "netns", "exec", self.h2, "/usr/bin/python3", "-c", SERVER, str(port)],
                             name=f"server{port}")
        deadline = time.time() + 30
        while "listening" not in lab.Procs.output(p):
            self.assertIsNone(p.poll(), lab.Procs.output(p))
            self.assertLess(time.time(), deadline, f"server{port} did not start: {lab.Procs.output(p)}")
            time.sleep(0.05)
        return p

    def client(self, dst, port, sport, size, timeout):
        return subprocess.Popen(["ip", "netns", "exec", self.h1, "/usr/bin/python3", "-c", CLIENT, dst, str(port),
                                 str(sport), str(size), str(timeout)], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def test_tcp_through_nat_with_the_test_as_controller(self):
        any4 = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0"
        # TCP from A's network is selected for NAT.
        self.start_router([f"natcfg4 add 1 10 permit 6 255 10.1.1.0 255.255.255.0 0.0.0.0 0.0.0.0 "
                           "0 0 0 0 0 0 0 0 0 0", f"natcfg4 add 1 20 deny {any4}"])
        self.server(5001)
        size = 3 << 20
        client = self.client("10.2.2.2", 5001, 40123, size, 30)
        # The first SYN has no translation: it reaches the controller.
        self.wait_output(self.ctl, r"punt port 0 .*IPv4 10.1.1.2 > 10.2.2.2 .*TCP 40123 > 5001", 10)
        self.command("nattrns4 add 1 6 10.1.1.2 40123 10.2.2.2 5001 198.51.100.1 50123 10.2.2.2 5001",
                     "nattrns4 add 1 6 10.2.2.2 5001 198.51.100.1 50123 10.2.2.2 5001 10.1.1.2 40123")
        out, err = client.communicate(timeout=60)
        self.assertEqual(client.returncode, 0, err + lab.Procs.output(self.zelko))
        peer, pport, n, got, sent, back, backsum, want = out.split()
        # B saw the translated source; each way arrived whole.
        self.assertEqual((peer, pport), ("198.51.100.1", "50123"))
        self.assertEqual((int(n), got), (size, sent))
        self.assertEqual((int(back), backsum), (size, want))

    def test_ingress_list_blocks_one_tcp_port(self):
        any4 = "0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0"
        self.start_router(["inacl4 add 0 10 deny 6 255 0.0.0.0 0.0.0.0 10.2.2.2 255.255.255.255 0 0 5002 65535 "
                           "0 0 0 0 0 0", f"inacl4 add 0 20 permit {any4}"])
        self.server(5001)
        self.server(5002)
        blocked = self.client("10.2.2.2", 5002, 40200, 1000, 4)
        allowed = self.client("10.2.2.2", 5001, 40201, 1 << 20, 30)
        out, err = allowed.communicate(timeout=60)
        self.assertEqual(allowed.returncode, 0, err)
        self.assertEqual(out.split()[2], str(1 << 20))
        _, err = blocked.communicate(timeout=30)
        self.assertNotEqual(blocked.returncode, 0)
        self.assertIn("timed out", err)
        # The denied SYNs went to the controller (within the punt budget).
        self.wait_output(self.ctl, r"punt port 0 .*TCP 40200 > 5002", 5)


if __name__ == "__main__":
    lab.run_main(globals())
