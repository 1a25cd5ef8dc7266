#!/usr/bin/python3
"""Frames per second forwarded between two veth ports: zelko on raw: (AF_PACKET)
and on xdp: (AF_XDP) ports with 1, 2 and 4 packet threads, and the Linux
kernel's own IPv4 forwarding between the same namespaces, in one run so the
figures compare. The veths have as many queues as the most packet threads
run, so that every packet thread of the xdp runs has a socket of its own on
both ports.

Two hosts, each in a namespace of its own, send minimum-size UDP frames to
each other through a router namespace (bench/blast.c, compiled here, on
AF_PACKET). The frames are addressed to a MAC that no host owns, so the far
host's kernel discards them on arrival and sends nothing back; the figure is
what the far hosts' interfaces received, per second.

Usage (root): bench/forward_rate.py [--seconds S] [--senders N] [--threads 1,2,4] [--kinds raw,xdp]"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import lab  # noqa: E402
from netns import Netns, can_make_namespaces, sh  # noqa: E402

SINK = ["02:00:00:00:00:98", "02:00:00:00:00:99"]  # the neighbours' MACs: nobody's
ADDR = ["10.1.1.2", "10.2.2.2"]


class Bench:
    def __init__(self, seconds, senders, queues):
        self.seconds = seconds
        self.senders = senders
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-rate-")
        self.blast = os.path.join(self.tmp.name, "blast")
        subprocess.run(["cc", "-O2", "-pthread", "-o", self.blast, os.path.join(HERE, "blast.c")], check=True)
        self.ns = Netns("fr")
        self.procs = lab.Procs()
        self.rtr = self.ns.add("r")
        self.hosts = [self.ns.add("a"), self.ns.add("b")]
        for dev, host in zip(("r0", "r1"), self.hosts):
            self.ns.veth(self.rtr, dev, host, "eth0", queues=queues)
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=self.rtr)
            sh("ip", "link", "set", dev, "up", ns=self.rtr)
        for host in self.hosts:
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
            sh("ip", "link", "set", "eth0", "up", ns=host)
        self.rmac = [Netns.mac(self.rtr, "r0"), Netns.mac(self.rtr, "r1")]
        self.hmac = [Netns.mac(h, "eth0") for h in self.hosts]

    def close(self):
        self.procs.stop()
        self.ns.cleanup()
        self.tmp.cleanup()

    def rx(self):
        return [Netns.stat(h, "eth0", "rx_packets") for h in self.hosts]

    def run_traffic(self):
        """Both hosts send to each other; returns (forwarded fps, offered fps)."""
        rx0 = self.rx()
        start = time.time()
        blasts = []
        for i, host in enumerate(self.hosts):
            blasts.append(subprocess.Popen(
                ["ip", "netns", "exec", host, self.blast, "eth0", self.rmac[i], self.hmac[i], ADDR[i], ADDR[1 - i],
                 str(self.seconds), str(self.senders)], stdout=subprocess.PIPE, text=True))
        sent = sum(int(b.communicate(timeout=self.seconds + 30)[0].strip() or 0) for b in blasts)
        elapsed = time.time() - start
        time.sleep(0.2)  # the last frames in flight
        got = sum(b - a for a, b in zip(rx0, self.rx()))
        return got / elapsed, sent / elapsed

    def zelko(self, threads, kind):
        cfg = os.path.join(self.tmp.name, f"rate{threads}.cfg")
        marker = bytes.fromhex("00000000" "025a00000001" "025a00000002" "88b5") + b"zelko-sync"
        with open(cfg, "w") as f:
            f.write("\n".join([
                "portvrf add 0 1", "portvrf add 1 1",
                f"neigh4 add 100 {ADDR[0]} {SINK[0]} 1 {self.rmac[0]} 0",
                f"neigh4 add 101 {ADDR[1]} {SINK[1]} 1 {self.rmac[1]} 1",
                f"route4 add 10.1.1.0/24 100 {ADDR[0]} 1", f"route4 add 10.2.2.0/24 101 {ADDR[1]} 1",
                f"packout add 1 {len(marker)} 2 0 0 0 {marker.hex()}", ""]))
        port = 19100 + threads
        ctl = self.procs.start(["ip", "netns", "exec", self.rtr, lab.ZELKOCTL, "--listen", f"127.0.0.1:{port}",
                                "--stats", "0", "--cpu-udp", "127.0.0.1:30002:127.0.0.1:20002", cfg],
                               stdin=subprocess.PIPE, name="zelkoctl")
        time.sleep(0.3)
        z = self.procs.start(["ip", "netns", "exec", self.rtr, lab.ZELKO, "--controller", f"127.0.0.1:{port}",
                              "--threads", str(threads), f"{kind}:r0", f"{kind}:r1",
                              "cpu=udp:127.0.0.1:20002:127.0.0.1:30002"],
                             env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        deadline = time.time() + 10
        while "ethertype 0x88b5" not in lab.Procs.output(ctl):
            if time.time() > deadline or z.poll() is not None:
                raise RuntimeError("zelko did not come up:\n" + lab.Procs.output(z) + lab.Procs.output(ctl))
            time.sleep(0.1)
        try:
            return self.run_traffic()
        finally:
            self.procs.stop()

    def kernel(self):
        for i, dev in enumerate(("r0", "r1")):
            sh("ip", "addr", "add", f"10.{i + 1}.{i + 1}.1/24", "dev", dev, ns=self.rtr)
            sh("ip", "neigh", "replace", ADDR[i], "lladdr", SINK[i], "dev", dev, "nud", "permanent", ns=self.rtr)
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=self.rtr)
        try:
            return self.run_traffic()
        finally:
            sh("sysctl", "-qw", "net.ipv4.ip_forward=0", ns=self.rtr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--senders", type=int, default=2, help="sending threads per host")
    ap.add_argument("--threads", default="1,2,4", help="packet thread counts to run zelko with")
    ap.add_argument("--kinds", default="raw,xdp", help="port kinds to run zelko with")
    args = ap.parse_args()
    why = can_make_namespaces()
    if why:
        print("forward_rate: " + why)
        return lab.SKIP
    threads = [int(t) for t in args.threads.split(",")]
    b = Bench(args.seconds, args.senders, max(threads))
    rows = []
    try:
        for kind in args.kinds.split(","):
            for n in threads:
                rows.append((f"zelko {kind}:, {n} thread{'s' if n > 1 else ''}", *b.zelko(n, kind)))
        rows.append(("Linux kernel forwarding", *b.kernel()))
    finally:
        b.close()
    print(f"64-byte frames, both directions, {args.seconds:g} s each, {args.senders} senders per host, "
          f"{os.cpu_count()} CPUs")
    print(f"{'forwarder':<26} {'forwarded fps':>14} {'offered fps':>14}")
    for name, fwd, offered in rows:
        print(f"{name:<26} {fwd:>14,.0f} {offered:>14,.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
