#!/usr/bin/python3
"""Tunnel wire formats against scapy and tshark.

Every tunnel kind sends routed IPv4 and IPv6 packets over IPv4 and IPv6
outer headers; scapy decodes what left (for the layers it has: IP in IP,
GRE, L2TP, GTP-U, VXLAN, EtherIP-free Ethernet in UDP) and checks each
field the router wrote, and tshark reads all of them back from one capture
and must find the expected protocol stack with no malformed or error flag.
Packets built by scapy as a far end would send them are taken apart and
routed on.

Usage: tunnel_check.py WIRE_DRIVER [case-name-substring...]
Exits 77 when scapy or tshark is missing."""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from scapy.all import GRE, IP, UDP, Ether, IPv6, Raw, checksum, wrpcap
    from scapy.contrib.gtp import GTP_U_Header, GTPPDUSessionContainer
    from scapy.layers.l2tp import L2TP
    from scapy.layers.ppp import HDLC, PPP
    from scapy.layers.vxlan import VXLAN
except ImportError as e:
    print(f"scapy missing: {e}")
    sys.exit(77)
if not shutil.which("tshark"):
    print("tshark missing")
    sys.exit(77)
from wire_check import report, run_case  # noqa: E402

OUR, RX = "02:00:00:00:00:01", "02:00:00:00:00:aa"
N1D, N1S = "02:00:00:00:01:02", "02:00:00:00:01:01"
PEER, OUT = "02:00:00:00:0e:0e", "02:00:00:00:0e:01"
FAMILIES = {4: ("192.0.2.1", "198.51.100.1"), 6: ("2001:db8:f::1", "2001:db8:e::1")}

BASE = [
    "portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1", "portvrf add 90 1",
    f"neigh4 add 100 10.0.1.2 {N1D} 1 {N1S} 1", f"neigh6 add 101 2001:db8:1::2 {N1D} 1 {N1S} 1",
    "myaddr4 add 192.0.2.1/32 0 1", "myaddr6 add 2001:db8:f::1/128 0 1",
    "route4 add 10.9.0.0/16 10 0.0.0.0 1", "route6 add 2001:db8:9::/48 10 :: 1",
]

# word, extra tokens, outer protocol (None: by inner), UDP ports (local, far),
# the tshark stack between the outer IP and the inner IP.
KINDS = [
    ("gre", "", 47, None, "gre"),
    ("ipip", "", None, None, ""),
    # Wireshark learns an L2TPv3 session's payload from its control
    # connection; without one the PPP frame stays data.
    ("l3tp", " 7", 115, None, "l2tp:data"),
    ("tmux", " 3", 18, None, "data"),
    ("l2tp", " 1701 1701 65538", 17, (1701, 1701), "udp:l2tp:ppp"),
    # Wireshark's AMT dissector hands every packet to its IPv4 dissector,
    # which passes version 6 on: IPv6 shows as ip:ipv6.
    ("amt", " 2268 2268", 17, (2268, 2268), "udp:amt"),
    ("gtp", " 2152 2152 5", 17, (2152, 2152), "udp:gtp"),
]

# Bridge tunnels: word, tokens after bridge and MAC (local, far filled in),
# the tshark stack between the outer IP and the inner Ethernet frame.
# Ethernet in UDP has no port of its own; tshark is told that 5555 carries it.
BRIDGE_KINDS = [
    ("bridgevxlan", "{l} {f} 5 100 1 91 4789 4789", "udp:vxlan"),
    ("bridgepckoudp", "{l} {f} 5555 5555 5 1 91", "udp"),
    ("bridgeetherip", "{l} {f} 5 1 91", "etherip"),
    ("bridgeeoip", "{l} {f} 5 4660 1 91", "gre"),
    ("bridgesreth", "{l} {f} 5 1 91", ""),
]
HOST_A, REMOTE = "02:00:00:00:00:0a", "00:00:00:00:00:02"
BRIDGE_BASE = ["portbridge add 0 7", "portbridge add 91 7", f"bridgemac add 7 {HOST_A} 0"]

CAPTURE = []  # (frame bytes, expected frame.protocols, what)


def stack(outer, mid, inner):
    parts = ["eth", "ethertype", "ip" if outer == 4 else "ipv6"]
    if mid:
        parts += mid.split(":")
    if mid.startswith("udp:amt") and inner == 6:
        parts.append("ip")
    if not mid.endswith("data"):
        parts += ["ip" if inner == 4 else "ipv6", "udp", "data"]
    return ":".join(parts)


def packet(inner, dst, ttl):
    ip = IP(src="10.5.0.1", dst=dst, ttl=ttl) if inner == 4 else IPv6(src="2001:db8:5::1", dst=dst, hlim=ttl)
    return ip / UDP(sport=4000, dport=5000) / Raw(b"tunnel-check")


def head(word, fam):
    local, far = FAMILIES[fam]
    return f"{word}{fam} add 10 90 2 {local} {far} {PEER} 1 {OUT}"


def check_outer(c, e, fam, proto, what):
    """The outer header the router wrote; returns its payload layer."""
    local, far = FAMILIES[fam]
    c.fields(e, f"{what} eth", dst=PEER, src=OUT, type=0x0800 if fam == 4 else 0x86DD)
    if fam == 4:
        ip = e[IP]
        c.fields(ip, f"{what} IPv4", version=4, ihl=5, tos=0, id=0, flags=0, frag=0, ttl=255, proto=proto, src=local,
                 dst=far, len=len(bytes(ip)))
        c.eq(f"{what} IPv4 checksum verifies", checksum(bytes(ip)[:20]), 0)
        return ip.payload
    ip = e[IPv6]
    c.fields(ip, f"{what} IPv6", version=6, tc=0, fl=0, hlim=255, nh=proto, src=local, dst=far,
             plen=len(bytes(ip)) - 40)
    return ip.payload


def check_inner(c, got, inner, dst, what):
    want = bytes(packet(inner, dst, 63))
    if inner == 4:
        w = IP(want)
        del w.chksum
        want = bytes(w)
    c.eq(f"{what} inner packet", bytes(got), want)


def send_case(d, c, word, extra, proto, ports, mid, fam, inner):
    what = f"{word}{fam} carrying IPv{inner}"
    d.reset()
    for line in BASE + [head(word, fam) + extra]:
        d.cmd(line)
    dst = "10.9.0.2" if inner == 4 else "2001:db8:9::2"
    frame = Ether(dst=OUR, src=RX) / packet(inner, dst, 64)
    out = c.one(d.inject(0, frame), 2)
    if out is None:
        return
    CAPTURE.append((out, stack(fam, mid, inner), what))
    e = Ether(out)
    outer_proto = proto if proto else (4 if inner == 4 else 41)
    body = check_outer(c, e, fam, outer_proto, what)
    if ports:
        u = body
        c.fields(u, f"{what} UDP", sport=ports[0], dport=ports[1], chksum=0, len=len(bytes(u)))
        body = u.payload
    raw = bytes(body)
    ethertype = 0x0800 if inner == 4 else 0x86DD
    if word == "gre":
        g = GRE(raw)
        c.fields(g, f"{what} GRE", chksum_present=0, routing_present=0, key_present=0, seqnum_present=0,
                 version=0, flags=0, proto=ethertype)
        check_inner(c, g.payload, inner, dst, what)
    elif word == "ipip":
        check_inner(c, raw, inner, dst, what)
    elif word == "l3tp":
        c.eq(f"{what} L3TP session and PPP protocol", raw[:6].hex(),
             "00000007" + ("0021" if inner == 4 else "0057"))
        check_inner(c, raw[6:], inner, dst, what)
    elif word == "tmux":
        n = len(raw)
        p = 4 if inner == 4 else 41
        c.eq(f"{what} TMux header", raw[:4].hex(), bytes([n >> 8, n & 255, p, (n >> 8) ^ (n & 255) ^ p]).hex())
        check_inner(c, raw[4:], inner, dst, what)
    elif word == "l2tp":
        l2 = L2TP(raw)
        c.fields(l2, f"{what} L2TP", hdr="offset", version=2, tunnel_id=1, session_id=2, offset=0)
        c.eq(f"{what} PPP address, control, protocol", raw[8:12].hex(), "ff03" + ("0021" if inner == 4 else "0057"))
        check_inner(c, raw[12:], inner, dst, what)
    elif word == "amt":
        c.eq(f"{what} AMT type", raw[:2].hex(), "0600")
        check_inner(c, raw[2:], inner, dst, what)
    elif word == "gtp":
        g = GTP_U_Header(raw)
        c.fields(g, f"{what} GTP-U", version=1, PT=1, E=0, S=0, PN=0, gtp_type=255, teid=5, length=len(raw) - 8)
        check_inner(c, g.payload, inner, dst, what)


def bridged(src, dst):
    return Ether(dst=dst, src=src) / IP(src="10.7.0.1", dst="10.7.0.2") / UDP(sport=10, dport=20) / Raw(b"bridged")


def bridge_case(d, c, word, tokens, mid, fam):
    what = f"{word}{fam}"
    local, far = FAMILIES[fam]
    d.reset()
    lines = BASE + BRIDGE_BASE + [f"neigh{fam} add 5 {far} {PEER} 1 {OUT} 2",
                                  f"{word}{fam} add 7 {REMOTE} " + tokens.format(l=local, f=far)]
    for line in lines:
        d.cmd(line)
    eth = bytes(bridged(HOST_A, REMOTE))
    out = c.one(d.inject(0, eth), 2)
    if out is None:
        return
    stack_ = ["eth", "ethertype", "ip" if fam == 4 else "ipv6"] + (mid.split(":") if mid else []) + \
        ["eth", "ethertype", "ip", "udp", "data"]
    CAPTURE.append((out, ":".join(stack_), what))
    e = Ether(out)
    proto = {"bridgevxlan": 17, "bridgepckoudp": 17, "bridgeetherip": 97, "bridgeeoip": 47, "bridgesreth": 143}[word]
    body = check_outer(c, e, fam, proto, what)
    if proto == 17:
        port = 4789 if word == "bridgevxlan" else 5555
        c.fields(body, f"{what} UDP", sport=port, dport=port, chksum=0, len=len(bytes(body)))
        body = body.payload
    raw = bytes(body)
    if word == "bridgevxlan":
        v = VXLAN(raw)
        c.fields(v, f"{what} VXLAN", flags=0x08, vni=100)
        raw = bytes(v.payload)
    elif word == "bridgeetherip":
        c.eq(f"{what} EtherIP header", raw[:2].hex(), "3000")
        raw = raw[2:]
    elif word == "bridgeeoip":
        c.eq(f"{what} EoIP header", raw[:8].hex(), "20016400" + len(eth).to_bytes(2, "big").hex() + "3412")
        raw = raw[8:]
    c.eq(f"{what} inner Ethernet frame", raw, eth)
    # The far end answers: a VXLAN packet as a kernel would build it.
    if word == "bridgevxlan":
        ip = IP(src=far, dst=local) if fam == 4 else IPv6(src=far, dst=local)
        back = bridged(REMOTE, HOST_A)
        rx = Ether(dst=OUT, src=PEER) / ip / UDP(sport=4789, dport=4789) / VXLAN(flags=0x08, vni=100) / back
        got = c.one(d.inject(2, rx), 0)
        if got is not None:
            c.eq(f"{what} received frame bridged to host A", got, bytes(back))


def recv_frame(fam, l4):
    local, far = FAMILIES[fam]
    ip = IP(src=far, dst=local) if fam == 4 else IPv6(src=far, dst=local)
    return Ether(dst=OUT, src=PEER) / ip / l4


def recv_case(d, c, word, extra, fam, inner, l4, what):
    d.reset()
    for line in BASE + [head(word, fam) + extra]:
        d.cmd(line)
    out = c.one(d.inject(2, recv_frame(fam, l4)), 1)
    if out is None:
        return
    e = Ether(out)
    c.fields(e, f"{what} eth", dst=N1D, src=N1S, type=0x0800 if inner == 4 else 0x86DD)
    check_inner(c, bytes(e.payload), inner, "10.0.1.2" if inner == 4 else "2001:db8:1::2", what)


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    only = sys.argv[2:]
    failed = ran = 0
    cases = []
    for word, extra, proto, ports, mid in KINDS:
        for fam in (4, 6):
            for inner in (4, 6):
                cases.append((f"send_{word}{fam}_ipv{inner}",
                              lambda d, c, a=(word, extra, proto, ports, mid, fam, inner): send_case(d, c, *a)))

    for word, tokens, mid in BRIDGE_KINDS:
        for fam in (4, 6):
            cases.append((f"bridge_{word}{fam}", lambda d, c, a=(word, tokens, mid, fam): bridge_case(d, c, *a)))

    # Far ends built by scapy.
    def rx(word, extra, l4of):
        for fam in (4, 6):
            for inner in (4, 6):
                dst = "10.0.1.2" if inner == 4 else "2001:db8:1::2"
                name = f"receive_{word}{fam}_ipv{inner}"
                cases.append((name, lambda d, c, a=(word, extra, fam, inner, l4of(packet(inner, dst, 64), inner),
                                                    name): recv_case(d, c, *a)))

    rx("gre", "", lambda p, v: GRE(proto=0x0800 if v == 4 else 0x86DD) / p)
    rx("gre", "", lambda p, v: GRE(key_present=1, key=42, seqnum_present=1, sequence_number=7,
                                   proto=0x0800 if v == 4 else 0x86DD) / p)
    rx("ipip", "", lambda p, v: p)
    rx("l2tp", " 1701 1701 65538",
       lambda p, v: UDP(sport=1701, dport=1701) / L2TP(tunnel_id=1, session_id=2) / HDLC() /
       PPP(proto=0x21 if v == 4 else 0x57) / p)
    rx("gtp", " 2152 2152 5", lambda p, v: UDP(sport=2152, dport=2152) / GTP_U_Header(teid=5) / p)
    rx("gtp", " 2152 2152 5", lambda p, v: UDP(sport=2152, dport=2152) / GTP_U_Header(teid=5, E=1, next_ex=0x85) /
       GTPPDUSessionContainer(type=0, QFI=9) / p)

    for name, fn in cases:
        if only and not any(o in name for o in only):
            continue
        ran += 1
        if report(run_case(sys.argv[1], name, fn)):
            failed += 1

    # tshark: every frame sent is decoded with the expected stack and no flag.
    if CAPTURE:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "tunnels.pcap")
            wrpcap(path, [Ether(f) for f, _, _ in CAPTURE])
            r = subprocess.run(["tshark", "-r", path, "-o", "ip.check_checksum:TRUE",
                                "-o", "udp.ignore_ipv6_zero_checksum:TRUE", "-d", "udp.port==5555,eth",
                                "-T", "fields", "-e", "frame.protocols", "-e", "_ws.malformed",
                                "-e", "_ws.expert.severity"], capture_output=True, text=True)
            lines = r.stdout.splitlines()
            ran += 1
            faults = []
            if len(lines) != len(CAPTURE):
                faults.append(f"tshark read {len(lines)} frames of {len(CAPTURE)}: {r.stderr}")
            for line, (_, want, what) in zip(lines, CAPTURE):
                cols = line.split("\t") + ["", ""]
                if cols[0] != want:
                    faults.append(f"{what}: tshark stack {cols[0]}, want {want}")
                if cols[1]:
                    faults.append(f"{what}: malformed")
                if any(s and int(s) >= 0x800000 for s in cols[2].split(",")):
                    faults.append(f"{what}: expert error {cols[2]}")
            if faults:
                failed += 1
                print("FAIL tshark_decodes_every_tunnel_frame")
                for f in faults:
                    print(f"    {f}")
            else:
                print(f"ok   tshark_decodes_every_tunnel_frame ({len(CAPTURE)} frames)")
    print(f"{ran - failed}/{ran} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
