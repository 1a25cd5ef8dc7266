#!/usr/bin/python3
"""Wire formats against scapy.

Every case builds its input frames with scapy, runs them through the library
on the fake host (wire_driver, the program named on the command line) and
decodes what left with scapy again: each header field the router writes is
compared with the value the header's definition gives, checksums are
recomputed by scapy, lengths are measured on the frame that left.

Usage: wire_check.py WIRE_DRIVER [case-name-substring...]
Exits 77 when Debian's python3-scapy is not installed."""

import subprocess
import sys

try:
    from scapy.all import (ARP, IP, UDP, Dot1Q, Ether, IPOption, IPv6, PPP, PPPoE, Packet, Raw,
                           ByteField, XShortField, StrFixedLenField, bind_layers, checksum)
    from scapy.contrib.mpls import MPLS
except ImportError as e:  # the machine cannot run this check
    print(f"scapy missing: {e}")
    sys.exit(77)


class Polka(Packet):
    """The PolKA source-routing header: version, TTL, the ethertype of what
    follows, and the 16-byte route id."""
    name = "PolKA"
    fields_desc = [ByteField("version", 0), ByteField("ttl", 64), XShortField("proto", 0x0800),
                   StrFixedLenField("routeid", b"\0" * 16, 16)]


bind_layers(Ether, Polka, type=0x8842)
bind_layers(Polka, IP, proto=0x0800)
bind_layers(Polka, IPv6, proto=0x86DD)

# The lab: ports 0, 1 and 2 route in VRF 1, port 3 is the CPU port.
OUR, RX = "02:00:00:00:00:01", "02:00:00:00:00:aa"      # router MAC on port 0, the sender
N1D, N1S = "02:00:00:00:01:02", "02:00:00:00:01:01"     # neighbours 100 (IPv4), 101 (IPv6) on port 1
PD, PS = "02:00:00:00:0e:0d", "02:00:00:00:0e:05"       # inner MACs of the encapsulating neighbours
OD, OS = "02:00:00:00:0f:0d", "02:00:00:00:0f:05"       # their outer MACs
CPU = 3
ROUTE_ID = bytes.fromhex("00112233445566778899aabbccddeeff")

BASE = [
    "portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1",
    f"neigh4 add 100 10.0.1.2 {N1D} 1 {N1S} 1",
    f"neigh6 add 101 2001:db8:1::2 {N1D} 1 {N1S} 1",
]


class Driver:
    """The library on the fake host, one line at a time."""

    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def _ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        sent = []
        while True:
            out = self.p.stdout.readline()
            if not out:
                raise RuntimeError(f"wire_driver ended at: {line}")
            out = out.split()
            # The library prints lines of its own (the crypto library's
            # version at start-up) on the same stream.
            if out == ["end"]:
                return sent
            if len(out) < 2 or out[0] != "sent":
                continue
            sent.append((int(out[1]), bytes.fromhex(out[2]) if len(out) > 2 else b""))

    def reset(self):
        self.p.stdin.write("reset\n")

    def cmd(self, line):
        return self._ask("cmd " + line)

    def neigh(self, nid, kind, port, aclport, session, srcport=0, trgport=0):
        return self._ask(f"neigh {nid} {kind} {port} {aclport} {session} {PD} {PS} {OD} {OS} {srcport} {trgport}")

    def inject(self, port, frame):
        return self._ask(f"inject {port} {bytes(frame).hex()}")

    def close(self):
        self.p.stdin.close()
        return self.p.wait()


class Case:
    """Collects the differences of one case."""

    def __init__(self, name):
        self.name = name
        self.faults = []

    def eq(self, what, got, want):
        if got != want:
            g = got.hex() if isinstance(got, bytes) else got
            w = want.hex() if isinstance(want, bytes) else want
            self.faults.append(f"{what}: got {g}, want {w}")
        return got == want

    def fields(self, layer, what, **want):
        for k, v in want.items():
            self.eq(f"{what}.{k}", getattr(layer, k), v)

    def one(self, sent, port):
        """The only frame that left, which must leave on port."""
        if not self.eq("frames sent", len(sent), 1):
            return None
        self.eq("output port", sent[0][0], port)
        return sent[0][1]


CASES = []


def case(fn):
    CASES.append(fn)
    return fn


# ---- helpers over the headers --------------------------------------------------------

def ipv4_in(dst, ttl=64, ident=1, options=None, payload=b"wire-check", pad=True, src="10.0.0.1"):
    ip = IP(src=src, dst=dst, ttl=ttl, id=ident, options=options or [])
    f = Ether(dst=OUR, src=RX) / ip / UDP(sport=1000, dport=2000) / Raw(payload)
    b = bytes(f)
    return b.ljust(60, b"\0") if pad else b


def ipv6_in(dst, hlim=64, payload=b"wire-check", pad=0, src="2001:db8::1"):
    f = Ether(dst=OUR, src=RX) / IPv6(src=src, dst=dst, hlim=hlim, tc=0x28, fl=0x12345) / \
        UDP(sport=1000, dport=2000) / Raw(payload)
    return bytes(f) + b"\0" * pad


def ident_with_checksum(dst, ttl, pick):
    """An IP identification for which the received header checksum satisfies
    pick(checksum), so the incremental update meets its carry and borrow."""
    proto = bytes(IP(src="10.0.0.1", dst=dst, ttl=ttl, id=0) / UDP(sport=1000, dport=2000) / Raw(b"wire-check"))
    head = bytearray(proto[:20])
    head[10:12] = b"\0\0"
    for ident in range(65536):
        head[4:6] = ident.to_bytes(2, "big")
        if pick(checksum(bytes(head))):
            return ident
    raise RuntimeError("no identification fits")


def check_ipv4_after_ttl(c, got, sent_ip, new_ttl, what="IPv4"):
    """The routed header: only the TTL and checksum differ from what was
    sent; the checksum is valid and is the incremental update of the old."""
    raw_in, raw_out = bytes(sent_ip), bytes(got)
    hl = sent_ip.ihl * 4
    c.eq(f"{what} length", len(raw_out), sent_ip.len)
    c.eq(f"{what}.ttl", got.ttl, new_ttl)
    c.eq(f"{what} header checksum verifies", checksum(raw_out[:hl]), 0)
    # The scapy checksum recomputed from scratch; a valid incremental update
    # may write 0xffff where a fresh sum writes 0 (both are zero).
    again = IP(raw_out)
    del again.chksum
    fresh = IP(bytes(again)).chksum
    if got.chksum != fresh and {got.chksum, fresh} != {0, 0xFFFF}:
        c.eq(f"{what}.chksum (fresh)", got.chksum, fresh)
    old = sent_ip.chksum
    inc = old + (sent_ip.ttl - new_ttl) * 256
    inc = ((inc & 0xFFFF) + (inc >> 16)) & 0xFFFF
    c.eq(f"{what}.chksum (incremental)", got.chksum, inc)
    c.eq(f"{what} bytes other than TTL and checksum", raw_out[:8] + raw_out[9:10] + raw_out[12:],
         raw_in[:8] + raw_in[9:10] + raw_in[12:sent_ip.len])


def check_ipv6_after_hlim(c, got, sent_ip, new_hlim, what="IPv6"):
    raw_in, raw_out = bytes(sent_ip), bytes(got)
    c.eq(f"{what} length", len(raw_out), 40 + sent_ip.plen)
    c.eq(f"{what}.hlim", got.hlim, new_hlim)
    c.fields(got, what, version=6, tc=sent_ip.tc, fl=sent_ip.fl, plen=sent_ip.plen, nh=sent_ip.nh,
             src=sent_ip.src, dst=sent_ip.dst)
    c.eq(f"{what} bytes other than the hop limit", raw_out[:7] + raw_out[8:], raw_in[:7] + raw_in[8:40 + sent_ip.plen])
    if UDP in got:
        # The UDP checksum covers the addresses, not the hop limit: it holds.
        again = IPv6(raw_out)
        del again[UDP].chksum
        c.eq(f"{what} UDP checksum", got[UDP].chksum, IPv6(bytes(again))[UDP].chksum)


def mpls_stack(c, pkt, want, what="label"):
    """The label stack entries from the top: (label, tc, s, ttl) each.
    Returns the bytes after the stack."""
    raw = bytes(pkt)
    for i, (label, tc, s, ttl) in enumerate(want):
        if not c.eq(f"{what} {i} present", len(raw) >= 4, True):
            return b""
        m = MPLS(raw[:4])
        c.fields(m, f"{what} {i}", label=label, cos=tc, s=s, ttl=ttl)
        raw = raw[4:]
    return raw


def tag_fields(c, tag, what, vlan, type_):
    c.fields(tag, what, prio=0, id=0, vlan=vlan, type=type_)


# ---- IPv4 and IPv6 routing ---------------------------------------------------------------

@case
def ipv4_ttl_and_checksum(d, c):
    """Routed IPv4: TTL less one (or the port's TTL), incremental checksum,
    Ethernet padding trimmed, the neighbour's MACs."""
    dst = "10.0.1.2"
    rows = [
        # name, ttl in, ttlset4in, ttlset4out, ident, options
        ("ttl 64", 64, 0, 0, 1, None),
        ("ttl 3 leaves with 2", 3, 0, 0, 2, None),
        ("checksum carry (>= 0xff00)", 64, 0, 0, ident_with_checksum(dst, 64, lambda s: s >= 0xFF00), None),
        ("checksum 0xfeff turns to 0xffff", 64, 0, 0, ident_with_checksum(dst, 64, lambda s: s == 0xFEFF), None),
        ("ttlset4in 255 raises the TTL", 64, 255, 0, 3, None),
        ("ttlset4in raises, checksum borrow (< 0x0100)", 64, 255, 0,
         ident_with_checksum(dst, 64, lambda s: s < 0x0100), None),
        ("ttlset4out 200 on the egress port", 64, 0, 200, 4, None),
        ("header with options", 9, 0, 0, 5, [b"\x94\x04\x00\x00"]),
    ]
    for name, ttl, setin, setout, ident, opts in rows:
        d.reset()
        for l in BASE:
            d.cmd(l)
        if setin:
            d.cmd(f"ttlset4in add 0 {setin}")
        if setout:
            d.cmd(f"ttlset4out add 1 {setout}")
        frame = ipv4_in(dst, ttl=ttl, ident=ident, options=[IPOption(o) for o in opts] if opts else None)
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            c.faults.append(f"  (in row: {name})")
            continue
        before = len(c.faults)
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x0800)
        sent_ip = Ether(frame)[IP]
        c.eq("frame length (padding trimmed)", len(out), 14 + sent_ip.len)
        new_ttl = setout or setin or ttl - 1
        check_ipv4_after_ttl(c, e[IP], sent_ip, new_ttl)
        c.eq("UDP checksum", e[UDP].chksum, sent_ip[UDP].chksum)
        for i in range(before, len(c.faults)):
            c.faults[i] = f"{name}: {c.faults[i]}"


@case
def ipv6_hop_limit(d, c):
    """Routed IPv6: hop limit less one (or the port's), every other field as
    received, padding trimmed to the payload length."""
    rows = [  # name, hop limit in, ttlset6in, ttlset6out, padding
        ("hop limit 64", 64, 0, 0, 0), ("hop limit 3 leaves with 2", 3, 0, 0, 0),
        ("ttlset6in 255", 64, 255, 0, 0), ("padded frame trimmed", 64, 0, 0, 6), ("ttlset6out 7", 64, 0, 7, 0)]
    for name, hlim, setin, setout, pad in rows:
        d.reset()
        for l in BASE:
            d.cmd(l)
        if setin:
            d.cmd(f"ttlset6in add 0 {setin}")
        if setout:
            d.cmd(f"ttlset6out add 1 {setout}")
        frame = ipv6_in("2001:db8:1::2", hlim=hlim, pad=pad)
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            continue
        before = len(c.faults)
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x86DD)
        sent_ip = Ether(frame)[IPv6]
        c.eq("frame length", len(out), 14 + 40 + sent_ip.plen)
        check_ipv6_after_hlim(c, e[IPv6], sent_ip, setout or setin or hlim - 1)
        for i in range(before, len(c.faults)):
            c.faults[i] = f"{name}: {c.faults[i]}"


# ---- label, VPN, SRv6 and PolKA pushes -------------------------------------------------

def push_setup(d, extra=()):
    d.reset()
    for l in BASE + list(extra):
        d.cmd(l)


@case
def label_push_one(d, c):
    """labroute: one entry, S=1, TC 0, the packet's new TTL (255 when the
    port hides it), ethertype 0x8847, then the routed IPv4 packet."""
    for hide in (False, True):
        push_setup(d, ["labroute4 add 10.3.0.0/16 100 0 1 5000"] + (["mplsttl4 add 0 0"] if hide else []))
        frame = ipv4_in("10.3.0.9", ttl=20)
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            continue
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x8847)
        rest = mpls_stack(c, e.payload, [(5000, 0, 1, 255 if hide else 19)])
        check_ipv4_after_ttl(c, IP(rest), Ether(frame)[IP], 19)
    push_setup(d, ["labroute6 add 2001:db8:3::/48 101 :: 1 1048575"])
    frame = ipv6_in("2001:db8:3::9", hlim=30)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        e = Ether(out)
        c.eq("eth.type", e.type, 0x8847)
        rest = mpls_stack(c, e.payload, [(1048575, 0, 1, 29)])
        check_ipv6_after_hlim(c, IPv6(rest), Ether(frame)[IPv6], 29)


@case
def vpn_push_two(d, c):
    """vpnroute: label1 on top without the bottom bit, label2 below with it,
    both with the TTL byte of the route."""
    push_setup(d, ["vpnroute4 add 10.4.0.0/16 100 0 1 100 200"])
    frame = ipv4_in("10.4.1.1", ttl=50)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        e = Ether(out)
        c.eq("eth.type", e.type, 0x8847)
        rest = mpls_stack(c, e.payload, [(100, 0, 0, 49), (200, 0, 1, 49)])
        check_ipv4_after_ttl(c, IP(rest), Ether(frame)[IP], 49)
    push_setup(d, ["vpnroute6 add 2001:db8:4::/48 101 :: 1 300 400", "mplsttl6 add 0 0"])
    frame = ipv6_in("2001:db8:4::1", hlim=50)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        rest = mpls_stack(c, Ether(out).payload, [(300, 0, 0, 255), (400, 0, 1, 255)], "IPv6 label")
        check_ipv6_after_hlim(c, IPv6(rest), Ether(frame)[IPv6], 49)


@case
def srv6_push(d, c):
    """srvroute: a plain 40-byte IPv6 header in front (no routing header):
    TC 0, flow 0, payload length = the inner packet, next header 4 or 41,
    hop limit 255, source and destination the route's target."""
    target = "2001:db8:ff::5"
    for v6 in (False, True):
        if v6:
            push_setup(d, [f"srvroute6 add 2001:db8:5::/48 101 :: 1 {target}"])
            frame = ipv6_in("2001:db8:5::1", hlim=40)
        else:
            push_setup(d, [f"srvroute4 add 10.5.0.0/16 100 0 1 {target}"])
            frame = ipv4_in("10.5.0.1", ttl=40)
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            continue
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x86DD)
        outer = e[IPv6]
        inner_len = (40 + Ether(frame)[IPv6].plen) if v6 else Ether(frame)[IP].len
        c.fields(outer, "outer IPv6", version=6, tc=0, fl=0, plen=inner_len, nh=41 if v6 else 4, hlim=255,
                 src=target, dst=target)
        c.eq("frame length", len(out), 14 + 40 + inner_len)
        inner = bytes(outer.payload)
        if v6:
            check_ipv6_after_hlim(c, IPv6(inner), Ether(frame)[IPv6], 39, "inner IPv6")
        else:
            check_ipv4_after_ttl(c, IP(inner), Ether(frame)[IP], 39, "inner IPv4")


@case
def srv6_local_sid(d, c):
    """mysrv4: the inner IPv4 packet of a packet to the SID is routed again
    in the target VRF and leaves as a plain routed IPv4 frame."""
    push_setup(d, ["mysrv4 add 1 2001:db8:ff::9 2", "route4 add 10.9.0.0/16 100 0 2"])
    inner = IP(src="10.0.0.1", dst="10.9.0.1", ttl=30, id=77) / UDP(sport=5, dport=6) / Raw(b"inside")
    frame = Ether(dst=OUR, src=RX) / IPv6(src="2001:db8::1", dst="2001:db8:ff::9", nh=4, hlim=9) / inner
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x0800)
        check_ipv4_after_ttl(c, e[IP], IP(bytes(inner)), 29, "decapsulated IPv4")


@case
def polka_push(d, c):
    """polroute / mpolroute: the 20-byte PolKA header, version 0 or 1, the
    TTL byte, the ethertype of the packet, the 16-byte route id."""
    rows = [("polroute4", False, 0, False), ("mpolroute4 with mplsttl", False, 1, True),
            ("polroute6", True, 0, False), ("mpolroute6", True, 1, False)]
    for name, v6, version, hide in rows:
        word = ("m" if version else "") + "polroute" + ("6" if v6 else "4")
        if v6:
            extra = [f"{word} add 2001:db8:6::/48 101 :: 1 {ROUTE_ID.hex()}"]
            frame = ipv6_in("2001:db8:6::1", hlim=33)
        else:
            extra = [f"{word} add 10.6.0.0/16 100 0 1 {ROUTE_ID.hex()}"]
            frame = ipv4_in("10.6.0.1", ttl=33)
        push_setup(d, extra + (["mplsttl4 add 0 0"] if hide else []))
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            continue
        before = len(c.faults)
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x8842)
        c.fields(e[Polka], "polka", version=version, ttl=255 if hide else 32, proto=0x86DD if v6 else 0x0800,
                 routeid=ROUTE_ID)
        if v6:
            check_ipv6_after_hlim(c, e[IPv6], Ether(frame)[IPv6], 32)
        else:
            check_ipv4_after_ttl(c, e[IP], Ether(frame)[IP], 32)
        for i in range(before, len(c.faults)):
            c.faults[i] = f"{name}: {c.faults[i]}"


@case
def label_stack_neighbour(d, c):
    """labsnei: label 1 next to the payload, the last one on top, S only on
    label 1 and only when the frame was not MPLS already, TC 0, TTL 255,
    label bits above 19 lost, at most 10 labels."""
    labels = [0x100064, 102, 103, 104, 105, 106, 107, 108, 109, 110]  # label 1 .. 10
    wire = [l & 0xFFFFF for l in labels]
    for count in (0, 1, 2, 3, 10, 12):
        push_setup(d, ["labsnei add 300 " + f"{N1D} 1 {N1S} 1 1 {count} " + " ".join(map(str, labels)),
                       "route4 add 10.7.0.0/16 300 0 1"])
        frame = ipv4_in("10.7.0.1", ttl=9)
        out = c.one(d.inject(0, frame), 1)
        if out is None:
            continue
        e = Ether(out)
        n = min(count, 10)
        c.eq(f"{count} labels: eth.type", e.type, 0x8847 if n else 0x0800)
        want = [(wire[i], 0, 1 if i == 0 else 0, 255) for i in reversed(range(n))]
        rest = mpls_stack(c, e.payload, want, f"{count} labels: label")
        check_ipv4_after_ttl(c, IP(rest), Ether(frame)[IP], 8, f"{count} labels: IPv4")
    # Over a frame that is MPLS already the stack goes on: no new bottom.
    push_setup(d, [f"labsnei add 300 {N1D} 1 {N1S} 1 1 2 11 12",
                   "labroute4 add 10.7.0.0/16 300 0 1 77"])
    frame = ipv4_in("10.7.0.1", ttl=9)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        rest = mpls_stack(c, Ether(out).payload, [(12, 0, 0, 255), (11, 0, 0, 255), (77, 0, 1, 8)],
                          "over MPLS: label")
        check_ipv4_after_ttl(c, IP(rest), Ether(frame)[IP], 8, "over MPLS: IPv4")


# ---- VLAN and QinQ ---------------------------------------------------------------

@case
def vlan_and_qinq_out(d, c):
    """Subinterfaces: one 802.1Q tag (TPID 0x8100, priority and DEI 0), or
    the outer tag first then the inner one, both 0x8100."""
    push_setup(d, ["portvlan add 200 1 100", "portvlan add 210 1 10", "portqinq add 300 1 210 10 20",
                   "portvrf add 200 1", "portvrf add 300 1",
                   f"neigh4 add 110 10.0.10.2 {N1D} 1 {N1S} 200", f"neigh4 add 120 10.0.20.2 {N1D} 1 {N1S} 300"])
    frame = ipv4_in("10.0.10.2", ttl=12)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x8100)
        tag_fields(c, e[Dot1Q], "tag", 100, 0x0800)
        c.eq("frame length", len(out), 18 + Ether(frame)[IP].len)
        check_ipv4_after_ttl(c, e[IP], Ether(frame)[IP], 11)
    frame = ipv4_in("10.0.20.2", ttl=12)
    out = c.one(d.inject(0, frame), 1)
    if out is not None:
        e = Ether(out)
        c.eq("qinq eth.type", e.type, 0x8100)
        outer = e[Dot1Q]
        tag_fields(c, outer, "outer tag", 10, 0x8100)
        tag_fields(c, outer.payload, "inner tag", 20, 0x0800)
        c.eq("qinq frame length", len(out), 22 + Ether(frame)[IP].len)
        check_ipv4_after_ttl(c, e[IP], Ether(frame)[IP], 11)


@case
def vlan_and_qinq_in(d, c):
    """Tagged frames are routed in their subinterface's VRF whatever the
    priority bits; the tags do not leave with them."""
    push_setup(d, ["portvlan add 200 1 100", "portvrf add 200 1", "portvlan add 210 1 10",
                   "portqinq add 300 1 210 10 20", "portvrf add 300 1"])
    inner = IP(src="10.0.0.1", dst="10.0.1.2", ttl=7) / UDP(sport=1, dport=2) / Raw(b"tagged")
    for name, tags in (("single", Dot1Q(prio=5, id=1, vlan=100)), ("qinq", Dot1Q(vlan=10) / Dot1Q(prio=3, vlan=20))):
        frame = Ether(dst=OUR, src=RX) / tags / inner
        out = c.one(d.inject(1, frame), 1)
        if out is not None:
            e = Ether(out)
            c.fields(e, f"{name} eth", dst=N1D, src=N1S, type=0x0800)
            check_ipv4_after_ttl(c, e[IP], IP(bytes(inner)), 6, f"{name} IPv4")


# ---- neighbours ------------------------------------------------------------------

def pppoe_fields(c, e, what, session, proto, inner_len):
    c.eq(f"{what} eth.type", e.type, 0x8864)
    s = e[PPPoE]
    c.fields(s, what, version=1, type=1, code=0, sessionid=session, len=inner_len + 2)
    c.eq(f"{what} PPP protocol", s[PPP].proto, proto)
    return bytes(s[PPP].payload)


@case
def pppoe_neighbour(d, c):
    """Kind 2: ethertype 0x8864, version 1 type 1 code 0, the low 16 bits of
    the session, length = PPP protocol field and payload, the PPP protocol
    of the ethertype; bridged frames carry 0x00 0x01 before the inner frame;
    an ethertype without a PPP protocol leaves nothing."""
    push_setup(d, ["route4 add 10.8.0.0/16 7 0 1", "route6 add 2001:db8:8::/48 7 :: 1"])
    d.neigh(7, 2, 2, 2, 0xAB1234)
    frame = ipv4_in("10.8.0.1", ttl=22)
    out = c.one(d.inject(0, frame), 2)
    if out is not None:
        e = Ether(out)
        c.fields(e, "eth", dst=PD, src=PS)
        ip = Ether(frame)[IP]
        rest = pppoe_fields(c, e, "IPv4 PPPoE", 0x1234, 0x0021, ip.len)
        c.eq("IPv4 frame length", len(out), 14 + 6 + 2 + ip.len)
        check_ipv4_after_ttl(c, IP(rest), ip, 21)
    frame = ipv6_in("2001:db8:8::1", hlim=22)
    out = c.one(d.inject(0, frame), 2)
    if out is not None:
        ip = Ether(frame)[IPv6]
        rest = pppoe_fields(c, Ether(out), "IPv6 PPPoE", 0x1234, 0x0057, 40 + ip.plen)
        check_ipv6_after_hlim(c, IPv6(rest), ip, 21)
    # Frames of other ethertypes, written by the controller.
    inner = Ether(dst="02:00:00:00:aa:01", src="02:00:00:00:aa:02") / IP(src="10.1.0.1", dst="10.1.0.2") / \
        UDP(sport=7, dport=9)
    rows = [
        ("MPLS", Ether(dst=OUR, src=RX) / MPLS(label=300, s=1, ttl=9) / IP(dst="10.9.0.2") / UDP(), 0x0281, b""),
        ("bridged", Ether(dst=OUR, src=RX, type=0x6558) / inner, 0x0031, b"\x00\x01"),
        ("PolKA", Ether(dst=OUR, src=RX) / Polka(ttl=3, routeid=ROUTE_ID) / IP(dst="10.9.0.2"), 0x004D, b""),
        ("NSH", Ether(dst=OUR, src=RX, type=0x894F) / Raw(bytes.fromhex("0fc60103000064ff") + b"\0" * 20), 0x004B, b""),
        ("MACsec", Ether(dst=OUR, src=RX, type=0x88E5) / Raw(bytes(range(40))), 0x0053, b""),
        ("SGT", Ether(dst=OUR, src=RX, type=0x8909) / Raw(bytes.fromhex("0101 0001 0064 0800") + b"\5" * 30), 0x004A,
         b""),
    ]
    for name, f, proto, lead in rows:
        raw = bytes(f)
        out = c.one(d.cmd(f"neighout add 1 {len(raw)} 7 0 0 0 {raw.hex()}"), 2)
        if out is None:
            continue
        rest = pppoe_fields(c, Ether(out), f"{name} PPPoE", 0x1234, proto, len(raw) - 14 + len(lead))
        c.eq(f"{name} PPP payload", rest, lead + raw[14:])
    arp = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=RX) / ARP(psrc="10.0.0.1", pdst="10.0.0.2"))
    c.eq("ARP to a PPPoE neighbour: frames sent", len(d.cmd(f"neighout add 1 {len(arp)} 7 0 0 0 {arp.hex()}")), 0)


def pseudowire(c, out, what, outer_label, inner_label):
    """Outer MACs, 0x8847, the transport and the pseudowire label (TTL 255),
    then the inner Ethernet frame, which is returned."""
    e = Ether(out)
    c.fields(e, f"{what} outer eth", dst=OD, src=OS, type=0x8847)
    rest = mpls_stack(c, e.payload, [(outer_label, 0, 0, 255), (inner_label, 0, 1, 255)], f"{what} label")
    inner = Ether(rest)
    c.fields(inner, f"{what} inner eth", dst=PD, src=PS)
    return inner


@case
def pseudowire_neighbours(d, c):
    """Kind 13 (pwhenei4/6): the routed packet in an inner Ethernet frame
    under two labels. Kind 15: the same over a PPPoE session frame."""
    push_setup(d, ["portvrf add 50 1",
                   f"pwhenei4 add 130 10.0.13.2 {PD} 1 {PS} 2 50 {OD} {OS} 1000 2000",
                   f"pwhenei6 add 131 2001:db8:13::2 {PD} 1 {PS} 2 50 {OD} {OS} 1001 2001"])
    frame = ipv4_in("10.0.13.2", ttl=15)
    out = c.one(d.inject(0, frame), 2)
    if out is not None:
        ip = Ether(frame)[IP]
        inner = pseudowire(c, out, "pwhenei4", 1000, 2000)
        c.eq("pwhenei4 inner eth.type", inner.type, 0x0800)
        c.eq("pwhenei4 frame length", len(out), 14 + 8 + 14 + ip.len)
        check_ipv4_after_ttl(c, inner[IP], ip, 14, "pwhenei4 IPv4")
    frame = ipv6_in("2001:db8:13::2", hlim=15)
    out = c.one(d.inject(0, frame), 2)
    if out is not None:
        inner = pseudowire(c, out, "pwhenei6", 1001, 2001)
        c.eq("pwhenei6 inner eth.type", inner.type, 0x86DD)
        check_ipv6_after_hlim(c, inner[IPv6], Ether(frame)[IPv6], 14, "pwhenei6 IPv6")

    d.cmd("route4 add 10.15.0.0/16 8 0 1")
    d.neigh(8, 15, 2, 2, 0x0042, 0x12345, 100)
    frame = ipv4_in("10.15.0.1", ttl=15)
    out = c.one(d.inject(0, frame), 2)
    if out is not None:
        ip = Ether(frame)[IP]
        inner = pseudowire(c, out, "pppoe pseudowire", 0x12345, 100)
        rest = pppoe_fields(c, inner, "pppoe pseudowire", 0x0042, 0x0021, ip.len)
        check_ipv4_after_ttl(c, IP(rest), ip, 14, "pppoe pseudowire IPv4")


# ---- controller frames -------------------------------------------------------------

def punt_header(c, out, what, port):
    c.eq(f"{what} punt port", int.from_bytes(out[:4], "big"), port)
    return out[4:]


@case
def punts(d, c):
    """Punt header: the port the frame was processed as, the MACs as
    received, the frame from the ethertype it showed on that port."""
    push_setup(d, ["portvlan add 200 1 100", "portvrf add 200 1"])
    arp = Ether(dst="ff:ff:ff:ff:ff:ff", src=RX) / ARP(hwsrc=RX, psrc="10.0.0.1", pdst="10.0.0.2")
    raw = bytes(arp).ljust(60, b"\0")
    out = c.one(d.inject(0, raw), CPU)
    if out is not None:
        c.eq("ARP punt", punt_header(c, out, "ARP", 0), raw)
    tagged = bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=RX) / Dot1Q(vlan=100) / ARP(hwsrc=RX, pdst="10.0.0.2"))
    out = c.one(d.inject(1, tagged), CPU)
    if out is not None:
        rest = punt_header(c, out, "tagged ARP", 200)
        e = Ether(rest)
        c.fields(e, "tagged ARP punt eth", dst="ff:ff:ff:ff:ff:ff", src=RX, type=0x0806)
        c.eq("tagged ARP punt body", rest[12:], tagged[16:])
    # An 802.3 frame (length field below 0x05DC) goes up as it came.
    llc = bytes(Ether(dst="01:80:c2:00:00:00", src=RX, type=0x0026) / Raw(b"\x42\x42\x03" + b"\0" * 35))
    out = c.one(d.inject(0, llc), CPU)
    if out is not None:
        c.eq("802.3 punt", punt_header(c, out, "802.3", 0), llc)
    # TTL 2: punted before any rewrite, the padding already cut off.
    frame = ipv4_in("10.0.1.2", ttl=2)
    out = c.one(d.inject(0, frame), CPU)
    if out is not None:
        rest = punt_header(c, out, "TTL 2", 0)
        ip = Ether(frame)[IP]
        c.eq("TTL 2 punt", rest, frame[:14 + ip.len])
        c.eq("TTL 2 punt checksum verifies", checksum(rest[14:14 + ip.ihl * 4]), 0)


@case
def sampled_copy(d, c):
    """Sampler: port with bit 31 set, the received MACs, the ethertype, the
    IP packet after its TTL step; the packet itself goes on."""
    push_setup(d, ["portvlan add 200 1 100", "portvrf add 200 1", "sampler4 add 1 1", "sampler6 add 1 1"])
    rows = [
        ("IPv4", IP(src="10.0.0.1", dst="10.0.1.2", ttl=7, id=9) / UDP(sport=1, dport=2) / Raw(b"sampled"), 0x0800),
        ("IPv6", IPv6(src="2001:db8::1", dst="2001:db8:1::2", hlim=7) / UDP(sport=1, dport=2) / Raw(b"sampled"),
         0x86DD),
    ]
    for name, inner, ethertype in rows:
        frame = Ether(dst=OUR, src=RX) / Dot1Q(vlan=100) / inner
        sent = d.inject(1, frame)
        c.eq(f"{name} frames sent", [p for p, _ in sent], [CPU, 1])
        if len(sent) != 2:
            continue
        copy = sent[0][1]
        c.eq(f"{name} copy port word", int.from_bytes(copy[:4], "big"), 200 | 0x80000000)
        e = Ether(copy[4:])
        c.fields(e, f"{name} copy eth", dst=OUR, src=RX, type=ethertype)
        if ethertype == 0x0800:
            check_ipv4_after_ttl(c, e[IP], IP(bytes(inner)), 6, "copy IPv4")
        else:
            check_ipv6_after_hlim(c, e[IPv6], IPv6(bytes(inner)), 6, "copy IPv6")
        c.eq(f"{name} copy equals the routed packet", copy[18:], sent[1][1][14:])


@case
def packet_out(d, c):
    """Packet-out on the CPU port leaves without its 4 bytes, tagged when
    its port is a subinterface; packout repeats it; neighout takes the
    neighbour's MACs."""
    push_setup(d, ["portvlan add 200 1 100"])
    frame = bytes(Ether(dst="02:00:00:00:00:77", src="02:00:00:00:00:66") / IP(src="10.0.0.1", dst="10.0.0.2") /
                  UDP(sport=3, dport=4) / Raw(b"from the controller"))
    out = c.one(d.inject(CPU, (1).to_bytes(4, "big") + frame), 1)
    if out is not None:
        c.eq("packet-out frame", out, frame)
    out = c.one(d.inject(CPU, (200).to_bytes(4, "big") + frame), 1)
    if out is not None:
        e = Ether(out)
        c.eq("packet-out eth.type", e.type, 0x8100)
        tag_fields(c, e[Dot1Q], "packet-out tag", 100, 0x0800)
        c.eq("packet-out tagged", out[:12] + out[16:], frame)
    sent = d.cmd(f"packout add 3 {len(frame)} 2 0 -1 0 {frame.hex()}")
    c.eq("packout frames", [(p, f) for p, f in sent], [(2, frame)] * 3)
    sent = d.cmd(f"neighout add 2 {len(frame)} 100 0 0 0 {frame.hex()}")
    want = bytes(Ether(dst=N1D, src=N1S))[:12] + frame[12:]
    c.eq("neighout frames", [(p, f) for p, f in sent], [(1, want)] * 2)


# ---- label switching and layer-2 services ---------------------------------------------

@case
def label_actions(d, c):
    """Swap keeps traffic class and S with the TTL one less; a VPN label
    becomes transport (S clear) over VPN label; a pop onto the next label
    copies the TTL; the bottom pop to a neighbour sends the IP packet as it
    came."""
    push_setup(d, ["mplspack add 0 1", "label4 add 100 100 0 200", "vpnlabel4 add 101 100 0 300 400",
                   "mylabel4 add 16 1", "unlabel4 add 102 100"])
    body = IP(src="10.0.0.1", dst="10.9.0.1", ttl=33) / UDP(sport=1, dport=2) / Raw(b"labels")
    rows = [
        ("swap", [MPLS(label=100, cos=5, s=1, ttl=64)], [(200, 5, 1, 63)]),
        ("vpn", [MPLS(label=101, cos=2, s=1, ttl=9)], [(300, 2, 0, 8), (400, 2, 1, 8)]),
        ("pop onto a swap", [MPLS(label=16, s=0, ttl=40), MPLS(label=100, cos=1, s=1, ttl=3)], [(200, 1, 1, 39)]),
        ("pop to the neighbour", [MPLS(label=102, s=1, ttl=40)], []),
    ]
    for name, stack, want in rows:
        f = Ether(dst=OUR, src=RX)
        for m in stack:
            f = f / m
        f = f / body
        out = c.one(d.inject(0, bytes(f)), 1)
        if out is None:
            continue
        e = Ether(out)
        c.fields(e, f"{name} eth", dst=N1D, src=N1S, type=0x8847 if want else 0x0800)
        rest = mpls_stack(c, e.payload, want, name) if want else bytes(e.payload)
        c.eq(f"{name} payload", rest, bytes(body))


@case
def pppoe_session_in(d, c):
    """A session frame on its port is routed as the session interface: the
    PPPoE and PPP headers go, the IP packet is routed on."""
    push_setup(d, [f"pppoe add 60 0 7 1 18 {RX} {OUR}", "portvrf add 60 1", "route4 add 10.8.0.0/16 100 0 1"])
    ip = IP(src="10.0.0.1", dst="10.8.0.1", ttl=30) / UDP(sport=5, dport=6) / Raw(b"session")
    # The PPP protocol in full 16 bits (scapy's PPP layer would compress it).
    f = Ether(dst=OUR, src=RX) / PPPoE(sessionid=18) / Raw(b"\x00\x21") / ip
    out = c.one(d.inject(0, bytes(f)), 1)
    if out is not None:
        e = Ether(out)
        c.fields(e, "eth", dst=N1D, src=N1S, type=0x0800)
        check_ipv4_after_ttl(c, e[IP], IP(bytes(ip)), 29)


@case
def pseudowires_of_bridges_and_cross_connects(d, c):
    """A VPLS destination and a cross-connected port: 0x8847, the outer
    label (S 0, TTL 255), the inner label (S 1, TTL 255), the Ethernet frame
    as received; the cross-connect's return label sends the inner frame out
    of its port."""
    push_setup(d, [f"neigh4 add 9 10.0.9.2 {OD} 1 {OS} 1", "portbridge add 2 5", f"bridgemac add 5 {RX} 2",
                   f"bridgevpls add 5 {PD} 0 9 700 701", "xconnect add 0 0 9 800 802 801", "mplspack add 1 1"])
    inner = Ether(dst=PD, src=RX) / IP(src="10.5.0.1", dst="10.5.0.2") / UDP(sport=1, dport=2) / Raw(b"pw")
    for name, port, labels in (("VPLS", 2, (700, 701)), ("cross-connect", 0, (800, 801))):
        out = c.one(d.inject(port, bytes(inner)), 1)
        if out is None:
            continue
        e = Ether(out)
        c.fields(e, f"{name} eth", dst=OD, src=OS, type=0x8847)
        rest = mpls_stack(c, e.payload, [(labels[0], 0, 0, 255), (labels[1], 0, 1, 255)], name)
        c.eq(f"{name} inner frame", rest, bytes(inner))
    back = Ether(dst=OUR, src=OD) / MPLS(label=802, s=1, ttl=60) / inner
    out = c.one(d.inject(1, bytes(back)), 0)
    if out is not None:
        c.eq("cross-connect return", out, bytes(inner))


@case
def sgt_metadata(d, c):
    """sgtset on the way in, sgttag on the way out: 0x8909, version 1,
    length 1, option type 1, the tag, then the frame's own ethertype."""
    push_setup(d, ["sgtset add 0 300", "sgttag add 1", "route4 add 10.8.0.0/16 100 0 1"])
    ip = IP(src="10.0.0.1", dst="10.8.0.1", ttl=30) / UDP(sport=5, dport=6) / Raw(b"tagged")
    out = c.one(d.inject(0, bytes(Ether(dst=OUR, src=RX) / ip)), 1)
    if out is not None:
        c.eq("metadata header", out[12:22], bytes.fromhex("8909 01 01 0001 012c 0800"))
        check_ipv4_after_ttl(c, IP(out[22:]), IP(bytes(ip)), 29)


def tshark_clean(c, frames, what, fields=()):
    """Wireshark reads the frames without a malformed or error flag; with
    fields, returns their values per frame (tab-separated rows)."""
    import os
    import shutil
    import tempfile
    if not shutil.which("tshark"):
        return None
    from scapy.all import wrpcap
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "out.pcap")
        wrpcap(path, [Ether(f) for f in frames])
        bad = subprocess.run(["tshark", "-r", path, "-o", "ip.check_checksum:TRUE", "-Y",
                              '_ws.malformed || _ws.expert.severity >= "Error"'],
                             capture_output=True, text=True, timeout=60).stdout.strip()
        c.eq(f"{what}: Wireshark flags", bad, "")
        if not fields:
            return None
        args = ["tshark", "-r", path, "-T", "fields"]
        for f in fields:
            args += ["-e", f]
        out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
        return [tuple(l.split("\t")) for l in out.splitlines()]


def nsh_fields(b):
    """The base and service path header at b (scapy 2.5 cannot decode MD
    type 2): version, O bit, TTL, length, MD type, next protocol, SPI, SI."""
    w = int.from_bytes(b[0:2], "big")
    return dict(ver=w >> 14, oam=(w >> 13) & 1, ttl=(w >> 6) & 0x3F, length=w & 0x3F, mdtype=b[2] & 0x0F,
                nextproto=b[3], spi=int.from_bytes(b[4:7], "big"), si=b[7])


@case
def nsh_chain(d, c):
    """NSH: the path rewritten towards a port and towards a neighbour with
    the TTL one less, and the header an nshconn port pushes; the header as
    defined, and Wireshark decodes all three."""
    from scapy.contrib.nsh import NSH
    push_setup(d, ["nshpack add 0 1", f"nshifc add 10 255 2 {OS} {OD} 100 254", "nshnei add 11 200 100 12 199",
                   "nshconn add 2 11 200"])
    inner = IP(src="10.0.0.1", dst="10.9.0.1", ttl=33) / UDP(sport=1, dport=2) / Raw(b"service chain")
    frames = []
    for name, spi, si, port, mac, want in (("nshifc", 10, 255, 2, (OD, OS), (100, 254)),
                                           ("nshnei", 11, 200, 1, (N1D, N1S), (12, 199))):
        f = Ether(dst=OUR, src=RX, type=0x894F) / NSH(ttl=40, length=2, mdtype=2, nextproto=1, spi=spi, si=si) / inner
        out = c.one(d.inject(0, bytes(f)), port)
        if out is None:
            continue
        frames.append(out)
        e = Ether(out)
        c.fields(e, f"{name} eth", dst=mac[0], src=mac[1], type=0x894F)
        c.eq(f"{name} nsh", nsh_fields(out[14:22]), dict(ver=0, oam=0, ttl=39, length=2, mdtype=2, nextproto=1,
                                                          spi=want[0], si=want[1]))
        c.eq(f"{name} inner", out[22:], bytes(inner))
    # A frame into an nshconn port: the whole Ethernet frame under a new
    # header (TTL 63 pushed, 62 after the path entry), next protocol 3.
    plain = bytes(Ether(dst=OUR, src=RX) / inner)
    out = c.one(d.inject(2, plain), 1)
    if out is not None:
        frames.append(out)
        c.eq("nshconn nsh", nsh_fields(out[14:22]), dict(ver=0, oam=0, ttl=62, length=2, mdtype=2, nextproto=3,
                                                          spi=12, si=199))
        c.eq("nshconn inner", out[22:], plain)
    rows = tshark_clean(c, frames, "nsh", ("nsh.spi", "nsh.si", "nsh.ttl"))
    if rows is not None:
        got = [tuple(int(v, 0) for v in r) for r in rows]
        c.eq("tshark nsh spi, si, ttl", got, [(100, 254, 39), (12, 199, 39), (12, 199, 62)])


@case
def multicast_copies(d, c):
    """A multicast route's copies: out of a port with the route's MACs, under
    a label, and inside a BIER header (no dissector anywhere: its bytes are
    checked here one by one); Wireshark reads them cleanly."""
    route = "1 0 232.1.1.1 10.0.0.1 0 0"
    mask = " ".join(["0"] * 7 + ["5"])
    push_setup(d, ["myaddr4 add 232.0.0.0/8 0 1", f"mroute4 add {route} 2 {OS} 01:00:5e:01:01:01",
                   f"mlabroute4 add {route} 100 500", f"mbierroute4 add {route} 100 600 0 4660 0 {mask}"])
    frame = ipv4_in("232.1.1.1", ttl=33)
    sent = d.inject(0, frame)
    if not c.eq("copies", [p for p, _ in sent], [2, 1, 1]):
        return
    sent_ip = Ether(frame)[IP]
    port_copy, label_copy, bier_copy = (Ether(b) for _, b in sent)
    c.fields(port_copy, "port copy eth", dst="01:00:5e:01:01:01", src=OS, type=0x0800)
    check_ipv4_after_ttl(c, port_copy[IP], sent_ip, 32, "port copy")
    c.fields(label_copy, "label copy eth", dst=N1D, src=N1S, type=0x8847)
    c.fields(label_copy[MPLS], "label copy mpls", label=500, cos=0, s=1, ttl=32)
    check_ipv4_after_ttl(c, label_copy[IP], sent_ip, 32, "label copy")
    c.fields(bier_copy[MPLS], "bier copy mpls", label=600, cos=0, s=1, ttl=32)
    b = bytes(bier_copy[MPLS].payload)
    c.eq("BIER nibble and version", b[0], 0x50)
    c.eq("BIER BSL code 3, entropy 0", b[1:4], bytes.fromhex("300000"))
    c.eq("BIER OAM, reserved, DSCP", b[4], 0)
    c.eq("BIER protocol IPv4", b[5] & 0x3F, 4)
    c.eq("BIER BFIR id", int.from_bytes(b[6:8], "big"), 4660)
    c.eq("BIER bit string", b[8:40], bytes(31) + b"\x05")
    check_ipv4_after_ttl(c, IP(b[40:]), sent_ip, 32, "bier copy")
    tshark_clean(c, [b for _, b in sent], "multicast copies")


def run_case(driver, name, fn):
    """Runs fn(driver, case) against a wire driver of its own; an exception
    (a decode that went wrong) or a driver that exits badly is a fault too."""
    c = Case(name)
    d = Driver(driver)
    try:
        fn(d, c)
    except Exception as e:
        c.faults.append(f"exception: {e!r}")
    finally:
        rc = d.close()
        if rc:
            c.faults.append(f"wire_driver exit status {rc}")
    return c


def report(c):
    """Prints the case's verdict line and its faults; True when it failed."""
    if c.faults:
        print(f"FAIL {c.name}")
        for f in c.faults:
            print(f"    {f}")
        return True
    print(f"ok   {c.name}")
    return False


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    only = sys.argv[2:]
    failed = 0
    ran = 0
    for fn in CASES:
        if only and not any(o in fn.__name__ for o in only):
            continue
        ran += 1
        if report(run_case(sys.argv[1], fn.__name__, fn)):
            failed += 1
    print(f"{ran - failed}/{ran} cases passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
