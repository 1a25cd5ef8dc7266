"""Network namespaces with veth links for the real-peer tests and the
forwarding rate measurement. Every namespace made here is deleted by
Netns.cleanup(), which the tests call also on failure."""

import os
import subprocess
import unittest


def sh(*args, check=True, ns=None, capture=True, timeout=60):
    cmd = list(args)
    if ns:
        cmd = ["ip", "netns", "exec", ns] + cmd
    r = subprocess.run(cmd, capture_output=capture, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout if capture else ""


def can_make_namespaces():
    """None when namespaces work here, else the reason they do not."""
    if os.geteuid() != 0:
        return "needs root to create network namespaces"
    probe = f"zprobe{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot create a network namespace: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


class NamespaceTest(unittest.TestCase):
    """A test case that makes network namespaces of its own: skipped as a
    whole where they cannot be made."""

    @classmethod
    def setUpClass(cls):
        why = can_make_namespaces()
        if why:
            raise unittest.SkipTest(why)


class Netns:
    def __init__(self, tag):
        self.tag = f"{tag}{os.getpid() % 100000}"
        self.names = []

    def add(self, role):
        name = f"z{role}{self.tag}"
        sh("ip", "netns", "add", name)
        self.names.append(name)
        sh("ip", "link", "set", "lo", "up", ns=name)
        return name

    def veth(self, ns_a, name_a, ns_b, name_b, queues=1):
        """A veth pair; queues > 1 gives each end that many receive and
        transmit queues (AF_XDP binds its sockets to queues)."""
        q = ["numtxqueues", str(queues), "numrxqueues", str(queues)] if queues > 1 else []
        sh("ip", "-n", ns_a, "link", "add", name_a, *q, "type", "veth", "peer", "name", name_b, *q, "netns", ns_b)
        for ns, dev in ((ns_a, name_a), (ns_b, name_b)):
            # No segmentation or checksum offload across a software forwarder:
            # frames must leave the peers whole and with their checksums done.
            sh("ethtool", "-K", dev, "tx", "off", "tso", "off", "gso", "off", "gro", "off", ns=ns, check=False)

    @staticmethod
    def mac(ns, dev):
        return sh("cat", f"/sys/class/net/{dev}/address", ns=ns).strip()

    @staticmethod
    def stat(ns, dev, leaf):
        return int(sh("cat", f"/sys/class/net/{dev}/statistics/{leaf}", ns=ns).strip())

    def cleanup(self):
        for name in reversed(self.names):
            r = subprocess.run(["ip", "netns", "pids", name], capture_output=True, text=True)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), 9)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.names = []


class inside:
    """Runs a block with the calling thread in the named namespace, so the
    sockets it opens live there (a controller end, a frame capture)."""

    CLONE_NEWNET = 0x40000000

    def __init__(self, ns):
        self.ns = ns

    def __enter__(self):
        import ctypes
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(f"/var/run/netns/{self.ns}", os.O_RDONLY)
        try:
            if self.libc.setns(fd, self.CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {self.ns}")
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        try:
            if self.libc.setns(self.home, self.CLONE_NEWNET) != 0:
                raise OSError("setns back to the test's own namespace")
        finally:
            os.close(self.home)
        return False
