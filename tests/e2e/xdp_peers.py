#!/usr/bin/python3
"""The real-peer tests again with the router on xdp: ports (AF_XDP sockets on
two-queue veths), and what only xdp: ports do: their XDP program is on the
interface while zelko runs and gone after it, and the kernel's refusals are
named."""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
import real_peers  # noqa: E402
from netns import sh  # noqa: E402


class XdpPeers(real_peers.RealPeers):
    KIND = "xdp"
    QUEUES = 2

    def host_counts(self):
        # A veth whose peer runs XDP counts the frames it sends without
        # their 14-byte MAC header; the router counts whole frames.
        return [(tx_p, tx_b + 14 * tx_p, rx_p, rx_b) for tx_p, tx_b, rx_p, rx_b in super().host_counts()]

    def xdp_program(self, dev):
        return "prog/xdp" in sh("ip", "link", "show", dev, ns=self.rtr)

    def test_the_program_lives_as_long_as_zelko(self):
        self.assertFalse(self.xdp_program("r0"))
        self.start_router(threads=2)
        self.assertTrue(self.xdp_program("r0"))
        self.assertTrue(self.xdp_program("r1"))
        self.ping(self.h1, "10.2.2.2", size=1400)
        # Both queues of r0 have a socket, one per thread; the kernel's own
        # counts of what it could not hand over are in the stats reply.
        self.command("stats 0")
        out = self.wait_output(self.ctl, "stats_end 0", 5)
        self.assertIn("stats_txt 0 xdp_sockets 2\n", out)
        self.assertIn("stats_txt 0 xdp_rx_dropped 0\n", out)
        # Every descriptor put on a transmit ring was one the kernel could send.
        self.assertIn("stats_txt 0 xdp_tx_invalid 0\n", out)
        self.zelko.terminate()
        self.assertEqual(self.zelko.wait(5), 0, lab.Procs.output(self.zelko))
        self.assertFalse(self.xdp_program("r0"))
        self.assertFalse(self.xdp_program("r1"))
        # SIGKILL too: the program goes with the process.
        self.procs.stop()
        self.start_router(threads=1)
        os.killpg(self.zelko.pid, 9)
        self.zelko.wait(5)
        for _ in range(50):
            if not self.xdp_program("r0"):
                break
            time.sleep(0.1)
        self.assertFalse(self.xdp_program("r0"))

    def run_zelko(self, *args, user=None):
        cmd = ["ip", "netns", "exec", self.rtr]
        if user:
            cmd += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--inh-caps=-all"]
        cmd += [lab.ZELKO, "--commands", "/dev/null", "--exit-when-done"] + list(args)
        return subprocess.run(cmd, capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, zelkoNOCONS="1", zelkoNOCMDS="1"))

    def test_refusals_are_named(self):
        r = self.run_zelko("xdp:r0:2")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot open port 0 (xdp:r0:2): queue 2 does not exist: r0 has 2 receive queues", r.stderr)
        for ports, what in ((("xdp:r0", "xdp:r0:1"), "interface queue"), (("xdp:r0:1", "raw:r0"), "interface")):
            r = self.run_zelko(*ports)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn(f"port 1 '{ports[1]}' uses the same {what} as port 0 '{ports[0]}'", r.stderr)
        r = self.run_zelko("xdp:nosuch0")
        self.assertIn("no such interface 'nosuch0'", r.stderr)
        r = self.run_zelko("xdp:r0", user="1")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("not permitted (AF_XDP needs root", r.stderr)
        # A queue that a running zelko holds.
        self.start_router(threads=1)
        r = self.run_zelko("xdp:r0:0")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"queue 0 of r0 is busy|r0 already has an XDP program")


if __name__ == "__main__":
    lab.run_main(globals())
