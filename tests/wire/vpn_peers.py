#!/usr/bin/python3
"""OpenVPN and WireGuard tunnels against the real programs.

The library runs on the fake host (wire_driver); this script is the wire
between its port 2 and a UDP socket in a network namespace of its own, from
which a veth link leads to a second namespace where the peer runs:

  - openvpn 2.6 in static-key mode (AES-256-CBC, SHA256): with --dev null it
    logs every packet of the router as decrypted; with a tun device
    a ping from the peer's namespace to a host behind the router crosses the
    tunnel both ways, and openvpn reports no authentication failure;
  - wireguard-go: the test does the Noise IK handshake itself (X25519,
    BLAKE2s, ChaCha20-Poly1305 from `cryptography` and hashlib), hands the
    transport keys to the router's neighbour and tunnel, and a ping from a
    host behind the router to the wireguard-go side crosses both ways.

The host behind the router is this script too: it answers what leaves on
port 1.

Usage: vpn_peers.py WIRE_DRIVER [openvpn-null|openvpn|wireguard ...]
Exits 77 when the machine cannot run it."""

import hashlib
import hmac
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
try:
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
    from cryptography.hazmat.primitives import serialization
    from scapy.all import ICMP, IP, UDP, Ether, Raw
except ImportError as e:
    print(f"missing: {e}")
    sys.exit(77)
from netns import Netns, can_make_namespaces, inside, sh  # noqa: E402
from wire_check import Driver  # noqa: E402

N1D, N1S = "02:00:00:00:01:02", "02:00:00:00:01:01"
PEER, OUT = "02:00:00:00:0e:0e", "02:00:00:00:0e:01"
BRIDGE_IP, PEER_IP = "10.99.0.1", "10.99.0.2"  # inside the test's namespaces only
HOST = "10.0.1.2"  # the host behind port 1


class Bridge:
    """Carries the UDP payloads of the router's port 2 to the peer and back,
    and answers pings for the host behind port 1."""

    def __init__(self, driver, sock, port, far_port):
        self.d, self.sock, self.port, self.far_port = driver, sock, port, far_port
        self.lock = threading.Lock()
        self.stop = False
        self.to_peer = self.from_peer = self.echo_replies = 0
        self.host_echoes = []  # ICMP packets the host behind port 1 received

    def handle(self, sent):
        for port, frame in sent:
            e = Ether(frame)
            if port == 2 and e.haslayer(UDP):
                self.sock.sendto(bytes(e[UDP].payload), (PEER_IP, self.far_port))
                self.to_peer += 1
            elif port == 1 and e.haslayer(ICMP):
                ip = e[IP]
                self.host_echoes.append(ip)
                if ip[ICMP].type == 8:
                    reply = IP(src=ip.dst, dst=ip.src, ttl=64) / ICMP(type=0, id=ip[ICMP].id, seq=ip[ICMP].seq) / \
                        Raw(bytes(ip[ICMP].payload))
                    self.inject(1, Ether(dst=N1S, src=N1D) / reply)
                else:
                    self.echo_replies += 1

    def inject(self, port, frame):
        with self.lock:
            sent = self.d.inject(port, frame)
        self.handle(sent)

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                data, addr = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            self.from_peer += 1
            self.inject(2, Ether(dst=OUT, src=PEER) / IP(src=addr[0], dst=BRIDGE_IP, ttl=64) /
                        UDP(sport=addr[1], dport=self.port, chksum=0) / Raw(data))


def base(word, extra):
    return ["portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1", "portvrf add 90 1",
            f"neigh4 add 100 {HOST} {N1D} 1 {N1S} 1",
            f"myaddr4 add {BRIDGE_IP}/32 0 1",
            f"{word}4 add 10 90 2 {BRIDGE_IP} {PEER_IP} {PEER} 1 {OUT} {extra}",
            "route4 add 10.8.0.0/24 10 0.0.0.0 1"]


class Lab:
    def __init__(self, driver, tag):
        self.net = Netns(tag)
        self.a = self.net.add("a")
        self.b = self.net.add("b")
        self.net.veth(self.a, "za", self.b, "zb")
        sh("ip", "addr", "add", BRIDGE_IP + "/24", "dev", "za", ns=self.a)
        sh("ip", "link", "set", "za", "up", ns=self.a)
        sh("ip", "addr", "add", PEER_IP + "/24", "dev", "zb", ns=self.b)
        sh("ip", "link", "set", "zb", "up", ns=self.b)
        self.d = driver
        self.procs = []

    def bridge(self, port, far_port):
        with inside(self.a):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((BRIDGE_IP, port))
        self.br = Bridge(self.d, s, port, far_port)
        self.thread = threading.Thread(target=self.br.run, daemon=True)
        self.thread.start()
        return self.br

    def close(self):
        if getattr(self, "br", None):
            self.br.stop = True
            self.thread.join()
            self.br.sock.close()
        for p in self.procs:
            p.kill()
            p.wait()
        self.net.cleanup()


def openvpn_key():
    key = os.urandom(256)
    lines = ["-----BEGIN OpenVPN Static key V1-----"] + [key[i:i + 16].hex() for i in range(0, 256, 16)] + \
        ["-----END OpenVPN Static key V1-----"]
    tmp = tempfile.mkdtemp(prefix="zelko-ovpn-")
    path = os.path.join(tmp, "static.key")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return key, tmp, path


def openvpn_refusals(text):
    return [m for m in ("HMAC authentication failed", "bad packet ID", "Authenticate/Decrypt packet error")
            if m in text]


def openvpn_router(d):
    """A fresh router with its OpenVPN head and a new static key; returns the
    key's folder (the caller removes it), the key file and the log path."""
    key, tmp, path = openvpn_key()
    log = os.path.join(tmp, "openvpn.log")
    d.reset()
    # No key direction: both ends use cipher bytes 0-31 and HMAC bytes 64-95.
    for line in base("openvpn", f"1194 1194 {int(time.time())} 16 32 aes256cbc sha256 {key[:32].hex()} "
                                f"{key[64:96].hex()}"):
        d.cmd(line)
    return tmp, path, log


def openvpn_null_case(d, faults):
    """--dev null: openvpn decrypts what the router sends and says so."""
    tmp, path, log = openvpn_router(d)
    lab = Lab(d, "ovpn")
    try:
        br = lab.bridge(1194, 1194)
        lab.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", lab.b, "openvpn", "--dev", "null", "--secret", path, "--proto", "udp",
             "--local", PEER_IP, "--lport", "1194", "--remote", BRIDGE_IP, "--rport", "1194",
             "--cipher", "AES-256-CBC", "--auth", "SHA256", "--verb", "9", "--log", log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.time() + 15
        while time.time() < deadline:
            if os.path.exists(log) and "Initialization Sequence Completed" in open(log, errors="replace").read():
                break
            time.sleep(0.2)
        for seq in range(1, 4):
            br.inject(1, Ether(dst=N1S, src=N1D) / IP(src=HOST, dst="10.8.0.2", ttl=64) /
                      ICMP(type=8, id=5, seq=seq) / Raw(b"to the null device"))
        deadline = time.time() + 5
        text = ""
        while time.time() < deadline:
            text = open(log, errors="replace").read() if os.path.exists(log) else ""
            if text.count("DECRYPT TO:") >= 3:
                break
            time.sleep(0.2)
        if text.count("DECRYPT TO:") < 3:
            faults.append(f"openvpn --dev null decrypted {text.count('DECRYPT TO:')} of 3 packets:\n{text[-3000:]}")
        for m in openvpn_refusals(text):
            faults.append(f"openvpn refused a packet of the router: {m}")
    finally:
        lab.close()
        shutil.rmtree(tmp, ignore_errors=True)


def openvpn_case(d, faults):
    tmp, path, log = openvpn_router(d)
    lab = Lab(d, "ovpn")
    try:
        lab.bridge(1194, 1194)
        lab.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", lab.b, "openvpn", "--dev", "tun", "--dev-type", "tun", "--secret", path,
             "--proto", "udp", "--local", PEER_IP, "--lport", "1194", "--remote", BRIDGE_IP, "--rport", "1194",
             "--cipher", "AES-256-CBC", "--auth", "SHA256", "--ifconfig", "10.8.0.2", "10.8.0.1",
             "--route", "10.0.1.0", "255.255.255.0", "--verb", "9", "--log", log],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        deadline = time.time() + 15
        while time.time() < deadline:
            if os.path.exists(log) and "Initialization Sequence Completed" in open(log, errors="replace").read():
                break
            time.sleep(0.2)
        r = subprocess.run(["ip", "netns", "exec", lab.b, "ping", "-c", "3", "-W", "2", "-i", "0.3", HOST],
                           capture_output=True, text=True, timeout=30)
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if r.returncode != 0:
            faults.append(f"openvpn: ping across the tunnel failed:\n{r.stdout}{r.stderr}\n{text[-3000:]}")
        for m in openvpn_refusals(text):
            faults.append(f"openvpn refused a packet of the router: {m}")
        echoes = [p for p in lab.br.host_echoes if p[ICMP].type == 8]
        if len(echoes) < 3:
            faults.append(f"openvpn: the host behind the router saw {len(echoes)} echo requests, want 3")
    finally:
        lab.close()
        shutil.rmtree(tmp, ignore_errors=True)


# ---- WireGuard: the initiator's side of Noise_IKpsk2 --------------------------

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"


def blake(*parts):
    h = hashlib.blake2s()
    for p in parts:
        h.update(p)
    return h.digest()


def hm(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def kdf(key, data, n):
    t0 = hm(key, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = hm(t0, prev + bytes([i]))
        out.append(prev)
    return out


def aead(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(b"\0" * 4 + struct.pack("<Q", counter), plain, ad)


def unaead(key, counter, ct, ad):
    return ChaCha20Poly1305(key).decrypt(b"\0" * 4 + struct.pack("<Q", counter), ct, ad)


def raw_pub(k):
    return k.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def raw_priv(k):
    return k.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())


def initiation(s_i, s_r_pub, sender):
    c = blake(CONSTRUCTION)
    h = blake(blake(c, IDENTIFIER), s_r_pub)
    e = X25519PrivateKey.generate()
    e_pub = raw_pub(e)
    c = kdf(c, e_pub, 1)[0]
    h = blake(h, e_pub)
    c, k = kdf(c, e.exchange(X25519PublicKey.from_public_bytes(s_r_pub)), 2)
    static = aead(k, 0, raw_pub(s_i), h)
    h = blake(h, static)
    c, k = kdf(c, s_i.exchange(X25519PublicKey.from_public_bytes(s_r_pub)), 2)
    now = time.time()
    tai = struct.pack(">QI", (1 << 62) + int(now) + 10, int((now % 1) * 1e9))
    stamp = aead(k, 0, tai, h)
    h = blake(h, stamp)
    msg = struct.pack("<I", 1) + struct.pack("<I", sender) + e_pub + static + stamp
    mac1 = hashlib.blake2s(msg, key=blake(b"mac1----", s_r_pub), digest_size=16).digest()
    return msg + mac1 + b"\0" * 16, (c, h, e)


def response(state, s_i, msg):
    c, h, e = state
    if len(msg) != 92 or msg[0] != 2:
        raise RuntimeError(f"not a handshake response: {msg.hex()}")
    sender = msg[4:8]
    e_r = msg[12:44]
    c = kdf(c, e_r, 1)[0]
    h = blake(h, e_r)
    c = kdf(c, e.exchange(X25519PublicKey.from_public_bytes(e_r)), 1)[0]
    c = kdf(c, s_i.exchange(X25519PublicKey.from_public_bytes(e_r)), 1)[0]
    c, t, k = kdf(c, b"\0" * 32, 3)
    h = blake(h, t)
    unaead(k, 0, msg[44:60], h)  # raises unless the responder derived the same keys
    send, recv = kdf(c, b"", 2)
    return sender, send, recv


def wireguard_case(d, faults):
    ours = X25519PrivateKey.generate()
    theirs = X25519PrivateKey.generate()
    lab = Lab(d, "wg")
    try:
        # wireguard-go keeps its control socket under /run: a mount namespace
        # of its own with a private /run holds it.
        holder = subprocess.Popen(["ip", "netns", "exec", lab.b, "unshare", "-m", "--propagation", "private", "sh",
                                   "-c", "mount -t tmpfs none /run && exec sleep 600"])
        lab.procs.append(holder)
        # ip netns exec and unshare exec in place: the holder is the shell.
        enter = ["nsenter", "-t", str(holder.pid), "-m", "-n"]
        deadline = time.time() + 10
        while sh(*enter, "mountpoint", "-q", "/run", check=False) is None or \
                subprocess.run(enter + ["mountpoint", "-q", "/run"]).returncode != 0:
            if time.time() > deadline:
                raise RuntimeError("the private /run did not come up")
            time.sleep(0.1)
        sh(*enter, "wireguard-go", "wg0", timeout=20)
        with tempfile.NamedTemporaryFile("w", delete=False) as kf:
            kf.write(__import__("base64").b64encode(raw_priv(theirs)).decode() + "\n")
        pub = __import__("base64").b64encode(raw_pub(ours)).decode()
        sh(*enter, "wg", "set", "wg0", "private-key", kf.name, "listen-port", "51820", "peer", pub,
           "endpoint", f"{BRIDGE_IP}:51820", "allowed-ips", "10.0.1.0/24")
        os.unlink(kf.name)
        sh(*enter, "ip", "addr", "add", "10.8.0.2/24", "dev", "wg0")
        sh(*enter, "ip", "link", "set", "wg0", "up")
        sh(*enter, "ip", "route", "add", "10.0.1.0/24", "dev", "wg0")

        # The handshake, from the bridge's own address and port.
        with inside(lab.a):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((BRIDGE_IP, 51820))
            s.settimeout(5)
        msg, state = initiation(ours, raw_pub(theirs), 1)
        s.sendto(msg, (PEER_IP, 51820))
        reply, _ = s.recvfrom(4096)
        s.close()
        sender, send, recv = response(state, ours, reply)
        d.reset()
        # The receiver index goes on the wire as the controller's number in
        # big-endian order: hand over the four bytes read that way.
        for line in base("wireguard", f"51820 51820 {int.from_bytes(sender, 'big')} {send.hex()} {recv.hex()}"):
            d.cmd(line)
        br = lab.bridge(51820, 51820)
        for seq in range(1, 4):
            br.inject(1, Ether(dst=N1S, src=N1D) / IP(src=HOST, dst="10.8.0.2", ttl=64) /
                      ICMP(type=8, id=77, seq=seq) / Raw(b"across wireguard"))
            deadline = time.time() + 3
            while br.echo_replies < seq and time.time() < deadline:
                time.sleep(0.05)
        if br.echo_replies < 3:
            faults.append(f"wireguard: {br.echo_replies} of 3 echo replies came back "
                          f"({br.to_peer} packets to the peer, {br.from_peer} from it)")
        transfer = sh(*enter, "wg", "show", "wg0", "transfer")
        rx = int(transfer.split()[1]) if transfer.split() else 0
        if rx < 3 * 32:
            faults.append(f"wireguard-go accepted too little: {transfer.strip()}")
    finally:
        lab.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    why = can_make_namespaces()
    if why:
        print(why)
        return 77
    cases = {"openvpn-null": openvpn_null_case, "openvpn": openvpn_case, "wireguard": wireguard_case}
    wanted = sys.argv[2:] or list(cases)
    need = {"openvpn-null": ["openvpn"], "openvpn": ["openvpn"], "wireguard": ["wireguard-go", "wg", "nsenter", "unshare"]}
    d = Driver(sys.argv[1])
    failed = 0
    for name in wanted:
        missing = [p for p in need[name] if not shutil.which(p)]
        if missing:
            print(f"skip {name}: {' '.join(missing)} missing")
            continue
        faults = []
        try:
            cases[name](d, faults)
        except Exception as ex:  # a peer that did not come up is a failure too
            faults.append(repr(ex))
        if faults:
            failed += 1
            print(f"FAIL {name}")
            for f in faults:
                print(f"    {f}")
        else:
            print(f"ok   {name}")
    d.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
