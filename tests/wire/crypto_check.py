#!/usr/bin/python3
"""ESP and MACsec against implementations nobody here wrote.

ESP: packets the router encrypts (AES-GCM, and AES-CBC with HMAC-SHA1-96)
are decrypted and authenticated by scapy's SecurityAssociation and by tshark
(esp.icv_good); packets scapy encrypts are decrypted by the router and
routed on; a flipped bit or a replayed packet is not.
MACsec: frames the router protects with AES-128-GCM are decrypted by
scapy's MACsecSA, and scapy's frames (a short one padded by Ethernet among
them) by the router.

Usage: crypto_check.py WIRE_DRIVER
Exits 77 when scapy, cryptography or tshark is missing."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from scapy.all import ESP, IP, UDP, Ether, Raw, wrpcap
    from scapy.contrib.macsec import MACsec, MACsecSA
    from scapy.layers.ipsec import SecurityAssociation
except ImportError as e:
    print(f"scapy missing: {e}")
    sys.exit(77)
if not shutil.which("tshark"):
    print("tshark missing")
    sys.exit(77)
from wire_check import Case, Driver, report  # noqa: E402

OUR, RX = "02:00:00:00:00:01", "02:00:00:00:00:aa"
N1D, N1S = "02:00:00:00:01:02", "02:00:00:00:01:01"
N2D, N2S = "02:00:00:00:02:02", "02:00:00:00:02:01"
PEER, OUT = "02:00:00:00:0e:0e", "02:00:00:00:0e:01"
LOCAL, FAR = "192.0.2.1", "198.51.100.1"

BASE = [
    "portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1", "portvrf add 90 1",
    f"neigh4 add 100 10.0.1.2 {N1D} 1 {N1S} 1", f"neigh4 add 200 10.0.2.2 {N2D} 1 {N2S} 2",
    "myaddr4 add 192.0.2.1/32 0 1", "route4 add 10.9.0.0/16 10 0.0.0.0 1",
]

KEY_TX, SALT_TX = bytes(range(1, 17)), bytes.fromhex("a1a2a3a4")
KEY_RX, SALT_RX = bytes(range(0x21, 0x31)), bytes.fromhex("b1b2b3b4")
AUTH_TX, AUTH_RX = bytes(range(0x41, 0x55)), bytes(range(0x61, 0x75))
SPI_TX, SPI_RX = 0x1001, 0x2002

# name, ipsec4 tokens 10..14, scapy algorithms, tshark algorithm names
ESP_CASES = [
    ("AES-128-GCM", "16 16 0 aes128gcm none", dict(crypt_algo="AES-GCM", auth_algo="NULL"),
     "AES-GCM with 16 octet ICV [RFC4106]", "NULL"),
    ("AES-128-CBC + HMAC-SHA1-96", "16 0 12 aes128cbc sha1", dict(crypt_algo="AES-CBC", auth_algo="HMAC-SHA1-96"),
     "AES-CBC [RFC3602]", "HMAC-SHA-1-96 [RFC2404]"),
]

CAPTURE = []  # (frame, spi, encryption, encryption key, auth, auth key)


def packet(dst, ttl, size=40):
    return IP(src="10.5.0.1", dst=dst, ttl=ttl, id=7) / UDP(sport=4000, dport=5000) / Raw(bytes(range(size)))


def routed(dst, size=40):
    p = IP(bytes(packet(dst, 63, size)))
    del p.chksum
    return bytes(IP(bytes(p)))


def sa(algs, key, salt, auth, spi, src, dst):
    aead = algs["crypt_algo"] == "AES-GCM"
    return SecurityAssociation(ESP, spi=spi, crypt_key=key + salt if aead else key,
                               auth_key=None if aead else auth, tunnel_header=IP(src=src, dst=dst), **algs)


def esp_line(tokens, aead):
    rx_hash = SALT_RX if aead else AUTH_RX
    tx_hash = SALT_TX if aead else AUTH_TX
    return (f"ipsec4 add 10 90 2 {LOCAL} {FAR} {PEER} 1 {OUT} {tokens} 0 {KEY_RX.hex()} {rx_hash.hex()} "
            f"{SPI_TX} {KEY_TX.hex()} {tx_hash.hex()}")


def esp_case(d, name, tokens, algs, ts_enc, ts_auth):
    c = Case(f"ESP {name}")
    aead = algs["crypt_algo"] == "AES-GCM"
    d.reset()
    for line in BASE + [esp_line(tokens, aead)]:
        d.cmd(line)
    # Out: scapy decrypts and authenticates what the router sent.
    peer_rx = sa(algs, KEY_TX, SALT_TX, AUTH_TX, SPI_TX, LOCAL, FAR)
    for seq in (1, 2):
        out = c.one(d.inject(0, Ether(dst=OUR, src=RX) / packet("10.9.0.2", 64)), 2)
        if out is None:
            return c
        e = Ether(out)
        c.fields(e[IP], "outer", proto=50, src=LOCAL, dst=FAR, ttl=255)
        c.fields(e[ESP], "ESP", spi=SPI_TX, seq=seq)
        try:
            inner = peer_rx.decrypt(e[IP])
            c.eq("decrypted inner packet", bytes(inner), routed("10.9.0.2"))
        except Exception as ex:  # scapy raises on a bad ICV
            c.faults.append(f"scapy could not decrypt: {ex!r}")
        CAPTURE.append((out, SPI_TX, ts_enc, KEY_TX + (SALT_TX if aead else b""), ts_auth,
                        b"" if aead else AUTH_TX))

    # In: the router decrypts what scapy sent and routes the inner packet.
    peer_tx = sa(algs, KEY_RX, SALT_RX, AUTH_RX, SPI_RX, FAR, LOCAL)
    enc = {}
    for seq in (1, 2):
        enc[seq] = peer_tx.encrypt(packet("10.0.1.2", 64), seq_num=seq)
        got = c.one(d.inject(2, Ether(dst=OUT, src=PEER) / enc[seq]), 1)
        if got is not None:
            c.eq(f"delivered packet {seq}", bytes(Ether(got)[IP]), routed("10.0.1.2"))
    c.eq("a replayed packet is sent on", len(d.inject(2, Ether(dst=OUT, src=PEER) / enc[1])), 0)
    bad = bytearray(bytes(peer_tx.encrypt(packet("10.0.1.2", 64), seq_num=3)))
    bad[-1] ^= 1
    c.eq("a packet with a flipped bit is sent on", len(d.inject(2, Ether(dst=OUT, src=PEER, type=0x0800) / Raw(bytes(bad)))), 0)
    bad = bytearray(bytes(peer_tx.encrypt(packet("10.0.1.2", 64), seq_num=4)))
    bad[40] ^= 0x80
    c.eq("a packet with a flipped ciphertext bit is sent on",
         len(d.inject(2, Ether(dst=OUT, src=PEER, type=0x0800) / Raw(bytes(bad)))), 0)
    return c


MS_TX_KEY, MS_RX_KEY = bytes(range(0x80, 0x90)), bytes(range(0x90, 0xA0))
MS_TX_SCI, MS_RX_SCI = bytes.fromhex("020000000201" "0001"), bytes.fromhex("020000000202" "0001")


def macsec_case(d):
    c = Case("MACsec AES-128-GCM")
    d.reset()
    for line in BASE + [f"macsec add 2 35045 1 0 16 3 aes128gcm none {MS_RX_KEY.hex()} {MS_TX_KEY.hex()} "
                        f"{MS_RX_SCI.hex()} {MS_TX_SCI.hex()}  "]:
        d.cmd(line)
    peer_rx = MACsecSA(sci=MS_TX_SCI, an=0, pn=0, key=MS_TX_KEY, icvlen=16, encrypt=1, send_sci=0)
    for size, pn in ((40, 1), (4, 2)):
        out = c.one(d.inject(0, Ether(dst=OUR, src=RX) / packet("10.0.2.2", 64, size)), 2)
        if out is None:
            return c
        e = Ether(out)
        c.fields(e, "frame", dst=N2D, src=N2S, type=0x88E5)
        c.fields(e[MACsec], "SecTAG", E=1, C=1, SC=0, an=0, pn=pn)
        c.eq("short length", e[MACsec].shortlen, 0 if size == 40 else len(bytes(packet("10.0.2.2", 1, size))) + 2)
        try:
            plain = peer_rx.decap(peer_rx.decrypt(e))
            c.eq("decrypted frame", bytes(plain[IP]), routed("10.0.2.2", size))
        except Exception as ex:
            c.faults.append(f"scapy could not decrypt: {ex!r}")

    # scapy protects, the router checks and routes; a 4-byte payload makes a
    # frame that Ethernet pads to 60 bytes behind the tag.
    for size, pn in ((40, 1), (4, 2)):
        peer_tx = MACsecSA(sci=MS_RX_SCI, an=0, pn=pn, key=MS_RX_KEY, icvlen=16, encrypt=1, send_sci=0)
        frame = peer_tx.encrypt(peer_tx.encap(Ether(dst=OUT, src=PEER) / packet("10.0.1.2", 64, size)))
        raw = bytes(frame)
        if len(raw) < 60:
            raw += bytes(60 - len(raw))
        got = c.one(d.inject(2, Raw(raw)), 1)
        if got is not None:
            c.eq(f"delivered packet of {size} bytes", bytes(Ether(got)[IP]), routed("10.0.1.2", size))
        bad = bytearray(raw)
        bad[30] ^= 4
        c.eq("an altered frame is sent on", len(d.inject(2, Raw(bytes(bad)))), 0)
    return c


def tshark_check(name):
    """Wireshark takes one security association from the command line, so
    each case is read back alone."""
    c = Case(f"tshark authenticates ESP {name}")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "esp.pcap")
        wrpcap(path, [Ether(f) for f, *_ in CAPTURE])
        args = ["tshark", "-r", path, "-o", "esp.enable_encryption_decode:TRUE",
                "-o", "esp.enable_authentication_check:TRUE"]
        _, spi, enc, key, auth, akey = CAPTURE[0]
        args += ["-o", f'uat:esp_sa:"IPv4","{LOCAL}","{FAR}","0x{spi:08x}","{enc}","0x{key.hex()}",'
                 f'"{auth}","{"0x" + akey.hex() if akey else ""}"']
        r = subprocess.run(args + ["-T", "fields", "-e", "esp.icv_good", "-e", "udp.dstport", "-e", "_ws.malformed"],
                           capture_output=True, text=True)
        lines = [ln for ln in r.stdout.splitlines() if ln.strip()]
        c.eq("frames tshark read", len(lines), len(CAPTURE))
        for i, ln in enumerate(lines):
            cols = ln.split("\t") + ["", "", ""]
            c.eq(f"frame {i} esp.icv_good", cols[0], "1")
            c.eq(f"frame {i} inner UDP port seen decrypted", cols[1], "5000")
            c.eq(f"frame {i} malformed", cols[2], "")
        if r.returncode:
            c.faults.append(r.stderr)
    return c


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    d = Driver(sys.argv[1])
    cases = []
    for k in ESP_CASES:
        CAPTURE.clear()
        cases += [esp_case(d, *k), tshark_check(k[0])]
    cases.append(macsec_case(d))
    d.close()
    failed = sum(report(c) for c in cases)
    print(f"{len(cases) - failed}/{len(cases)} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
