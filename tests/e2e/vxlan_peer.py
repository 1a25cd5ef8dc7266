#!/usr/bin/python3
"""A Linux kernel vxlan device as the far end of a bridgevxlan tunnel.

Needs nft (Debian's nftables) to pin the far end's UDP source port.

Host A sits on zelko's bridge port; host B sits behind a kernel bridge with
a kernel vxlan device in a namespace of its own, reached through zelko's
second (routed) port. The two hosts ping each other and move a TCP stream
across the tunnel, once with IPv4 outer headers and once with IPv6 ones.

zelko sends UDP with checksum 0 also over IPv6. A kernel vxlan device over
IPv6 drops such packets unless it was made with udp6zerocsumrx: the IPv6
test shows both."""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import NamespaceTest, Netns, sh  # noqa: E402

VNI = 42
TUNIF = 91


class VxlanPeer(NamespaceTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not shutil.which("nft"):
            raise unittest.SkipTest("nft missing (Debian's nftables; scripts/setup installs it)")

    def setUp(self):
        self.ns = Netns("vx")
        self.procs = lab.Procs()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-vxlan-")
        self.addCleanup(self.tmp.cleanup)
        self.addCleanup(self.ns.cleanup)
        self.addCleanup(self.procs.stop)
        self.rtr = self.ns.add("r")
        self.ha = self.ns.add("a")  # on zelko's bridge port
        self.vt = self.ns.add("t")  # the kernel's VXLAN end
        self.hb = self.ns.add("b")  # behind the kernel's VXLAN
        self.ns.veth(self.rtr, "r0", self.ha, "eth0")
        self.ns.veth(self.rtr, "r1", self.vt, "u0")
        self.ns.veth(self.vt, "v0", self.hb, "eth0")
        for dev in ("r0", "r1"):
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=self.rtr)
            sh("ip", "link", "set", dev, "up", ns=self.rtr)
        self.rmac = [Netns.mac(self.rtr, "r0"), Netns.mac(self.rtr, "r1")]
        for host, addr in ((self.ha, "10.77.0.1"), (self.hb, "10.77.0.2")):
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
            # Room for the 50 bytes of VXLAN, UDP, IPv4 and Ethernet: zelko
            # does not fragment.
            sh("ip", "link", "set", "eth0", "mtu", "1400", "up", ns=host)
            sh("ip", "addr", "add", f"{addr}/24", "dev", "eth0", ns=host)
        self.mac_a = Netns.mac(self.ha, "eth0")
        self.mac_b = Netns.mac(self.hb, "eth0")
        # zelko punts broadcasts to its controller: the hosts know each other.
        sh("ip", "neigh", "add", "10.77.0.2", "lladdr", self.mac_b, "dev", "eth0", "nud", "permanent", ns=self.ha)
        sh("ip", "neigh", "add", "10.77.0.1", "lladdr", self.mac_a, "dev", "eth0", "nud", "permanent", ns=self.hb)
        sh("ip", "link", "set", "u0", "up", ns=self.vt)
        sh("ip", "link", "set", "v0", "up", ns=self.vt)
        self.mac_u = Netns.mac(self.vt, "u0")

    def kernel_end(self, v6, zero_rx=True):
        """The vxlan device (from source port 4789, so the tunnel head's
        ports match), bridged with the veth to host B."""
        if v6:
            sh("ip", "-6", "addr", "add", "fd00::2/64", "dev", "u0", "nodad", ns=self.vt)
            sh("ip", "-6", "neigh", "add", "fd00::1", "lladdr", self.rmac[1], "dev", "u0", "nud", "permanent",
               ns=self.vt)
            ends = ["local", "fd00::2", "remote", "fd00::1"] + (["udp6zerocsumrx"] if zero_rx else [])
        else:
            sh("ip", "addr", "add", "10.0.0.2/24", "dev", "u0", ns=self.vt)
            sh("ip", "neigh", "add", "10.0.0.1", "lladdr", self.rmac[1], "dev", "u0", "nud", "permanent", ns=self.vt)
            ends = ["local", "10.0.0.2", "remote", "10.0.0.1"]
        sh("ip", "link", "add", "vx0", "type", "vxlan", "id", str(VNI), *ends, "dstport", "4789", "dev", "u0",
           ns=self.vt)
        # The kernel picks the UDP source port of each flow from a range (a
        # range of one port falls back to the ephemeral ports); zelko's tunnel
        # head matches the far end's port exactly. The far end's packets
        # leave from 4789, as its tunnel command says.
        subprocess.run(["ip", "netns", "exec", self.vt, "nft", "-f", "-"], check=True, text=True,
                       input="table inet zpin {\n chain out {\n  type filter hook output priority 0;\n"
                             "  udp dport 4789 udp sport set 4789\n }\n}\n")
        sh("ip", "link", "add", "br0", "type", "bridge", ns=self.vt)
        sh("sysctl", "-qw", "net.ipv6.conf.br0.disable_ipv6=1", ns=self.vt)
        sh("sysctl", "-qw", "net.ipv6.conf.vx0.disable_ipv6=1", ns=self.vt)
        for dev in ("vx0", "v0"):
            sh("ip", "link", "set", dev, "master", "br0", ns=self.vt)
        sh("ip", "link", "set", "vx0", "up", ns=self.vt)
        sh("ip", "link", "set", "br0", "up", ns=self.vt)

    def start_router(self, v6):
        cfg = os.path.join(self.tmp.name, "router.cfg")
        r0, r1 = self.rmac
        if v6:
            outer = ["myaddr6 add fd00::1/128 0 1", f"neigh6 add 5 fd00::2 {self.mac_u} 1 {r1} 1",
                     f"bridgevxlan6 add 7 {self.mac_b} fd00::1 fd00::2 5 {VNI} 1 {TUNIF} 4789 4789"]
        else:
            outer = ["myaddr4 add 10.0.0.1/32 0 1", f"neigh4 add 5 10.0.0.2 {self.mac_u} 1 {r1} 1",
                     f"bridgevxlan4 add 7 {self.mac_b} 10.0.0.1 10.0.0.2 5 {VNI} 1 {TUNIF} 4789 4789"]
        with open(cfg, "w") as f:
            f.write("\n".join(["portbridge add 0 7", f"portbridge add {TUNIF} 7", "portvrf add 1 1",
                               f"bridgemac add 7 {self.mac_a} 0"] + outer +
                              [lab.SYNC_LINE, ""]))
        ctl_port = 19900 + os.getpid() % 90
        self.ctl, self.zelko = lab.start_router(self.procs, self.rtr, cfg, ctl_port, (30012, 20012),
                                                ["raw:r0", "raw:r1"])
        self.wait_output(self.ctl, "ethertype 0x88b5", 30)

    def wait_output(self, p, text, timeout):
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = lab.Procs.output(p)
            if text in out:
                return out
            if hasattr(self, "zelko"):
                self.assertIsNone(self.zelko.poll(), "zelko ended:\n" + lab.Procs.output(self.zelko))
            time.sleep(0.1)
        self.fail(f"no '{text}' within {timeout} s:\n" + lab.Procs.output(p)[-3000:])

    def ping(self, host, dst, ok=True, count=3):
        r = subprocess.run(["ip", "netns", "exec", host, "ping", "-c", str(count), "-i", "0.2", "-W", "2", dst],
                           capture_output=True, text=True, timeout=30)
        if ok:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + lab.Procs.output(self.zelko)[-2000:])
            self.assertIn(f"{count} received", r.stdout)
        else:
            self.assertNotEqual(r.returncode, 0, r.stdout)

    def tcp(self, src, dst_host, dst_addr, size=2 << 20):
        data = os.urandom(size)
        path_in = os.path.join(self.tmp.name, "send.bin")
        path_out = os.path.join(self.tmp.name, "recv.bin")
        with open(path_in, "wb") as f:
            f.write(data)
        with open(path_out, "wb") as out:
            server = subprocess.Popen(["ip", "netns", "exec", dst_host, "nc", "-l", "5001"], stdout=out,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            lab.wait_listening(5001, ns=dst_host, proc=server)
            with open(path_in, "rb") as inp:
                client = subprocess.run(["ip", "netns", "exec", src, "nc", "-N", "-w", "10", dst_addr, "5001"],
                                        stdin=inp, capture_output=True, timeout=60)
            self.assertEqual(client.returncode, 0, client.stderr)
            server.wait(20)
        finally:
            if server.poll() is None:
                server.kill()
                server.wait()
        with open(path_out, "rb") as f:
            got = f.read()
        self.assertEqual(len(got), len(data))
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    def test_ipv4_outer(self):
        self.kernel_end(v6=False)
        self.start_router(v6=False)
        self.ping(self.ha, "10.77.0.2")
        self.ping(self.hb, "10.77.0.1")
        self.tcp(self.ha, self.hb, "10.77.0.2")
        self.tcp(self.hb, self.ha, "10.77.0.1")

    def test_ipv6_outer(self):
        self.kernel_end(v6=True, zero_rx=True)
        self.start_router(v6=True)
        self.ping(self.ha, "10.77.0.2")
        self.ping(self.hb, "10.77.0.1")
        self.tcp(self.ha, self.hb, "10.77.0.2")
        self.tcp(self.hb, self.ha, "10.77.0.1")

    def udp6_counters(self):
        out = sh("cat", "/proc/net/snmp6", ns=self.vt)
        return {k: int(v) for k, v in (l.split() for l in out.splitlines()) if k.startswith("Udp6")}

    def test_ipv6_outer_without_zero_checksum_rx(self):
        """What the kernel does with zelko's zero UDP checksums over IPv6
        when its vxlan device was not made with udp6zerocsumrx: it drops
        them as UDP errors before VXLAN sees them, although zelko sent every
        frame."""
        self.kernel_end(v6=True, zero_rx=False)
        self.start_router(v6=True)
        sent = Netns.stat(self.rtr, "r1", "tx_packets")
        got = Netns.stat(self.vt, "vx0", "rx_packets")
        udp = self.udp6_counters()
        self.ping(self.ha, "10.77.0.2", ok=False)
        self.assertGreaterEqual(Netns.stat(self.rtr, "r1", "tx_packets") - sent, 3)
        self.assertEqual(Netns.stat(self.vt, "vx0", "rx_packets"), got, "the vxlan device took a zero checksum")
        after = self.udp6_counters()
        self.assertGreaterEqual(after["Udp6InErrors"] - udp["Udp6InErrors"], 3, after)
        print(f"\nkernel UDPv6 counters while zelko sent 3 zero-checksum VXLAN packets: "
              f"{ {k: after[k] - udp[k] for k in after if after[k] != udp[k]} }")


if __name__ == "__main__":
    lab.run_main(globals())
