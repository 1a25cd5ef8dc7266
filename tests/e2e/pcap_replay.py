#!/usr/bin/python3
"""pcap ports: a trace replayed offline through a configuration gives
byte-exact output traces, built here independently with scapy.

Usage: pcap_replay.py [unittest names...]"""

import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

from scapy.all import ARP, ICMP, IP, Dot1Q, Ether, Raw  # noqa: E402

R0, R1 = "02:00:00:00:01:00", "02:00:00:00:01:01"
H0, H1, H2 = "02:00:00:00:00:10", "02:00:00:00:00:11", "02:00:00:00:00:12"
MARK = bytes(Ether(dst=H1, src=R1, type=0x88B5) / Raw(b"from the command file"))

CONFIG = [
    "# the lab router, applied before any frame is read",
    "portvrf add 0 1",
    "portvrf add 1 1",
    "",
    "portvlan add 200 1 100",
    "portvrf add 200 1",
    f"neigh4 add 100 10.0.1.2 {H0} 1 {R0} 0",
    f"neigh4 add 101 10.0.2.2 {H1} 1 {R1} 1",
    f"neigh4 add 102 10.0.3.2 {H2} 1 {R1} 200",
    "route4 add 10.0.1.0/24 100 10.0.1.2 1",
    "route4 add 10.0.2.0/24 101 10.0.2.2 1",
    "route4 add 10.0.3.0/24 102 10.0.3.2 1",
    f"packout add 1 {len(MARK)} 1 0 0 0 {MARK.hex()}",
]

T0 = 1700000000  # recorded seconds of every frame below


def write_pcap(path, records, snaplen=262144):
    """records: (usec after T0, bytes, [caplen]) in file order. Written by
    hand so the expected files do not depend on the writer under test."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, snaplen, 1))
        for rec in records:
            usec, data = rec[0], bytes(rec[1])
            cap = rec[2] if len(rec) > 2 else len(data)
            f.write(struct.pack("<IIII", T0 + usec // 1000000, usec % 1000000, cap, len(data)) + data[:cap])


def echo(src, dst, ttl=64, smac=H0, dmac=R0, vlan=None):
    e = Ether(dst=dmac, src=smac)
    if vlan is not None:
        e = e / Dot1Q(vlan=vlan)
    return e / IP(src=src, dst=dst, ttl=ttl, id=1) / ICMP(id=7, seq=1) / Raw(b"zelko replay")


def routed(pkt, smac, dmac, vlan=None):
    """pkt's IPv4 packet as a router forwards it: new MACs, TTL one less and
    the header checksum made anew."""
    ip = pkt[IP].copy()
    ip.ttl -= 1
    del ip.chksum
    e = Ether(dst=dmac, src=smac)
    if vlan is not None:
        e = e / Dot1Q(vlan=vlan)
    return bytes(e / ip)


def punted(port, pkt):
    return struct.pack(">I", port) + bytes(pkt)


class Replay(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="zelko-replay-")
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name

    def path(self, name):
        return os.path.join(self.dir, name)

    def zelko(self, args, timeout=30):
        return subprocess.run([lab.ZELKO] + args, capture_output=True, text=True, timeout=timeout,
                              env=dict(os.environ, zelkoNOCONS="1", zelkoNOCMDS="1"))

    def trace(self):
        """Writes the inputs and the configuration; returns the expected
        output files' records."""
        a = echo("10.0.1.2", "10.0.2.5")
        back = echo("10.0.2.2", "10.0.1.2", smac=H1, dmac=R1)
        to_vlan = echo("10.0.1.2", "10.0.3.7")
        no_route = echo("10.0.1.2", "192.0.2.9")
        arp = Ether(dst="ff:ff:ff:ff:ff:ff", src=H0) / ARP(hwsrc=H0, psrc="10.0.1.2", pdst="10.0.1.1")
        from_vlan = echo("10.0.3.2", "10.0.1.2", smac=H2, dmac=R1, vlan=100)
        out = bytes(Ether(dst=H1, src=R1) / IP(src="10.0.2.1", dst="10.0.2.2") / ICMP() / b"packet-out")
        bad_ihl = bytearray(bytes(a))
        bad_ihl[14] = 0x44  # a header length below the fixed header
        write_pcap(self.path("in0.pcap"), [
            (0, a), (200, to_vlan), (300, no_route), (400, arp),
            (600, a, 30),  # cut short by the capture: cannot be sent on whole
            (700, bytes(a)[:10]),  # not even a MAC header
            (800, bad_ihl),
        ], snaplen=65535)
        write_pcap(self.path("in1.pcap"), [(100, back), (900, from_vlan)], snaplen=65535)
        write_pcap(self.path("cpu_in.pcap"), [(500, struct.pack(">I", 1) + out)], snaplen=65535)
        with open(self.path("router.cfg"), "w") as f:
            f.write("\n".join(CONFIG) + "\n")
        return {
            "out0.pcap": [(100, routed(back, R0, H0)), (900, routed(from_vlan, R0, H0))],
            "out1.pcap": [(0, MARK), (0, routed(a, R1, H1)), (200, routed(to_vlan, R1, H2, vlan=100)),
                          (500, out)],
            # The TTL is spent before the route lookup finds nothing. Only one
            # punt here waits for the punt budget, which the clock refills.
            "cpu_out.pcap": [(300, punted(0, routed(no_route, H0, R0))), (400, punted(0, arp))],
        }

    def ports(self):
        p = self.path
        return [f"pcap:{p('in0.pcap')}:{p('out0.pcap')}", f"pcap:{p('in1.pcap')}:{p('out1.pcap')}",
                f"cpu=pcap:{p('cpu_in.pcap')}:{p('cpu_out.pcap')}"]

    def check_outputs(self, expected):
        for name, records in expected.items():
            with self.subTest(file=name):
                write_pcap(self.path("expected_" + name), records)
                with open(self.path(name), "rb") as f:
                    got = f.read()
                with open(self.path("expected_" + name), "rb") as f:
                    want = f.read()
                if got != want:
                    shown = subprocess.run(["tshark", "-r", self.path(name), "-x"], capture_output=True,
                                           text=True).stdout
                    self.fail(f"{name} differs from the expected trace:\n{shown}")
                r = subprocess.run(["tshark", "-r", self.path(name), "-o", "ip.check_checksum:TRUE", "-Y",
                                    '_ws.malformed || _ws.expert.severity >= "Error"'],
                                   capture_output=True, text=True, timeout=60)
                if name != "cpu_out.pcap":  # punts carry a port word before the MACs
                    self.assertEqual(r.stdout, "", "Wireshark finds errors")

    def test_replay_gives_the_expected_traces_whatever_the_thread_count(self):
        expected = self.trace()
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                r = self.zelko(["--commands", self.path("router.cfg"), "--exit-when-done",
                                "--threads", threads] + self.ports())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.check_outputs(expected)

    def test_pcapng_inputs_replay_the_same(self):
        expected = self.trace()
        for name in ("in0", "in1", "cpu_in"):
            subprocess.run(["editcap", "-F", "pcapng", self.path(name + ".pcap"), self.path(name + ".pcapng")],
                           check=True, capture_output=True, timeout=60)
        p = self.path
        r = self.zelko(["--commands", p("router.cfg"), "--exit-when-done",
                        f"pcap:{p('in0.pcapng')}:{p('out0.pcap')}", f"pcap:{p('in1.pcapng')}:{p('out1.pcap')}",
                        f"cpu=pcap:{p('cpu_in.pcapng')}:{p('cpu_out.pcap')}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.check_outputs(expected)

    def test_pace_keeps_the_recorded_gaps(self):
        expected = self.trace()
        # Stretch the inputs: the last frame is recorded 1.2 s after the first.
        write_pcap(self.path("in1.pcap"), [(100, echo("10.0.2.2", "10.0.1.2", smac=H1, dmac=R1)),
                                           (1200000, echo("10.0.2.2", "10.0.1.2", smac=H1, dmac=R1))],
                   snaplen=65535)
        first = expected["out0.pcap"][0][1]
        start = time.time()
        r = self.zelko(["--commands", self.path("router.cfg"), "--exit-when-done", "--pace"] + self.ports())
        took = time.time() - start
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertGreater(took, 1.1, "frames were not held to their recorded times")
        self.check_outputs({"out0.pcap": [(100, first), (1200000, first)]})

    def test_output_only_and_input_only_ports(self):
        self.trace()
        p = self.path
        r = self.zelko(["--commands", p("router.cfg"), "--exit-when-done", f"pcap:{p('in0.pcap')}",
                        f"pcap::{p('out1.pcap')}", f"cpu=pcap::{p('cpu_out.pcap')}"])
        self.assertEqual(r.returncode, 0, r.stderr)
        a = echo("10.0.1.2", "10.0.2.5")
        self.check_outputs({"out1.pcap": [(0, MARK), (0, routed(a, R1, H1)),
                                          (200, routed(echo("10.0.1.2", "10.0.3.7"), R1, H2, vlan=100))]})

    def test_files_that_cannot_be_used_are_named(self):
        self.trace()
        p = self.path
        with open(p("linux_cooked.pcap"), "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 113))
        with open(p("garbage.pcap"), "wb") as f:
            f.write(b"not a capture file at all")
        cases = [
            ([f"pcap:{p('missing.pcap')}"], 1, "cannot open port 0 (pcap:" + p("missing.pcap") + "): cannot read"),
            ([f"pcap:{p('garbage.pcap')}"], 1, "cannot read " + p("garbage.pcap")),
            ([f"pcap:{p('linux_cooked.pcap')}"], 1, "not Ethernet"),
            ([f"pcap:{p('in0.pcap')}:{p('nodir')}/out.pcap"], 1, "cannot write " + p("nodir") + "/out.pcap"),
            (["pcap:"], 2, "no input or output file"),
            (["pcap:a:b:c"], 2, "more than two files"),
        ]
        for ports, status, msg in cases:
            with self.subTest(ports=ports):
                r = self.zelko(["--commands", p("router.cfg"), "--exit-when-done"] + ports)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(msg, r.stderr)
        r = self.zelko(["--commands", p("nosuch.cfg"), f"pcap:{p('in0.pcap')}"])
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("nosuch.cfg", r.stderr)


class CommandsWithController(unittest.TestCase):
    def test_the_file_runs_first_then_the_controller_goes_on(self):
        """A live router: the command file configures it before the first
        frame, the controller still greets and adds to it."""
        tmp = tempfile.TemporaryDirectory(prefix="zelko-cmds-")
        self.addCleanup(tmp.cleanup)
        cfg = os.path.join(tmp.name, "router.cfg")
        with open(cfg, "w") as f:
            f.write("\n".join(l for l in CONFIG if not l.startswith("packout")) + "\n")
        procs = lab.Procs()
        self.addCleanup(procs.stop)
        ctl = lab.Controller()
        self.addCleanup(ctl.close)
        free = lab.free_udp_ports(6)
        zp, fp = free[:3], free[3:]
        ends = [lab.FarEnd(fp[i], zp[i]) for i in range(3)]
        for e in ends:
            self.addCleanup(e.close)
        procs.start([lab.ZELKO, "--controller", ctl.addr, "--commands", cfg] +
                    [f"udp:127.0.0.1:{zp[i]}:127.0.0.1:{fp[i]}" for i in range(3)],
                    env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
        ctl.accept()
        self.assertEqual(ctl.greeting()[-1], b"nomore\r\n")
        frame = echo("10.0.1.2", "10.0.2.5")
        ends[0].send(frame)
        self.assertEqual(ends[1].recv(3), routed(frame, R1, H1))
        # The controller adds a route of its own beside the file's.
        ctl.send("route4 add 10.9.0.0/16 101 10.0.2.2 1")
        time.sleep(0.3)
        frame = echo("10.0.1.2", "10.9.1.1")
        ends[0].send(frame)
        self.assertEqual(ends[1].recv(3), routed(frame, R1, H1))


if __name__ == "__main__":
    lab.run_main(globals())
