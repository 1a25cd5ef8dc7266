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
host discards them on arrival (in its IPv4 stack, or earlier with --sink)
and sends nothing back; the figure is what the far hosts' interfaces
received, per second. Every forwarder is measured with the same senders,
sink and CPUs: the senders get CPUs of their own (the kernel forwards on
them: a veth delivers in its sender's context) and zelko's packet threads
the next ones. With --rounds every forwarder is measured that many times in
turn and the table shows the medians.

On veth an AF_XDP socket transmits in copy mode: the kernel builds an skb per
frame inside the sending thread's kick, and the far end's receive runs there
too. The row "AF_XDP transmit alone" is one thread doing nothing but that
(bench/xdp_tx.c): the ceiling of one xdp: packet thread.

Usage (root): bench/forward_rate.py [--seconds S] [--senders N] [--threads 1,2,4] [--kinds raw,xdp]
              [--rounds R] [--sink stack|nft|xdp] [--perf DIR]"""

import argparse
import os
import resource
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
    def __init__(self, seconds, senders, queues, sink):
        self.seconds = seconds
        self.senders = senders
        # The senders (and the kernel's forwarding, which runs on their CPUs)
        # get CPUs of their own, and zelko's packet threads the next ones, so
        # that no run has its forwarder and its load fight for a CPU.
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) >= 2 * senders + queues:
            self.send_cpus = ",".join(map(str, cpus[:2 * senders]))
            self.zelko_cpus = ",".join(map(str, cpus[2 * senders:2 * senders + queues]))
            self.layout = f"senders on CPUs {self.send_cpus}, zelko on {self.zelko_cpus}"
        else:
            self.send_cpus = self.zelko_cpus = None
            self.layout = f"{len(cpus)} CPUs shared (too few to give senders and zelko their own)"
        self.tmp = tempfile.TemporaryDirectory(prefix="zelko-rate-")
        self.blast = os.path.join(self.tmp.name, "blast")
        subprocess.run(["cc", "-O2", "-pthread", "-o", self.blast, os.path.join(HERE, "blast.c")], check=True)
        self.xdp_tx_tool = os.path.join(self.tmp.name, "xdp_tx")
        subprocess.run(["cc", "-O2", "-o", self.xdp_tx_tool, os.path.join(HERE, "xdp_tx.c"), "-lxdp", "-lbpf"],
                       check=True)
        self.ns = Netns("fr")
        self.procs = lab.Procs()
        try:
            self.setup(queues, sink)
        except BaseException:
            self.close()
            raise

    def setup(self, queues, sink):
        self.rtr = self.ns.add("r")
        self.hosts = [self.ns.add("a"), self.ns.add("b")]
        for dev, host in zip(("r0", "r1"), self.hosts):
            self.ns.veth(self.rtr, dev, host, "eth0", queues=queues)
            sh("sysctl", "-qw", f"net.ipv6.conf.{dev}.disable_ipv6=1", ns=self.rtr)
            sh("ip", "link", "set", dev, "up", ns=self.rtr)
        for host in self.hosts:
            sh("sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=1", ns=host)
            sh("ip", "link", "set", "eth0", "up", ns=host)
        if sink == "nft":
            for host in self.hosts:
                sh("nft", "add table netdev sink; add chain netdev sink in "
                   "{ type filter hook ingress device eth0 priority 0; policy drop; }", ns=host)
        elif sink == "xdp":
            drop = os.path.join(self.tmp.name, "xdp_drop")
            subprocess.run(["cc", "-O2", "-o", drop, os.path.join(HERE, "xdp_drop.c"), "-lbpf"], check=True)
            for host in self.hosts:
                sh(drop, "eth0", ns=host)
        self.rmac = [Netns.mac(self.rtr, "r0"), Netns.mac(self.rtr, "r1")]
        self.hmac = [Netns.mac(h, "eth0") for h in self.hosts]

    def close(self):
        self.procs.stop()
        self.ns.cleanup()
        self.tmp.cleanup()

    @staticmethod
    def pinned(cpus, cmd):
        return (["taskset", "-c", cpus] if cpus else []) + cmd

    def rx(self):
        return [Netns.stat(h, "eth0", "rx_packets") for h in self.hosts]

    @staticmethod
    def cpu_busy():
        """Seconds of work so far, summed over the CPUs this process may use."""
        mine = os.sched_getaffinity(0)
        busy = 0
        with open("/proc/stat") as f:
            for line in f:
                w = line.split()
                if w[0].startswith("cpu") and w[0] != "cpu" and int(w[0][3:]) in mine:
                    t = [int(x) for x in w[1:]]
                    busy += sum(t) - t[3] - t[4]  # all but idle and iowait
        return busy / os.sysconf("SC_CLK_TCK")

    @staticmethod
    def cpu_of(pid):
        """CPU seconds the process has used so far, all its threads."""
        with open(f"/proc/{pid}/stat") as f:
            w = f.read().rsplit(")", 1)[1].split()
        return (int(w[11]) + int(w[12])) / os.sysconf("SC_CLK_TCK")

    def run_traffic(self, pid=None, profile=None):
        """Both hosts send to each other; returns (forwarded fps, offered fps,
        forwarder CPU seconds per second, CPUs busy). pid: the forwarder's
        process; profile: a file to record its call-graph profile in."""
        rx0 = self.rx()
        busy0 = self.cpu_busy()
        cpu0 = self.cpu_of(pid) if pid else 0
        start = time.time()
        perf = None
        if profile:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o", profile, "--",
                                     "sleep", str(self.seconds)], stdout=subprocess.DEVNULL)
        blasts = []
        for i, host in enumerate(self.hosts):
            blasts.append(subprocess.Popen(self.pinned(self.send_cpus, [
                "ip", "netns", "exec", host, self.blast, "eth0", self.rmac[i], self.hmac[i], ADDR[i], ADDR[1 - i],
                str(self.seconds), str(self.senders)]), stdout=subprocess.PIPE, text=True))
        sent = sum(int(b.communicate(timeout=self.seconds + 30)[0].strip() or 0) for b in blasts)
        elapsed = time.time() - start
        busy = (self.cpu_busy() - busy0) / elapsed
        cpu = (self.cpu_of(pid) - cpu0) / elapsed if pid else None
        if perf:
            perf.wait()
        time.sleep(0.2)  # the last frames in flight
        got = sum(b - a for a, b in zip(rx0, self.rx()))
        return got / elapsed, sent / elapsed, cpu, busy

    def zelko(self, threads, kind, profile=None):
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
        cpus = ",".join(self.zelko_cpus.split(",")[:threads]) if self.zelko_cpus else None
        z = self.procs.start(self.pinned(cpus, [
            "ip", "netns", "exec", self.rtr, lab.ZELKO, "--controller", f"127.0.0.1:{port}",
            "--threads", str(threads), f"{kind}:r0", f"{kind}:r1", "cpu=udp:127.0.0.1:20002:127.0.0.1:30002"]),
            env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        deadline = time.time() + 10
        while "ethertype 0x88b5" not in lab.Procs.output(ctl):
            if time.time() > deadline or z.poll() is not None:
                raise RuntimeError("zelko did not come up:\n" + lab.Procs.output(z) + lab.Procs.output(ctl))
            time.sleep(0.1)
        try:
            return self.run_traffic(z.pid, profile)
        finally:
            self.procs.stop()

    def xdp_tx(self):
        """One thread sending through an AF_XDP socket on r1 and nothing
        else: the ceiling of an xdp: packet thread, whose every frame the
        kernel must also transmit so."""
        rx0 = Netns.stat(self.hosts[1], "eth0", "rx_packets")
        busy0 = self.cpu_busy()
        cpu0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.time()
        cpu = self.zelko_cpus.split(",")[0] if self.zelko_cpus else None
        subprocess.run(self.pinned(cpu, ["ip", "netns", "exec", self.rtr, self.xdp_tx_tool, "r1", SINK[1],
                                         self.rmac[1], ADDR[0], ADDR[1], str(self.seconds)]),
                       check=True, stdout=subprocess.DEVNULL, timeout=self.seconds + 30)
        elapsed = time.time() - start
        busy = (self.cpu_busy() - busy0) / elapsed
        cpu1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (cpu1.ru_utime + cpu1.ru_stime - cpu0.ru_utime - cpu0.ru_stime) / elapsed
        time.sleep(0.2)
        got = (Netns.stat(self.hosts[1], "eth0", "rx_packets") - rx0) / elapsed
        return got, got, cpu, busy

    def kernel(self):
        for i, dev in enumerate(("r0", "r1")):
            sh("ip", "addr", "add", f"10.{i + 1}.{i + 1}.1/24", "dev", dev, ns=self.rtr)
            sh("ip", "neigh", "replace", ADDR[i], "lladdr", SINK[i], "dev", dev, "nud", "permanent", ns=self.rtr)
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=self.rtr)
        try:
            return self.run_traffic()
        finally:
            # The next zelko run finds the router as it was: no addresses
            # for the kernel to answer or route on.
            sh("sysctl", "-qw", "net.ipv4.ip_forward=0", ns=self.rtr)
            for dev in ("r0", "r1"):
                sh("ip", "addr", "flush", "dev", dev, ns=self.rtr)
                sh("ip", "neigh", "flush", "dev", dev, "nud", "permanent", ns=self.rtr)


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--senders", type=int, default=2, help="sending threads per host")
    ap.add_argument("--threads", default="1,2,4", help="packet thread counts to run zelko with")
    ap.add_argument("--kinds", default="raw,xdp", help="port kinds to run zelko with")
    ap.add_argument("--rounds", type=int, default=1,
                    help="times every forwarder is measured, in turn; the table shows the median")
    ap.add_argument("--sink", choices=("stack", "nft", "xdp"), default="stack",
                    help="how the far hosts discard what reaches them: in their IPv4 stack, at their ingress "
                    "hook (nftables), or in an XDP program")
    ap.add_argument("--perf", metavar="DIR", help="record a perf profile of each zelko run into DIR")
    args = ap.parse_args()
    why = can_make_namespaces()
    if why:
        print("forward_rate: " + why)
        return lab.SKIP
    threads = [int(t) for t in args.threads.split(",")]
    b = Bench(args.seconds, args.senders, max(threads), args.sink)
    runs = []
    for kind in args.kinds.split(","):
        for n in threads:
            runs.append((f"zelko {kind}:, {n} thread{'s' if n > 1 else ''}", kind, n))
    if "xdp" in args.kinds.split(","):
        runs.append(("AF_XDP transmit alone, 1 thread", "xdp_tx", 1))
    runs.append(("Linux kernel forwarding", None, 0))
    results = {name: [] for name, _, _ in runs}
    try:
        for r in range(args.rounds):
            for name, kind, n in runs:
                if kind is None:
                    results[name].append(b.kernel())
                    continue
                if kind == "xdp_tx":
                    results[name].append(b.xdp_tx())
                    continue
                prof = os.path.join(args.perf, f"{kind}{n}-{r}.data") if args.perf else None
                results[name].append(b.zelko(n, kind, prof))
    finally:
        b.close()
    print(f"64-byte frames, both directions, {args.seconds:g} s each, {args.senders} senders per host, "
          f"far hosts discard in their {args.sink}, {b.layout}"
          + (f", median of {args.rounds} rounds" if args.rounds > 1 else ""))
    print(f"{'forwarder':<32} {'forwarded fps':>14} {'offered fps':>14} {'its CPUs':>9} {'frames/CPU-s':>13} "
          f"{'CPUs busy':>10}")
    for name, _, _ in runs:
        fwd, offered, busy = (median([x[k] for x in results[name]]) for k in (0, 1, 3))
        cpus = [x[2] for x in results[name] if x[2]]
        cost = f"{median([x[0] / x[2] for x in results[name] if x[2]]):>13,.0f}" if cpus else f"{'-':>13}"
        its = f"{median(cpus):>9.2f}" if cpus else f"{'-':>9}"
        print(f"{name:<32} {fwd:>14,.0f} {offered:>14,.0f} {its} {cost} {busy:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
