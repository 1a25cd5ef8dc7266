#!/usr/bin/python3
"""IP multicast through zelko with real Linux peers.

A sender in one namespace streams UDP datagrams to a multicast group; zelko,
in a router namespace with one port towards each host, holds a multicast
route for (source, group) whose flood list names the ports of two receivers.
The test is the controller and installs that route the way a controller
would (`mroute4`). Receivers in three namespaces join the group with the
kernel's own IGMP stack: the two members get every datagram with the TTL one
less, the third (not in the flood list) gets nothing. A capture at a
receiver is read back by Wireshark, which must find nothing malformed."""

import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import NamespaceTest, Netns, inside, sh  # noqa: E402

GROUP = "232.1.2.3"
GROUP_MAC = "01:00:5e:01:02:03"
SOURCE = "10.1.0.2"
DPORT = 40123
COUNT = 20

RECEIVER = r"""
import select, socket, struct, sys, time
group, local, port, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((group, port))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(local))
s.setsockopt(socket.IPPROTO_IP, 12, 1)  # IP_RECVTTL
print("ready", flush=True)
end = time.time() + seconds
while time.time() < end:
    if not select.select([s], [], [], 0.1)[0]:
        continue
    data, anc, _, _ = s.recvmsg(4096, 64)
    ttl = next((int.from_bytes(d[:4], sys.byteorder) for lvl, typ, d in anc if typ == 2), -1)  # IP_TTL
    print(ttl, data.decode(errors="replace"), flush=True)
"""

SENDER = r"""
import socket, sys, time
group, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 8)
for i in range(count):
    s.sendto(b"zelko-mcast-%d" % i, (group, port))
    time.sleep(0.02)
"""


def host_setup(host, addr, gw, gw_mac):
    sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
    sh("ip", "addr", "add", addr, "dev", "eth0", ns=host)
    sh("ip", "link", "set", "eth0", "up", ns=host)
    sh("ip", "neigh", "add", gw, "lladdr", gw_mac, "dev", "eth0", "nud", "permanent", ns=host)
    sh("ip", "route", "add", "default", "via", gw, ns=host)


class McastPeers(NamespaceTest):
    def setUp(self):
        self.procs = lab.Procs()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-mcast-")
        self.addCleanup(self.tmp.cleanup)

    def test_group_reaches_the_member_ports_only(self):
        ns = Netns("mc")
        self.addCleanup(ns.cleanup)
        self.addCleanup(self.procs.stop)
        rtr = ns.add("r")
        hosts = [ns.add(role) for role in ("s", "a", "b", "c")]  # sender, two members, one outsider
        addrs = ["10.1.0.2", "10.2.0.2", "10.3.0.2", "10.4.0.2"]
        for i, host in enumerate(hosts):
            dev = f"r{i}"
            ns.veth(rtr, dev, host, "eth0")
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=rtr)
            sh("ip", "link", "set", dev, "up", ns=rtr)
        rmac = [Netns.mac(rtr, f"r{i}") for i in range(4)]
        for i, host in enumerate(hosts):
            host_setup(host, addrs[i] + "/24", f"10.{i + 1}.0.1", rmac[i])

        with inside(rtr):
            ctl = lab.Controller()
            zp, fp = lab.free_udp_ports(2)
            cpu = lab.FarEnd(fp, zp)
        self.addCleanup(ctl.close)
        self.addCleanup(cpu.close)
        zelko = self.procs.start(
            ["ip", "netns", "exec", rtr, lab.ZELKO, "--controller", ctl.addr, "--threads", "2"] +
            [f"raw:r{i}" for i in range(4)] + [f"cpu=udp:127.0.0.1:{zp}:127.0.0.1:{fp}"],
            env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        ctl.accept(proc=zelko)
        ctl.greeting()
        route = f"1 0 {GROUP} {SOURCE} 0 0"  # VRF 1, group, source, ingress port 0
        ctl.send(*[f"portvrf add {i} 1" for i in range(4)],
                 "myaddr4 add 232.0.0.0/8 0 1",
                 f"mroute4 add {route} 1 {rmac[1]} {GROUP_MAC}",
                 f"mroute4 add {route} 2 {rmac[2]} {GROUP_MAC}")
        time.sleep(0.5)  # the command thread has run them

        capture = os.path.join(self.tmp.name, "a.pcap")
        dump = self.procs.start(["ip", "netns", "exec", hosts[1], "dumpcap", "-q", "-i", "eth0", "-f", "udp",
                                 "-w", capture], name="dumpcap")
        receivers = []
        for i in (1, 2, 3):
            receivers.append(self.procs.start(
                ["ip", "netns", "exec", hosts[i], "/usr/bin/python3", "-c", RECEIVER, GROUP, addrs[i], str(DPORT),
                 "6"], name=f"receiver{i}"))
        deadline = time.time() + 10
        while not (all("ready" in lab.Procs.output(r) for r in receivers) and os.path.exists(capture)
                   and os.path.getsize(capture) > 0):
            self.assertLess(time.time(), deadline, "receivers or dumpcap did not start: " +
                            " | ".join(lab.Procs.output(p) for p in receivers + [dump]))
            time.sleep(0.1)
        time.sleep(0.5)
        sender = subprocess.run(["ip", "netns", "exec", hosts[0], "/usr/bin/python3", "-c", SENDER, GROUP,
                                 str(DPORT), str(COUNT)], capture_output=True, text=True, timeout=30)
        self.assertEqual(sender.returncode, 0, sender.stderr)
        for r in receivers:
            r.wait(20)
        time.sleep(0.3)
        dump.terminate()
        dump.wait(5)
        self.assertIsNone(zelko.poll(), lab.Procs.output(zelko))

        want = [f"7 zelko-mcast-{i}" for i in range(COUNT)]  # sent with TTL 8
        for i, r in zip((1, 2), receivers[:2]):
            got = [l for l in lab.Procs.output(r).splitlines() if "zelko-mcast" in l]
            self.assertEqual(got, want, f"member {i}")
        outsider = [l for l in lab.Procs.output(receivers[2]).splitlines() if "zelko-mcast" in l]
        self.assertEqual(outsider, [], "a host whose port is not in the flood list")

        # The copies on the wire: to the group MAC, from the MAC the route
        # names, decoded cleanly.
        rows = subprocess.run(["tshark", "-r", capture, "-Y", f"udp.dstport == {DPORT}", "-T", "fields",
                               "-e", "eth.dst", "-e", "eth.src", "-e", "ip.src", "-e", "ip.dst", "-e", "ip.ttl"],
                              capture_output=True, text=True, timeout=60).stdout.split("\n")
        rows = [tuple(l.split("\t")) for l in rows if l.strip()]
        self.assertEqual(len(rows), COUNT)
        self.assertEqual(set(rows), {(GROUP_MAC, rmac[1], SOURCE, GROUP, "7")})
        bad = subprocess.run(["tshark", "-r", capture, "-o", "ip.check_checksum:TRUE", "-Y",
                              '_ws.malformed || _ws.expert.severity >= "Error"'], capture_output=True, text=True,
                             timeout=60).stdout
        self.assertEqual(bad.strip(), "")


if __name__ == "__main__":
    lab.run_main(globals())
