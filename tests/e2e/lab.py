"""Shared pieces of the end-to-end tests: the programs under test, a
controller end the test holds itself, UDP far ends of zelko's ports, and
clean-up of everything started, also when a test fails."""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.environ.get("ZELKO_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
ZELKO = os.environ.get("ZELKO_BIN", os.path.join(BUILD, "zelko"))
ZELKOCTL = os.environ.get("ZELKOCTL_BIN", os.path.join(BUILD, "zelkoctl"))

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def free_udp_ports(n, host="127.0.0.1"):
    """n distinct UDP ports that are free right now (bound then released)."""
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def free_tcp_port(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((host, 0))
    p = s.getsockname()[1]
    s.close()
    return p


def listening(port, ns=None):
    """True when a TCP socket listens on port, here or in namespace ns."""
    def scan():
        for table in ("tcp", "tcp6"):
            try:
                with open(f"/proc/thread-self/net/{table}") as f:
                    next(f)
                    for row in f:
                        local, state = row.split()[1], row.split()[3]
                        if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                            return True
            except OSError:
                pass
        return False
    if ns is None:
        return scan()
    from netns import inside
    with inside(ns):
        return scan()


def wait_listening(port, ns=None, proc=None, timeout=30):
    """Waits until a server started in the background (zelkoctl --listen,
    nc -l) takes connections on port; a started process is no proof."""
    deadline = time.time() + timeout
    while not listening(port, ns):
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{getattr(proc, 'name', 'the server')} ended with status {proc.returncode} "
                               f"before listening on {port}" + (
                                   ":\n" + Procs.output(proc)[-4000:] if hasattr(proc, "log_path") else ""))
        if time.time() > deadline:
            raise TimeoutError(f"nothing listens on port {port} after {timeout} s" + (
                ":\n" + Procs.output(proc)[-4000:] if hasattr(proc, "log_path") else ""))
        time.sleep(0.02)


# A router's last configuration line: a packet-out frame that the command
# thread sends once every line before it has run; zelkoctl shows it as a
# punt of ethertype 0x88b5.
SYNC_MARKER = bytes.fromhex("00000000" "025a00000001" "025a00000002" "88b5") + b"zelko-sync"
SYNC_LINE = f"packout add 1 {len(SYNC_MARKER)} 2 0 0 0 {SYNC_MARKER.hex()}"


def start_router(procs, ns, cfg, ctl_port, cpu, ports, threads=2, suffix=""):
    """zelkoctl with configuration file cfg, listening on ctl_port, and zelko
    on ports connected to it, both in namespace ns; the CPU port runs over
    UDP between zelkoctl's port cpu[0] and zelko's cpu[1]. Returns
    (zelkoctl, zelko) once zelkoctl listens; the configuration may still run."""
    ctl = procs.start(
        ["ip", "netns", "exec", ns, ZELKOCTL, "--listen", f"127.0.0.1:{ctl_port}", "--stats", "0",
         "--cpu-udp", f"127.0.0.1:{cpu[0]}:127.0.0.1:{cpu[1]}", cfg], stdin=subprocess.PIPE,
        name="zelkoctl" + suffix)
    wait_listening(ctl_port, ns=ns, proc=ctl)
    zelko = procs.start(
        ["ip", "netns", "exec", ns, ZELKO, "--controller", f"127.0.0.1:{ctl_port}", "--threads", str(threads)] +
        ports + [f"cpu=udp:127.0.0.1:{cpu[1]}:127.0.0.1:{cpu[0]}"],
        env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko" + suffix)
    return ctl, zelko


def zelkoctl_rig(test, prefix):
    """For a test of zelkoctl in front of zelko over UDP ports: a temporary
    folder, the test's processes and the far ends of ports 0 and 1, all
    undone when the test ends. Returns (tmp, procs, zelko's UDP ports, the
    far ends' ports, the far ends); port 2 is the CPU port."""
    import tempfile
    tmp = tempfile.TemporaryDirectory(prefix=prefix)
    test.addCleanup(tmp.cleanup)
    procs = Procs()
    test.addCleanup(procs.stop)
    free = free_udp_ports(6)
    zp, fp = free[:3], free[3:]
    ends = [FarEnd(fp[i], zp[i]) for i in range(2)]
    for e in ends:
        test.addCleanup(e.close)
    return tmp, procs, zp, fp, ends


def start_behind_zelkoctl(procs, listen, options, cfg, zp, fp):
    """zelkoctl listening on listen with options, CPU port fp[2] and command
    file cfg, then zelko with its UDP ports zp connected to it. Returns
    (zelkoctl, zelko)."""
    ctl = procs.start([ZELKOCTL, "--listen", listen] + options +
                      ["--cpu-udp", f"127.0.0.1:{fp[2]}:127.0.0.1:{zp[2]}", cfg],
                      stdin=subprocess.PIPE, name="zelkoctl")
    wait_listening(int(listen.rsplit(":", 1)[1]), proc=ctl)
    zelko = procs.start([ZELKO, "--controller", listen] +
                        [f"udp:127.0.0.1:{zp[i]}:127.0.0.1:{fp[i]}" for i in range(3)],
                        env={"zelkoNOCONS": "1", "zelkoNOCMDS": "1"}, name="zelko")
    return ctl, zelko


class Procs:
    """Processes started by a test; stop() ends every one of them."""

    def __init__(self):
        self.procs = []
        self.logs = []

    def start(self, args, env=None, stdin=subprocess.DEVNULL, name="proc", stdout=None, **kw):
        """stdout: where standard output goes instead of the log (which then
        holds standard error alone)."""
        log = tempfile.NamedTemporaryFile(prefix=f"zelko-e2e-{name}-", suffix=".log", delete=False)
        full_env = dict(os.environ)
        full_env.update(env or {})
        p = subprocess.Popen(args, stdin=stdin, stdout=log if stdout is None else stdout,
                             stderr=subprocess.STDOUT if stdout is None else log, env=full_env,
                             start_new_session=True, **kw)
        p.log_path = log.name
        p.name = name
        self.procs.append(p)
        return p

    @staticmethod
    def output(p):
        with open(p.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        for p in self.procs:
            for stream in (p.stdin, p.stdout):
                if stream:
                    stream.close()
            try:
                os.unlink(p.log_path)
            except OSError:
                pass
        self.procs = []


class Controller:
    """The controller's end of the control connection, held by the test."""

    def __init__(self, host="127.0.0.1", rcvbuf=None):
        self.lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:  # a controller that holds little: a stop fills the way at once
            self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.lsock.bind((host, 0))
        self.lsock.listen(1)
        self.addr = f"{host}:{self.lsock.getsockname()[1]}"
        self.conn = None
        self.buf = b""
        self.lines = []  # every line received, CR LF removed
        self.proc = None  # the data plane, whose output a wait in vain shows

    def peer_output(self):
        if self.proc is None:
            return ""
        state = "still running" if self.proc.poll() is None else f"ended with status {self.proc.returncode}"
        return f"\n--- zelko ({state}) said:\n{Procs.output(self.proc)[-4000:]}"

    def accept(self, timeout=30, proc=None):
        """Waits for the data plane's connection; proc is the process that
        should make it (its output goes into the error when none comes)."""
        self.proc = proc or self.proc
        self.lsock.settimeout(timeout)
        try:
            self.conn, _ = self.lsock.accept()
        except socket.timeout:
            raise TimeoutError(f"no connection to {self.addr} within {timeout} s" + self.peer_output()) from None
        self.conn.settimeout(None)

    def send(self, *lines):
        for line in lines:
            self.conn.sendall(line.encode() + b"\n")

    def read_line(self, timeout):
        """Next line with its CR LF, or None when nothing came in time."""
        deadline = time.time() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.conn], [], [], left)
            if not r:
                return None
            data = self.conn.recv(65536)
            if not data:
                raise EOFError("the data plane closed the connection")
            self.buf += data
        raw, self.buf = self.buf.split(b"\n", 1)
        return raw + b"\n"

    def greeting(self, timeout=30):
        lines = []
        while True:
            raw = self.read_line(timeout)
            if raw is None:
                raise TimeoutError("no complete greeting; got %r%s" % (lines, self.peer_output()))
            lines.append(raw)
            if raw == b"nomore\r\n":
                return lines

    def wait_for(self, pred, timeout=20):
        """Reads lines until pred(line) is true; returns that line. The
        timeout only bounds a wait in vain: a loaded machine may be slow."""
        deadline = time.time() + timeout
        while True:
            raw = self.read_line(max(0.0, deadline - time.time()))
            if raw is None:
                raise TimeoutError("no matching line in %.1f s; last lines: %r%s" %
                                   (timeout, self.lines[-10:], self.peer_output()))
            line = raw.decode(errors="replace").rstrip("\r\n")
            self.lines.append(line)
            if pred(line):
                return line

    def drain(self, quiet=0.15):
        """Reads what has arrived until the line is quiet for a moment, so the
        next report read was made after this call."""
        while True:
            raw = self.read_line(quiet)
            if raw is None:
                return
            self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))

    def counters(self, port, timeout=5):
        """The next once-a-second port line of port, as a dict."""
        line = self.wait_for(lambda l: l.startswith(f"counter {port} "), timeout)
        v = [int(x) for x in line.split()[2:]]
        return dict(rx_pack=v[0], rx_byte=v[1], tx_pack=v[2], tx_byte=v[3], drop_pack=v[4], drop_byte=v[5])

    def close(self):
        for s in (self.conn, self.lsock):
            if s:
                s.close()


class FarEnd:
    """The far end of one of zelko's UDP ports: frames in and out."""

    def __init__(self, local_port, zelko_port, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, local_port))
        self.sock.connect((host, zelko_port))

    def send(self, frame):
        self.sock.send(bytes(frame))

    def recv(self, timeout=10.0):
        r, _, _ = select.select([self.sock], [], [], timeout)
        return self.sock.recv(70000) if r else None

    def recv_all(self, timeout=0.5):
        out = []
        while True:
            f = self.recv(timeout)
            if f is None:
                return out
            out.append(f)

    def close(self):
        self.sock.close()


def isolate():
    """Runs this test script again in a network namespace of its own when
    it may make one, so the loopback ports its tests pick cannot be taken by
    a test running beside it (a port found free and released is anyone's
    until zelko binds it). Without the privilege it runs where it is."""
    if os.environ.get("ZELKO_E2E_ISOLATED") or os.geteuid() != 0:
        return
    try:
        probe = subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return
    if probe.returncode != 0:
        return
    env = dict(os.environ, ZELKO_E2E_ISOLATED="1")
    os.execvpe("unshare", ["unshare", "--net", "--", "/bin/sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                           sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], env)


def run_main(module_globals):
    """unittest main that ends with the closing line CI reads."""
    import unittest
    isolate()
    prog = unittest.main(module=module_globals["__name__"], exit=False, verbosity=2)
    r = prog.result
    failed = len(r.failures) + len(r.errors)
    skipped = len(r.skipped)
    passed = r.testsRun - failed - skipped
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    if failed:
        sys.exit(1)
    if skipped and not passed:
        sys.exit(SKIP)
    sys.exit(0)
