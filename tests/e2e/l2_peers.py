#!/usr/bin/python3
"""Layer-2 services and label switching with real Linux peers.

Bridge: two hosts on one IP subnet, each in its own namespace, joined by veth
pairs to a zelko bridge. The test is the controller: it holds the control
connection and the CPU port, learns the source MAC of every frame zelko
punts, installs a `bridgemac` entry for it and floods or forwards the punted
frame by packet-out. Once both hosts are learnt their traffic is switched in
the data plane and no longer punted.

Label-switched path: two zelko processes, each in a router namespace, with a
host behind each. The ingress router pushes a label (`labroute4`), the egress
router pops it into its VRF (`mylabel4`) and routes the packet to its host;
the way back is the same with the roles swapped. A ping and a TCP transfer
cross the path, and a capture of the link between the routers shows them
labelled."""

import ctypes
import hashlib
import os
import re
import select
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from netns import NamespaceTest, Netns, sh  # noqa: E402

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class InNetns:
    """Sockets made inside `with InNetns(name):` belong to that namespace and
    stay there after the block; the process returns to its own namespace."""

    def __init__(self, name):
        self.name = name

    def _enter(self, path):
        fd = os.open(path, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + path)
        finally:
            os.close(fd)

    def __enter__(self):
        self.home = os.open("/proc/self/ns/net", os.O_RDONLY)
        self._enter(f"/run/netns/{self.name}")
        return self

    def __exit__(self, *exc):
        try:
            if _libc.setns(self.home, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(self.home)


def host_setup(host, addr, gw=None, gw_mac=None):
    sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
    sh("ip", "addr", "add", addr, "dev", "eth0", ns=host)
    sh("ip", "link", "set", "eth0", "up", ns=host)
    if gw:
        sh("ip", "neigh", "add", gw, "lladdr", gw_mac, "dev", "eth0", "nud", "permanent", ns=host)
        sh("ip", "route", "add", "default", "via", gw, ns=host)


def router_port(rtr, dev):
    # The router's kernel stays silent on zelko's ports.
    sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=rtr)
    sh("ip", "link", "set", dev, "up", ns=rtr)


def ping(test, host, dst, count=3):
    r = subprocess.run(["ip", "netns", "exec", host, "ping", "-c", str(count), "-i", "0.2", "-W", "2", dst],
                       capture_output=True, text=True, timeout=30)
    test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
    test.assertIn(f"{count} received", r.stdout)


def tcp_transfer(test, tmp, server_ns, client_ns, addr, size=2 << 20):
    data = os.urandom(size)
    src = os.path.join(tmp, "send.bin")
    dst = os.path.join(tmp, "recv.bin")
    with open(src, "wb") as f:
        f.write(data)
    with open(dst, "wb") as out:
        server = subprocess.Popen(["ip", "netns", "exec", server_ns, "nc", "-l", "5001"], stdout=out,
                                  stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        lab.wait_listening(5001, ns=server_ns, proc=server)
        with open(src, "rb") as inp:
            client = subprocess.run(["ip", "netns", "exec", client_ns, "nc", "-N", "-w", "10", addr, "5001"],
                                    stdin=inp, capture_output=True, timeout=60)
        test.assertEqual(client.returncode, 0, client.stderr)
        server.wait(20)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
    with open(dst, "rb") as f:
        got = f.read()
    test.assertEqual(len(got), len(data))
    test.assertEqual(hashlib.sha256(got).hexdigest(), hashlib.sha256(data).hexdigest())


class LearningController(threading.Thread):
    """The controller of the bridge: learns from punts, installs entries,
    floods what it cannot place."""

    def __init__(self, ctl, cpu, ports, bridge):
        super().__init__(daemon=True)
        self.ctl, self.cpu, self.ports, self.bridge = ctl, cpu, ports, bridge
        self.learnt = {}    # MAC text -> port
        self.punts = []     # (port, ethertype, dst MAC) of every punt
        self.stopping = False
        self.lock = threading.Lock()

    @staticmethod
    def mac(b):
        return ":".join(f"{x:02x}" for x in b)

    def run(self):
        socks = [self.cpu.sock, self.ctl.conn]
        while not self.stopping:
            r, _, _ = select.select(socks, [], [], 0.1)
            if self.ctl.conn in r:
                self.ctl.conn.recv(65536)  # the counter reports: not needed here
            if self.cpu.sock in r:
                self.handle(self.cpu.sock.recv(70000))

    def handle(self, punt):
        if len(punt) < 18:
            return
        port = int.from_bytes(punt[0:4], "big")
        frame = punt[4:]
        dst, src, ethertype = self.mac(frame[0:6]), self.mac(frame[6:12]), int.from_bytes(frame[12:14], "big")
        with self.lock:
            self.punts.append((port, ethertype, dst))
            if port not in self.ports:
                return
            if self.learnt.get(src) != port:
                self.learnt[src] = port
                self.ctl.send(f"bridgemac add {self.bridge} {src} {port}")
            out = [self.learnt[dst]] if dst in self.learnt else [p for p in self.ports if p != port]
        for p in out:
            self.cpu.send(p.to_bytes(4, "big") + frame)


class L2Peers(NamespaceTest):
    def setUp(self):
        self.procs = lab.Procs()
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-l2-")
        self.addCleanup(self.tmp.cleanup)

    def test_bridge_with_the_test_as_the_learning_controller(self):
        ns = Netns("br")
        self.addCleanup(ns.cleanup)
        self.addCleanup(self.procs.stop)
        rtr, h1, h2 = ns.add("r"), ns.add("a"), ns.add("b")
        for dev, host in (("r0", h1), ("r1", h2)):
            ns.veth(rtr, dev, host, "eth0")
            router_port(rtr, dev)
        host_setup(h1, "10.5.0.1/24")
        host_setup(h2, "10.5.0.2/24")
        hmac = [Netns.mac(h1, "eth0"), Netns.mac(h2, "eth0")]

        with InNetns(rtr):
            ctl = lab.Controller()
            zp, fp = lab.free_udp_ports(2)
            cpu = lab.FarEnd(fp, zp)
        self.addCleanup(ctl.close)
        self.addCleanup(cpu.close)
        zelko = self.procs.start(
            ["ip", "netns", "exec", rtr, lab.ZELKO, "--controller", ctl.addr, "--threads", "2", "raw:r0", "raw:r1",
             f"cpu=udp:127.0.0.1:{zp}:127.0.0.1:{fp}"],
            env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        ctl.accept()
        ctl.greeting()
        ctl.send("portbridge add 0 1", "portbridge add 1 1")
        learner = LearningController(ctl, cpu, [0, 1], 1)
        learner.start()

        def stop():
            learner.stopping = True
            learner.join(2)
        self.addCleanup(stop)

        # The first ping learns both hosts through the controller.
        ping(self, h1, "10.5.0.2")
        self.assertIsNone(zelko.poll(), lab.Procs.output(zelko))
        with learner.lock:
            self.assertEqual(learner.learnt, {hmac[0]: 0, hmac[1]: 1}, learner.punts)
            seen = len(learner.punts)
        # From now on the data plane switches the hosts' frames itself.
        ping(self, h1, "10.5.0.2", count=5)
        ping(self, h2, "10.5.0.1", count=5)
        tcp_transfer(self, self.tmp.name, h2, h1, "10.5.0.2")
        time.sleep(0.3)
        with learner.lock:
            later = [p for p in learner.punts[seen:] if p[1] == 0x0800]
        self.assertEqual(later, [], f"IPv4 between learnt hosts went to the controller; all punts: {learner.punts}")

    def test_label_switched_path_across_two_routers(self):
        ns = Netns("lsp")
        self.addCleanup(ns.cleanup)
        self.addCleanup(self.procs.stop)
        ra, rb, ha, hb = ns.add("r"), ns.add("s"), ns.add("a"), ns.add("b")
        ns.veth(ra, "a0", ha, "eth0")
        ns.veth(ra, "a1", rb, "b0")
        ns.veth(rb, "b1", hb, "eth0")
        for rtr, dev in ((ra, "a0"), (ra, "a1"), (rb, "b0"), (rb, "b1")):
            router_port(rtr, dev)
        # The core link carries the hosts' full-sized packets plus a label,
        # as an MPLS core link does.
        for rtr, dev in ((ra, "a1"), (rb, "b0")):
            sh("ip", "link", "set", dev, "mtu", "1600", ns=rtr)
        a0, a1, b0, b1 = (Netns.mac(ra, "a0"), Netns.mac(ra, "a1"), Netns.mac(rb, "b0"), Netns.mac(rb, "b1"))
        host_setup(ha, "10.1.1.2/24", "10.1.1.1", a0)
        host_setup(hb, "10.2.2.2/24", "10.2.2.1", b1)
        hamac, hbmac = Netns.mac(ha, "eth0"), Netns.mac(hb, "eth0")

        # A pushes 2000 towards B for 10.2.2.0/24 and pops 1000 into its VRF;
        # B the other way round.
        configs = {
            ra: ["portvrf add 0 1", "portvrf add 1 1", "mplspack add 1 1", "myaddr4 add 10.1.1.1/32 0 1",
                 f"neigh4 add 100 10.1.1.2 {hamac} 1 {a0} 0", f"neigh4 add 101 10.9.9.2 {b0} 1 {a1} 1",
                 "route4 add 10.1.1.0/24 100 10.1.1.2 1", "labroute4 add 10.2.2.0/24 101 10.9.9.2 1 2000",
                 "mylabel4 add 1000 1"],
            rb: ["portvrf add 0 1", "portvrf add 1 1", "mplspack add 0 1", "myaddr4 add 10.2.2.1/32 0 1",
                 f"neigh4 add 200 10.2.2.2 {hbmac} 1 {b1} 1", f"neigh4 add 201 10.9.9.1 {a1} 1 {b0} 0",
                 "route4 add 10.2.2.0/24 200 10.2.2.2 1", "labroute4 add 10.1.1.0/24 201 10.9.9.1 1 1000",
                 "mylabel4 add 2000 1"],
        }
        ctls = {}
        for i, (rtr, lines) in enumerate(configs.items()):
            ctls[rtr] = self.start_router(rtr, f"r{i}", lines)

        # Each end of the core link records what it receives (zelko's own
        # sends pass the kernel's taps by), so the two together hold both
        # directions.
        captures = []
        for rtr, dev in ((ra, "a1"), (rb, "b0")):
            path = os.path.join(self.tmp.name, dev + ".pcap")
            captures.append((path, self.procs.start(["ip", "netns", "exec", rtr, "dumpcap", "-q", "-i", dev,
                                                     "-w", path], name="dumpcap-" + dev)))
        # dumpcap writes its file header once it captures.
        deadline = time.time() + 20
        while not all(os.path.exists(c) and os.path.getsize(c) > 0 for c, _ in captures):
            self.assertLess(time.time(), deadline, "dumpcap did not start")
            time.sleep(0.1)
        time.sleep(0.3)
        ping(self, ha, "10.2.2.2", count=4)
        ping(self, hb, "10.1.1.2", count=2)
        tcp_transfer(self, self.tmp.name, hb, ha, "10.2.2.2")
        time.sleep(0.5)
        for _, dump in captures:
            dump.terminate()
            dump.wait(5)
        for p in (self.procs.procs):
            if p.name.startswith("zelko"):
                self.assertIsNone(p.poll(), lab.Procs.output(p))
        capture = os.path.join(self.tmp.name, "link.pcap")
        subprocess.run(["mergecap", "-w", capture] + [c for c, _ in captures], check=True, timeout=60)

        # On the link between the routers the traffic is labelled both ways,
        # and Wireshark finds nothing malformed in it.
        fields = subprocess.run(["tshark", "-r", capture, "-Y", "icmp", "-T", "fields", "-e", "mpls.label",
                                 "-e", "icmp.type"], capture_output=True, text=True, timeout=60).stdout.split("\n")
        rows = [tuple(l.split("\t")) for l in fields if l.strip()]
        self.assertIn(("2000", "8"), rows)
        self.assertIn(("1000", "0"), rows)
        self.assertTrue(all(r[0] in ("1000", "2000") for r in rows), rows)
        tcp = subprocess.run(["tshark", "-r", capture, "-Y", "tcp && mpls.label == 2000", "-T", "fields",
                              "-e", "frame.number"], capture_output=True, text=True, timeout=60).stdout.split()
        self.assertGreater(len(tcp), 100)
        # The transfer is random bytes: Wireshark is told not to guess a
        # protocol inside them.
        bad = subprocess.run(["tshark", "-r", capture, "-d", "tcp.port==5001,data", "-o", "ip.check_checksum:TRUE",
                              "-Y", '_ws.malformed || _ws.expert.severity >= "Error"'], capture_output=True,
                             text=True, timeout=60).stdout
        self.assertEqual(bad.strip(), "")

    def start_router(self, rtr, name, lines):
        """zelko configured through zelkoctl in namespace rtr; returns once
        every line has run (a packet-out marker sent last has come back)."""
        cfg = os.path.join(self.tmp.name, name + ".cfg")
        with open(cfg, "w") as f:
            f.write("\n".join(lines + [lab.SYNC_LINE, ""]))
        ctl_port = 19500 + os.getpid() % 400
        ports = ["raw:a0", "raw:a1"] if name == "r0" else ["raw:b0", "raw:b1"]
        ctl, zelko = lab.start_router(self.procs, rtr, cfg, ctl_port, (30002, 20002), ports, suffix="-" + name)
        deadline = time.time() + 30
        while "ethertype 0x88b5" not in lab.Procs.output(ctl):
            self.assertIsNone(zelko.poll(), lab.Procs.output(zelko))
            self.assertLess(time.time(), deadline, lab.Procs.output(ctl)[-2000:])
            time.sleep(0.1)
        return ctl


if __name__ == "__main__":
    lab.run_main(globals())
