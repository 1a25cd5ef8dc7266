#!/usr/bin/python3
"""zelkoctl: its JSON reports parsed, its interactive prompt driven through a
pseudo-terminal, and its messages for arguments and command files it cannot
use.

Usage: zelkoctl_lab.py [unittest names...]"""

import json
import os
import pty
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402
from udp_lab import CONFIG, H0, H1, R0, echo  # noqa: E402

GREETING = ["platform zelko/fake", "capabilities packout punting route", "portname 0 eth0", "portname 1 eth1",
            "cpuport 1", "dynrange 128 1073741823", "vrfrange 1 1073741823", "neirange 4096 1073741823", "nomore"]


def fake_dataplane(addr, timeout=5):
    """Connects to zelkoctl as a data plane would, retrying while it starts."""
    host, port = addr.rsplit(":", 1)
    deadline = time.time() + timeout
    while True:
        try:
            return socket.create_connection((host, int(port)), timeout=1)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


class Json(unittest.TestCase):
    def test_every_line_of_the_output_is_a_json_object(self):
        """With zelko behind it: the greeting, the counter reports with rates
        and the tables, a punt and a stats reply, each one object a line."""
        tmp, procs, zp, fp, ends = lab.zelkoctl_rig(self, "zelkoctl-json-")
        cfg = os.path.join(tmp.name, "router.cfg")
        with open(cfg, "w") as f:
            f.write("\n".join(CONFIG + ["stats 0"]) + "\n")
        listen = f"127.0.0.1:{lab.free_tcp_port()}"
        ctl, _ = lab.start_behind_zelkoctl(
            procs, listen, ["--stats", "1", "--json", "--show", "ports,routes,top,neighbours,drops", "--top", "1"],
            cfg, zp, fp)
        # Two routes, one busier than the other; one frame without a route.
        deadline = time.time() + 5
        while time.time() < deadline and not ends[1].recv(0.1):
            ends[0].send(echo("10.0.2.9"))
        for _ in range(20):
            ends[0].send(echo("10.0.2.9"))
        for _ in range(3):
            ends[0].send(echo("10.0.3.9"))
        ends[0].send(echo("192.0.2.9"))
        bad = bytearray(bytes(echo("10.0.2.9")))
        bad[14] = 0x44  # a header length below the fixed header
        ends[0].send(bytes(bad))

        def objects():
            # The log holds stdout and stderr; stderr lines are texts for people.
            out = []
            for line in lab.Procs.output(ctl).splitlines():
                if line.startswith("{"):
                    out.append(json.loads(line))
                else:
                    self.assertTrue(line.startswith("zelkoctl: ") or line.startswith("> "), line)
            return out

        # Route counters come with the long report, every 15 seconds.
        deadline = time.time() + 25
        while time.time() < deadline:
            reports = [o for o in objects() if o["type"] == "report" and o["routes"] and
                       any(d["reason"] for d in o["drops"])]
            if reports:
                break
            time.sleep(0.5)
        self.assertTrue(reports, lab.Procs.output(ctl))
        all_objects = objects()
        greeting = [o for o in all_objects if o["type"] == "greeting"]
        self.assertEqual(len(greeting), 1)
        self.assertEqual(greeting[0]["platform"], "zelko/linux")
        self.assertIn("route", greeting[0]["capabilities"])
        self.assertEqual(greeting[0]["ports"], [{"port": 0, "name": "udp0"}, {"port": 1, "name": "udp1"},
                                                {"port": 2, "name": "udp2"}])
        self.assertEqual(greeting[0]["cpuport"], 2)

        r = reports[-1]
        ports = {p["port"]: p for p in r["ports"]}
        self.assertEqual(ports[0]["name"], "udp0")
        self.assertEqual(ports[0]["state"], "up")
        self.assertGreaterEqual(ports[0]["rx_packets"], 25)
        self.assertGreaterEqual(ports[1]["tx_packets"], 23)
        for key in ("rx_packets_per_s", "tx_bytes_per_s", "drop_packets"):
            self.assertIn(key, ports[0])
        routes = {(x["vrf"], x["prefix"]): x for x in r["routes"]}
        self.assertGreaterEqual(routes[("1", "10.0.2.0/24")]["packets"], 21)
        self.assertEqual(routes[("1", "10.0.3.0/24")]["packets"], 3)
        self.assertEqual([x["prefix"] for x in r["top"]], ["10.0.2.0/24"])
        neigh = {n["id"]: n for n in r["neighbours"]}
        self.assertEqual(neigh[102]["packets"], 3)
        drops = {(d["port"], d["reason"]): d for d in r["drops"]}
        self.assertGreaterEqual(drops[(0, None)]["packets"], 1)  # the port's drop counter
        self.assertEqual(drops[(0, "bad_ip_header")]["packets"], 1)
        self.assertEqual(drops[(0, "bad_ip_header")]["name"], "udp0")

        punts = [o for o in all_objects if o["type"] == "punt"]
        self.assertTrue(any(p["port"] == 0 and p["name"] == "udp0" and "192.0.2.9" in p["summary"] and
                            p["src"] == H0 and p["dst"] == R0 for p in punts), punts)
        stats = [o for o in all_objects if o["type"] == "stats"]
        self.assertTrue(stats, all_objects)
        self.assertEqual(stats[0]["port"], "0")
        self.assertEqual(stats[0]["values"]["name"], "udp0")
        # A typed "drops" is answered with the drops view alone.
        ctl.stdin.write(b"drops\n")
        ctl.stdin.flush()
        deadline = time.time() + 5
        asked = []
        while not asked and time.time() < deadline:
            asked = [o for o in objects() if o["type"] == "report" and set(o) == {"type", "time", "drops"}]
            time.sleep(0.1)
        self.assertTrue(asked, lab.Procs.output(ctl)[-2000:])
        self.assertIn("bad_ip_header", [d["reason"] for d in asked[0]["drops"]])
        ctl.stdin.write(b"quit\n")
        ctl.stdin.flush()
        self.assertEqual(ctl.wait(5), 0)


class Prompt(unittest.TestCase):
    """The interactive prompt on a pseudo-terminal, the test as the data plane."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="zelkoctl-pty-")
        self.addCleanup(tmp.cleanup)
        self.history = os.path.join(tmp.name, "history")
        self.listen = f"127.0.0.1:{lab.free_tcp_port()}"

    def start(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["ZELKOCTL_HISTORY"] = self.history
            os.environ["TERM"] = "xterm"
            os.execv(lab.ZELKOCTL, [lab.ZELKOCTL, "--listen", self.listen, "--stats", "3600"])
        self.pid, self.fd = pid, fd
        self.addCleanup(self.reap)
        self.screen = b""
        self.dp = fake_dataplane(self.listen)
        self.addCleanup(self.dp.close)
        self.dp.sendall("".join(l + "\r\n" for l in GREETING).encode())
        self.dpbuf = b""
        self.expect(b"zelkoctl> ")

    def reap(self):
        try:
            os.kill(self.pid, 9)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        os.close(self.fd)

    def expect(self, text, timeout=5):
        deadline = time.time() + timeout
        while text not in self.screen:
            left = deadline - time.time()
            r, _, _ = select.select([self.fd], [], [], max(0, left))
            if not r:
                self.fail(f"no {text!r} on the terminal; it shows {self.screen[-400:]!r}")
            try:
                self.screen += os.read(self.fd, 4096)
            except OSError:
                self.fail(f"the terminal closed before {text!r}; it showed {self.screen[-400:]!r}")
        cut = self.screen.index(text) + len(text)
        self.screen = self.screen[cut:]

    def typed(self, keys):
        os.write(self.fd, keys)

    def line_from_zelkoctl(self, timeout=5):
        self.dp.settimeout(timeout)
        while b"\n" not in self.dpbuf:
            data = self.dp.recv(4096)
            if not data:
                self.fail("zelkoctl closed the connection")
            self.dpbuf += data
        line, self.dpbuf = self.dpbuf.split(b"\n", 1)
        return line.decode()

    def test_line_editing_history_and_views(self):
        self.start()
        self.typed(b"portvrf add 0 1\r")
        self.assertEqual(self.line_from_zelkoctl(), "portvrf add 0 1")
        # Up arrow brings the line back, and it is edited before it goes:
        # backspace over the 1, then a 2.
        self.typed(b"\x1b[A\x7f2\r")
        self.assertEqual(self.line_from_zelkoctl(), "portvrf add 0 2")
        self.typed(b"\x1b[A\x1b[A\r")
        self.assertEqual(self.line_from_zelkoctl(), "portvrf add 0 1")
        # Left arrow twice, then a character goes in before the last two.
        self.typed(b"route4 add 10.0.0.0/8 100 10.0.0.1 11\x1b[D\x1b[D2\r")
        self.assertEqual(self.line_from_zelkoctl(), "route4 add 10.0.0.0/8 100 10.0.0.1 211")

        # Reports shown on request: a table with the counted routes.
        self.dp.sendall(b"counter 0 10 640 0 0 0 0\r\nstate 0 1\r\n"
                        b"route4_cnt 1 10.0.2.0 24 7 448 0 0\r\nneigh_cnt 101 7 448\r\n")
        time.sleep(0.3)
        self.typed(b"show routes\r")
        self.expect(b"10.0.2.0/24")
        self.typed(b"show neighbours\r")
        self.expect(b"101")
        self.typed(b"show drops\r")
        self.assertEqual(self.line_from_zelkoctl(), "drops -1")
        self.dp.sendall(b"drops_beg -1\r\ndrops_txt 0 bad_ip_header 4 256\r\ndrops_end -1\r\n")
        self.expect(b"bad_ip_header")
        self.typed(b"show bogus\r")
        self.expect(b"usage: show VIEW")
        self.typed(b"cpuout 1 00\r")
        self.expect(b"usage: cpuout PORT HEXFRAME")

        # A line with keys goes to the data plane but not into the history.
        keyed = "macsec add 0 35045 " + "ab" * 32 + " " + "cd" * 32
        self.typed(keyed.encode() + b"\r")
        self.assertEqual(self.line_from_zelkoctl(), keyed)
        self.typed(b"quit\r")
        self.assertEqual(self.line_from_zelkoctl(), "quit")
        self.dp.close()
        for _ in range(50):
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.1)
        self.assertTrue(done, "zelkoctl did not end after quit")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        # What was typed is kept for the next session, commented line too.
        with open(self.history, errors="replace") as f:
            kept = f.read().replace("\\040", " ")  # libedit's file escapes blanks
        self.assertIn("portvrf add 0 1", kept)
        self.assertIn("route4 add 10.0.0.0/8 100 10.0.0.1 211", kept)
        self.assertNotIn("abab", kept)


class Messages(unittest.TestCase):
    def run_ctl(self, args):
        listen = [] if "--listen" in args else ["--listen", f"127.0.0.1:{lab.free_tcp_port()}"]
        return subprocess.run([lab.ZELKOCTL] + listen + args,
                              capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL)

    def test_bad_arguments_are_named(self):
        tmp = tempfile.TemporaryDirectory(prefix="zelkoctl-args-")
        self.addCleanup(tmp.cleanup)
        for args, msg in [
            (["--stats", "-1"], "--stats"),
            (["--show", "ports,bogus"], "--show: no view 'bogus'"),
            (["--top", "0"], "--top"),
            (["--pcap", "x.pcap"], "--pcap needs --cpu-udp"),
            (["--cpu-udp", "127.0.0.1:1"], "--cpu-udp: bad"),
            (["--listen", "nohost"], "--listen: bad port"),
            ([os.path.join(tmp.name, "missing.cfg")], "missing.cfg"),
            ([tmp.name], "directory"),
            (["--bogus"], "bogus"),
        ]:
            with self.subTest(args=args):
                r = self.run_ctl(args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(msg, r.stderr)

    def test_command_files_are_checked_before_anything_is_sent(self):
        tmp = tempfile.TemporaryDirectory(prefix="zelkoctl-files-")
        self.addCleanup(tmp.cleanup)
        good = os.path.join(tmp.name, "good.cfg")
        with open(good, "w") as f:
            f.write("portvrf add 0 1\n")
        bad = os.path.join(tmp.name, "bad.cfg")
        with open(bad, "wb") as f:
            f.write(b"# comment\n"
                    b"portvrf add 0 1\n"
                    b"cpuout 1 0011\n"
                    b"sleep soon\n"
                    b"\n"
                    b"route4 add 10.0.0.0/8 1\x07 10.0.0.1 1\n"
                    + b"x" * 20000 + b"\n"
                    b"show nothing\n"
                    b"portvrf add 1 1\r\n")
        r = self.run_ctl([good, bad])
        self.assertEqual(r.returncode, 1, r.stderr)
        for msg in (f"{bad}:3: usage: cpuout", f"{bad}:4: usage: sleep", f"{bad}:6: control character 0x07 at column 24",
                    f"{bad}:7: line of 20000 bytes", f"{bad}:8: usage: show VIEW", "5 lines cannot be sent"):
            self.assertIn(msg, r.stderr)
        self.assertNotIn(":2:", r.stderr)
        self.assertNotIn(":9:", r.stderr)
        self.assertNotIn("waiting for the data plane", r.stdout)
        # A file that opens but cannot be read.
        r = self.run_ctl(["/proc/self/mem"])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot read /proc/self/mem: Input/output error", r.stderr)


if __name__ == "__main__":
    lab.run_main(globals())
