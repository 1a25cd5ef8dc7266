// Neighbours: the frames each kind puts on the wire, the neighbour commands
// with their host routes, and the controller's packout/neighout frames.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/pipeline.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"
#include "tunnels/neighcmd.h"

namespace {

using zt::Bytes;
using zt::Frame;
using zt::hex;
using zt::unhex;

const char* const kDmac = "02:00:00:00:00:0d";
const char* const kSmac = "02:00:00:00:00:05";
const char* const kOuterDmac = "02:00:00:00:0f:0d";
const char* const kOuterSmac = "02:00:00:00:0f:05";
// The MACs as they came in; a neighbour always replaces them.
const char* const kInDmac = "00:00:00:00:00:01";
const char* const kInSmac = "00:00:00:00:00:02";
const std::string kMacs = "02 00 00 00 00 0d 02 00 00 00 00 05";
const std::string kOuterMacs = "02 00 00 00 0f 0d 02 00 00 00 0f 05";

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes from(const Bytes& b, size_t off) { return Bytes(b.begin() + long(off), b.end()); }

Bytes ipv4Frame() {
    return Frame().eth(kInDmac, kInSmac).ipv4("10.0.0.1", "10.9.0.2", 64).udp(1000, 2000).payload(Bytes(6, 0xab));
}
Bytes ipv6Frame() {
    return Frame().eth(kInDmac, kInSmac).ipv6("2001:db8::1", "2001:db8:9::2", 64).udp(1000, 2000).payload(Bytes(4, 0xcd));
}
// An Ethernet frame carried as the payload of a bridged (0x6558) frame.
Bytes bridgedFrame(Bytes& inner) {
    inner = Frame().eth("02:00:00:00:aa:01", "02:00:00:00:aa:02").ipv4("10.1.0.1", "10.1.0.2").udp(7, 9);
    return cat({unhex("00 00 00 00 00 01 00 00 00 00 00 02 65 58"), inner});
}
Bytes mplsFrame() {
    return Frame().eth(kInDmac, kInSmac).mpls(300, 9).ipv4("10.0.0.1", "10.9.0.2").udp(1, 2);
}

neigh_entry makeNeigh(int id, int cmd, int port) {
    neigh_entry n{};
    n.id = id;
    n.cmd = cmd;
    n.port = port;
    n.aclport = port;
    zt::Bytes d = zt::macBytes(kDmac), s = zt::macBytes(kSmac);
    std::memcpy(n.dmac, d.data(), 6);
    std::memcpy(n.smac, s.data(), 6);
    d = zt::macBytes(kOuterDmac);
    s = zt::macBytes(kOuterSmac);
    std::memcpy(n.outerDmac, d.data(), 6);
    std::memcpy(n.outerSmac, s.data(), 6);
    return n;
}

class Neigh : public zt::Dataplane {
protected:
    neigh_entry* stored(int id) {
        neigh_entry key{};
        key.id = id;
        return zelko::find(neigh_table, key);
    }
    neigh_entry* put(const neigh_entry& n) { return zelko::add(neigh_table, n); }

    // Hands the frame to send2neigh as a forwarding stage would, the frame
    // at offset 512 and its ethertype at ethPos, and returns what left. The
    // rest of the buffer holds a marker so stray bytes show.
    std::vector<zt::Sent> sendVia(int id, const Bytes& frame, int ethPos = 524) {
        std::memset(pkt.bufs[4], 0xa5, ZELKO_BUF_SIZE);
        std::memcpy(pkt.bufs[4] + 512, frame.data(), frame.size());
        zt::host().sent.clear();
        neigh_entry* n = stored(id);
        EXPECT_NE(n, nullptr);
        if (n) send2neigh(&pkt, n, ethPos, int(frame.size()), int(zelko::get16(pkt.bufs[4], ethPos)));
        return zt::host().sent;
    }
};

// ---- the frames of each kind ------------------------------------------------

struct KindCase {
    const char* name;
    neigh_entry (*neigh)();
    Bytes (*frame)();
    Bytes (*expect)(const Bytes& in);
};

neigh_entry plain() { return makeNeigh(7, 1, 2); }
neigh_entry pppoe() {
    neigh_entry n = makeNeigh(7, 2, 2);
    n.session = 0xAB1234;  // only the low 16 bits go on the wire
    return n;
}
neigh_entry pwhe() {
    neigh_entry n = makeNeigh(7, 13, 2);
    n.srcPort = 0x12345;  // transport label
    n.trgPort = 100;      // pseudowire label
    return n;
}
neigh_entry pppwhe() {
    neigh_entry n = pwhe();
    n.cmd = 15;
    n.session = 0x0012;
    return n;
}
neigh_entry labels(uint32_t count) {
    neigh_entry n = makeNeigh(7, 14, 2);
    n.session = count;
    n.trgPort = 0x100064;  // label 1 = 100: bits above 19 are lost
    n.srcPort = 200;
    for (int i = 0; i < 4; i++) n.srcAddr[i] = uint32_t(301 + i);
    for (int i = 0; i < 4; i++) n.trgAddr[i] = uint32_t(401 + i);
    return n;
}

const KindCase kKinds[] = {
    {"plain neighbour rewrites only the MACs", plain, ipv4Frame,
     [](const Bytes& in) { return cat({unhex(kMacs), from(in, 12)}); }},
    {"PPPoE over IPv6: protocol 0x0057, length = IPv6 length + 2", pppoe, ipv6Frame,
     [](const Bytes& in) {
         int len = int(in.size()) - 14 + 2;
         return cat({unhex(kMacs + "88 64 11 00 12 34"), {uint8_t(len >> 8), uint8_t(len)}, unhex("00 57"),
                     from(in, 14)});
     }},
    {"PPPoE over IPv4: protocol 0x0021", pppoe, ipv4Frame,
     [](const Bytes& in) {
         int len = int(in.size()) - 14 + 2;
         return cat({unhex(kMacs + "88 64 11 00 12 34"), {uint8_t(len >> 8), uint8_t(len)}, unhex("00 21"),
                     from(in, 14)});
     }},
    {"PPPoE over MPLS: protocol 0x0281", pppoe, mplsFrame,
     [](const Bytes& in) {
         int len = int(in.size()) - 14 + 2;
         return cat({unhex(kMacs + "88 64 11 00 12 34"), {uint8_t(len >> 8), uint8_t(len)}, unhex("02 81"),
                     from(in, 14)});
     }},
    {"PPPoE of a bridged frame: 0x0031, 0x00 0x01, the inner Ethernet frame", pppoe,
     [] {
         Bytes inner;
         return bridgedFrame(inner);
     },
     [](const Bytes& in) {
         int len = int(in.size()) - 14 + 4;
         return cat({unhex(kMacs + "88 64 11 00 12 34"), {uint8_t(len >> 8), uint8_t(len)}, unhex("00 31 00 01"),
                     from(in, 14)});
     }},
    {"Ethernet pseudowire: outer MACs, transport and pseudowire labels, inner frame", pwhe, ipv4Frame,
     [](const Bytes& in) {
         return cat({unhex(kOuterMacs + "88 47  12 34 50 ff  00 06 41 ff" + kMacs), from(in, 12)});
     }},
    {"PPPoE over a pseudowire: labels, inner MACs, PPPoE session, payload", pppwhe, ipv4Frame,
     [](const Bytes& in) {
         int len = int(in.size()) - 14 + 2;
         return cat({unhex(kOuterMacs + "88 47  12 34 50 ff  00 06 41 ff" + kMacs + "88 64 11 00 00 12"),
                     {uint8_t(len >> 8), uint8_t(len)}, unhex("00 21"), from(in, 14)});
     }},
    {"label stack of 0 labels leaves the frame as it is", [] { return labels(0); }, ipv4Frame,
     [](const Bytes& in) { return cat({unhex(kMacs), from(in, 12)}); }},
    {"label stack of 2 over IPv4: label 2 on top, label 1 bottom of stack", [] { return labels(2); }, ipv4Frame,
     [](const Bytes& in) { return cat({unhex(kMacs + "88 47  00 0c 80 ff  00 06 41 ff"), from(in, 14)}); }},
    {"label stack of 2 over MPLS continues the stack", [] { return labels(2); }, mplsFrame,
     [](const Bytes& in) { return cat({unhex(kMacs + "88 47  00 0c 80 ff  00 06 40 ff"), from(in, 14)}); }},
    {"label stack of 12 pushes 10", [] { return labels(12); }, ipv4Frame,
     [](const Bytes& in) {
         return cat({unhex(kMacs + "88 47"
                                   "00 19 40 ff  00 19 30 ff  00 19 20 ff  00 19 10 ff"    // 404..401
                                   "00 13 00 ff  00 12 f0 ff  00 12 e0 ff  00 12 d0 ff"    // 304..301
                                   "00 0c 80 ff  00 06 41 ff"),                            // 200, 100
                     from(in, 14)});
     }},
};

TEST_F(Neigh, EachKindBuildsItsFrame) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(c.name);
        put(c.neigh());
        Bytes in = c.frame();
        auto sent = sendVia(7, in);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, 2);
        EXPECT_EQ(hex(sent[0].bytes), hex(c.expect(in)));
    }
}

// The neighbour counts what it was handed, before any header is added, and
// the port counts what left.
TEST_F(Neigh, CountsFramesAsHandedIn) {
    put(pppwhe());
    Bytes in = ipv4Frame();
    auto sent = sendVia(7, in);
    sendVia(7, in);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(stored(7)->pack, 2);
    EXPECT_EQ(stored(7)->byte, 2 * int64_t(in.size()));
    EXPECT_EQ(ifaceStat[2]->tx.pack, 2);
    EXPECT_EQ(ifaceStat[2]->tx.byte, 2 * int64_t(sent[0].bytes.size()));
}

// Frames a kind cannot carry, and kinds with no builder, leave nothing and
// are counted only on the neighbour.
TEST_F(Neigh, UnsendableFramesAreDiscardedButCounted) {
    struct Case {
        const char* name;
        int cmd;
        Bytes frame;
    };
    Bytes arp = Frame().eth(kInDmac, kInSmac, 0x0806).payload(Bytes(28, 1));
    Bytes lldp = Frame().eth(kInDmac, kInSmac, 0x88CC).payload(Bytes(20, 2));
    std::vector<Case> cases = {
        {"ARP on a PPPoE neighbour", 2, arp},
        {"LLDP on a PPPoE neighbour", 2, lldp},
        {"ARP on a PPPoE pseudowire", 15, arp},
        {"kind 0", 0, ipv4Frame()},
        {"kind 16", 16, ipv4Frame()},
        {"kind -1", -1, ipv4Frame()},
    };
    // ESP and OpenVPN neighbours that name no cipher have nothing to
    // encrypt with (WireGuard always has its one cipher).
    for (int k = 6; k <= 7; k++) cases.push_back({"encrypted tunnel kind without a cipher", k, ipv4Frame()});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (kind " + std::to_string(c.cmd) + ")");
        neigh_entry n = pppoe();
        n.cmd = c.cmd;
        put(n);
        iface_stat before = *ifaceStat[2];
        EXPECT_TRUE(sendVia(7, c.frame).empty());
        EXPECT_EQ(stored(7)->pack, 1);
        EXPECT_EQ(stored(7)->byte, int64_t(c.frame.size()));
        EXPECT_EQ(ifaceStat[2]->tx.pack, before.tx.pack);
        EXPECT_EQ(ifaceStat[2]->drop.pack, before.drop.pack);
    }
}

// Pushes must stay inside the buffer with room for the MACs; a frame whose
// ethertype is too close to the buffer start, or not inside the frame, is
// discarded rather than written below offset 0 or read beyond its end.
TEST_F(Neigh, PushesStayInsideTheBuffer) {
    struct Case {
        const char* name;
        neigh_entry n;
        int ethPos;
        bool sent;
    };
    const Case cases[] = {
        {"pseudowire with exactly enough headroom", pwhe(), 34, true},
        {"pseudowire one byte short", pwhe(), 33, false},
        {"PPPoE with exactly enough headroom", pppoe(), 20, true},
        {"PPPoE one byte short", pppoe(), 19, false},
        {"two labels with exactly enough headroom", labels(2), 20, true},
        {"two labels one byte short", labels(2), 19, false},
        {"PPPoE pseudowire with exactly enough headroom", pppwhe(), 8 + 34, true},
        {"PPPoE pseudowire one byte short", pppwhe(), 8 + 34 - 1, false},
    };
    // Synthetic frames: headers some stage pushed (zeros) between the
    // ethertype and the frame proper; not for the wire check.
    zt::host().pcapPath.clear();
    Bytes payload = Frame().ipv4("10.0.0.1", "10.0.0.2").udp(1, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.n);
        std::memset(pkt.bufs[4], 0, ZELKO_BUF_SIZE);
        zelko::put16(pkt.bufs[4], c.ethPos, 0x0800);
        std::memcpy(pkt.bufs[4] + 512, payload.data(), payload.size());
        zt::host().sent.clear();
        send2neigh(&pkt, stored(7), c.ethPos, int(payload.size()), 0x0800);
        EXPECT_EQ(zt::host().sent.size(), c.sent ? 1u : 0u);
    }
    // An ethertype that does not lie inside the frame.
    put(plain());
    zt::host().sent.clear();
    send2neigh(&pkt, stored(7), 524, 13, 0x0800);
    send2neigh(&pkt, stored(7), 524, -1, 0x0800);
    send2neigh(&pkt, stored(7), 524, ZELKO_BUF_SIZE, 0x0800);
    EXPECT_TRUE(zt::host().sent.empty());
}

// A PPPoE session length has 16 bits; a frame too long for it cannot be
// described and is not sent with a wrapped length.
TEST_F(Neigh, PppoeFrameTooLongForItsLengthIsDiscarded) {
    zt::host().pcapPath.clear();
    put(pppoe());
    std::memset(pkt.bufs[4], 0, ZELKO_BUF_SIZE);
    zelko::put16(pkt.bufs[4], 524, 0x0800);
    zt::host().sent.clear();
    send2neigh(&pkt, stored(7), 524, 12 + 0xFFFF, 0x0800);  // PPP field + payload = 0xFFFF
    EXPECT_EQ(zt::host().sent.size(), 1u);
    send2neigh(&pkt, stored(7), 524, 12 + 0x10000, 0x0800);
    EXPECT_EQ(zt::host().sent.size(), 1u);
}

}  // namespace

// ---- neighbour commands -------------------------------------------------------

namespace {

route4_entry* lpm4(int vrf, const char* addr) {
    route4_entry key{};
    key.msk = 32;
    Bytes a = zt::ip4Bytes(addr);
    key.addr[0] = uint32_t(a[0]) << 24 | uint32_t(a[1]) << 16 | uint32_t(a[2]) << 8 | a[3];
    return static_cast<route4_entry*>(tree_lpm(&zelko::vrf4(vrf)->routes, &key));
}

route6_entry* lpm6(int vrf, const char* addr) {
    route6_entry key{};
    key.msk = 128;
    Bytes a = zt::ip6Bytes(addr);
    for (int w = 0; w < 4; w++)
        key.addr[w] = uint32_t(a[4 * w]) << 24 | uint32_t(a[4 * w + 1]) << 16 | uint32_t(a[4 * w + 2]) << 8 |
                      a[4 * w + 3];
    return static_cast<route6_entry*>(tree_lpm(&zelko::vrf6(vrf)->routes, &key));
}

std::string macText(const unsigned char* m) {
    char s[128];
    mac2str(m, s);
    return s;
}

}  // namespace

TEST_F(Neigh, PlainAndPseudowireNeighboursInstallHostRoutes) {
    cmds({"neigh4 add 7 10.0.0.2 02:00:00:00:00:0d 3 02:00:00:00:00:05 2",
          "neigh6 add 8 2001:db8::2 02:00:00:00:00:0d 4 02:00:00:00:00:05 1",
          "pwhenei4 add 9 10.0.0.9 02:00:00:00:00:0d 3 02:00:00:00:00:05 2 40 02:00:00:00:0f:0d "
          "02:00:00:00:0f:05 1000 2000",
          "pwhenei6 add 10 2001:db8::9 02:00:00:00:00:0d 4 02:00:00:00:00:05 1 41 02:00:00:00:0f:0d "
          "02:00:00:00:0f:05 1001 2001"});

    struct Want {
        int id, cmd, vrf, port, aclport, srcPort, trgPort;
    };
    for (Want w : {Want{7, 1, 3, 2, 2, 0, 0}, Want{8, 1, 4, 1, 1, 0, 0}, Want{9, 13, 3, 2, 40, 1000, 2000},
                   Want{10, 13, 4, 1, 41, 1001, 2001}}) {
        SCOPED_TRACE(w.id);
        neigh_entry* n = stored(w.id);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->cmd, w.cmd);
        EXPECT_EQ(n->vrf, w.vrf);
        EXPECT_EQ(n->port, w.port);
        EXPECT_EQ(n->aclport, w.aclport);
        EXPECT_EQ(n->srcPort, w.srcPort);
        EXPECT_EQ(n->trgPort, w.trgPort);
        EXPECT_EQ(macText(n->dmac), kDmac);
        EXPECT_EQ(macText(n->smac), kSmac);
        EXPECT_EQ(macText(n->outerDmac), w.cmd == 13 ? kOuterDmac : "00:00:00:00:00:00");
        EXPECT_EQ(macText(n->outerSmac), w.cmd == 13 ? kOuterSmac : "00:00:00:00:00:00");
    }

    route4_entry* r4 = lpm4(3, "10.0.0.2");
    ASSERT_NE(r4, nullptr);
    EXPECT_EQ(r4->msk, 32);
    EXPECT_EQ(r4->cmd, 1);
    EXPECT_EQ(r4->nexthop, 7);
    ASSERT_NE(lpm4(3, "10.0.0.9"), nullptr);
    EXPECT_EQ(lpm4(3, "10.0.0.9")->nexthop, 9);
    EXPECT_EQ(lpm4(3, "10.0.0.3"), nullptr);  // a host route covers its host only
    EXPECT_EQ(lpm4(4, "10.0.0.2"), nullptr);  // and only in its VRF

    route6_entry* r6 = lpm6(4, "2001:db8::2");
    ASSERT_NE(r6, nullptr);
    EXPECT_EQ(r6->msk, 128);
    EXPECT_EQ(r6->cmd, 1);
    EXPECT_EQ(r6->nexthop, 8);
    ASSERT_NE(lpm6(4, "2001:db8::9"), nullptr);
    EXPECT_EQ(lpm6(4, "2001:db8::9")->nexthop, 10);
    EXPECT_EQ(lpm6(3, "2001:db8::2"), nullptr);
}

// A neighbour command stores the whole record again: counters restart.
TEST_F(Neigh, ReAddingANeighbourRestartsItsCounters) {
    cmd("neigh4 add 7 10.0.0.2 02:00:00:00:00:0d 0 02:00:00:00:00:05 2");
    sendVia(7, ipv4Frame());
    ASSERT_EQ(stored(7)->pack, 1);
    cmd("neigh4 mod 7 10.0.0.2 02:00:00:00:00:0e 0 02:00:00:00:00:05 1");
    EXPECT_EQ(stored(7)->pack, 0);
    EXPECT_EQ(stored(7)->byte, 0);
    EXPECT_EQ(stored(7)->port, 1);
    EXPECT_EQ(macText(stored(7)->dmac), "02:00:00:00:00:0e");
}

// Deleting a neighbour removes it and its host route; a shorter route that
// covered the address takes over.
TEST_F(Neigh, DeleteRemovesTheHostRouteOnly) {
    route4_entry cover4{};
    cover4.msk = 8;
    cover4.addr[0] = 10u << 24;
    cover4.cmd = 1;
    cover4.nexthop = 99;
    tree_add(&zelko::vrf4(1)->routes, &cover4);
    route6_entry cover6{};
    cover6.msk = 32;
    cover6.addr[0] = 0x20010db8;
    cover6.cmd = 1;
    cover6.nexthop = 98;
    tree_add(&zelko::vrf6(1)->routes, &cover6);

    cmds({"neigh4 add 7 10.0.0.2 02:00:00:00:00:0d 1 02:00:00:00:00:05 2",
          "neigh6 add 8 2001:db8::2 02:00:00:00:00:0d 1 02:00:00:00:00:05 2",
          "pwhenei4 add 9 10.0.0.9 02:00:00:00:00:0d 1 02:00:00:00:00:05 2 40 02:00:00:00:0f:0d "
          "02:00:00:00:0f:05 1000 2000"});
    ASSERT_EQ(lpm4(1, "10.0.0.2")->nexthop, 7);
    ASSERT_EQ(lpm6(1, "2001:db8::2")->nexthop, 8);

    // A delete reads the id, the address and the VRF; the MACs may be
    // anything.
    cmds({"neigh4 del 7 10.0.0.2 x 1", "neigh6 del 8 2001:db8::2 x 1", "pwhenei4 del 9 10.0.0.9 x 1"});
    EXPECT_EQ(stored(7), nullptr);
    EXPECT_EQ(stored(8), nullptr);
    EXPECT_EQ(stored(9), nullptr);
    ASSERT_NE(lpm4(1, "10.0.0.2"), nullptr);
    EXPECT_EQ(lpm4(1, "10.0.0.2")->msk, 8);
    EXPECT_EQ(lpm4(1, "10.0.0.2")->nexthop, 99);
    EXPECT_EQ(lpm4(1, "10.0.0.9")->nexthop, 99);
    ASSERT_NE(lpm6(1, "2001:db8::2"), nullptr);
    EXPECT_EQ(lpm6(1, "2001:db8::2")->nexthop, 98);

    // Without its VRF token the route delete goes to VRF 0: the neighbour
    // is gone, the host route in VRF 1 stays.
    cmds({"neigh4 add 7 10.0.0.2 02:00:00:00:00:0d 1 02:00:00:00:00:05 2", "neigh4 del 7 10.0.0.2"});
    EXPECT_EQ(stored(7), nullptr);
    EXPECT_EQ(lpm4(1, "10.0.0.2")->nexthop, 7);
}

TEST_F(Neigh, LabelStackNeighbourTakesItsLabelsAndNoRoute) {
    cmd("labsnei add 7 02:00:00:00:00:0d 5 02:00:00:00:00:05 2 30 12 100 200 301 302 303 304 401 402 403 404");
    neigh_entry* n = stored(7);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->cmd, 14);
    EXPECT_EQ(n->vrf, 5);
    EXPECT_EQ(n->port, 2);
    EXPECT_EQ(n->aclport, 30);
    EXPECT_EQ(n->session, 12u);
    EXPECT_EQ(n->trgPort, 100);
    EXPECT_EQ(n->srcPort, 200);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(n->srcAddr[i], uint32_t(301 + i));
        EXPECT_EQ(n->trgAddr[i], uint32_t(401 + i));
    }
    EXPECT_EQ(macText(n->dmac), kDmac);
    EXPECT_EQ(macText(n->smac), kSmac);
    vrf2rib_entry key{};
    key.vrf = 5;
    EXPECT_EQ(hasht_find(&vrf2rib4_table, &key), nullptr);
    EXPECT_EQ(hasht_find(&vrf2rib6_table, &key), nullptr);

    // Sent over IPv4 it pushes ten labels, as the record says.
    Bytes in = ipv4Frame();
    auto sent = sendVia(7, in);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), in.size() + 40);

    cmd("labsnei del 7");
    EXPECT_EQ(stored(7), nullptr);
}

// ---- frames from the controller ----------------------------------------------

namespace {

std::string hexText(const Bytes& b) {
    std::string s = hex(b);
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

}  // namespace

TEST_F(Neigh, PackoutSendsTheFrameCountTimes) {
    Bytes frame = ipv4Frame();
    std::string text = hexText(frame);
    for (int times : {3, 1, 0, -2}) {
        SCOPED_TRACE(times);
        zt::host().sent.clear();
        int64_t txBefore = ifaceStat[2]->tx.pack;
        cmd("packout add " + std::to_string(times) + " " + std::to_string(frame.size()) + " 2 0 -1 77 " + text);
        int want = times > 0 ? times : 0;
        ASSERT_EQ(zt::host().sent.size(), size_t(want));
        for (const zt::Sent& s : zt::host().sent) {
            EXPECT_EQ(s.port, 2);
            EXPECT_EQ(hex(s.bytes), hex(frame));
        }
        EXPECT_EQ(ifaceStat[2]->tx.pack - txBefore, want);
    }
    // The frames go out as the controller's: counted on the CPU port's
    // context, with its tag and flow hash.
    EXPECT_EQ(cmdc.stat, ifaceStat[cpuPort]);
    EXPECT_EQ(cmdc.sgt, -1);
    EXPECT_EQ(cmdc.hash, 77u);
}

// However many copies a line asks for, it sends at most 65,536 and at most
// 64 MiB, so the commands after it run within a fraction of a second.
TEST_F(Neigh, PackoutRepeatsAreBounded) {
    struct Case {
        int64_t asked;
        int len;
        int32_t sent;
    };
    for (Case c : {Case{0, 60, 0}, Case{-1, 60, 0}, Case{1, 60, 1}, Case{65536, 60, 65536},
                   Case{65537, 60, 65536}, Case{INT32_MAX, 60, 65536}, Case{INT32_MAX, 1500, 44739},
                   Case{INT32_MAX, 0x10000, 1024}, Case{100, 0x10000, 100}, Case{1, 0, 1}}) {
        SCOPED_TRACE(std::to_string(c.asked) + " x " + std::to_string(c.len));
        EXPECT_EQ(zelko::packoutRepeats(c.asked, c.len), c.sent);
    }

    zt::host().pcapPath.clear();  // 65,536 copies of one frame prove nothing more on the wire
    Bytes frame = ipv4Frame();
    std::string tail = " " + std::to_string(frame.size()) + " 2 0 0 0 " + hexText(frame);
    cmd("packout add 2147483647" + tail);
    EXPECT_EQ(zt::host().sent.size(), 65536u);
    zt::host().sent.clear();
    put(plain());
    cmd("neighout add 2147483647" + std::string(" ") + std::to_string(frame.size()) + " 7 0 0 0 " + hexText(frame));
    EXPECT_EQ(zt::host().sent.size(), 65536u);
    EXPECT_EQ(stored(7)->pack, 65536);
}

// The length must leave room for the MACs and an ethertype and fit both
// the work area and a frame buffer behind its headroom; text shorter than
// the length is sent with zeros after it.
TEST_F(Neigh, PackoutLengthMustFitTheBuffers) {
    zt::host().pcapPath.clear();  // zero-filled frames, not for the wire check
    const int maxLen = ZELKO_BUF_SIZE - 512 + 12;
    struct Case {
        int len;
        bool sent;
    };
    const std::string text = "0200000000010200000000020800";
    for (Case c : {Case{13, false}, Case{0, false}, Case{-20, false}, Case{14, true}, Case{64, true},
                   Case{maxLen, true}, Case{maxLen + 1, false}, Case{0x11000, false}, Case{0x11001, false}}) {
        SCOPED_TRACE(c.len);
        zt::host().sent.clear();
        cmd("packout add 1 " + std::to_string(c.len) + " 1 0 0 0 " + text);
        ASSERT_EQ(zt::host().sent.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        Bytes want = unhex(text);
        want.resize(size_t(c.len), 0);
        EXPECT_EQ(zt::host().sent[0].bytes.size(), size_t(c.len));
        EXPECT_TRUE(zt::host().sent[0].bytes == want);
    }
    // Text longer than the work area is cut at its end.
    zt::host().sent.clear();
    cmd("packout add 1 20 1 0 0 0 " + std::string(2 * 0x11000 + 64, 'f'));
    ASSERT_EQ(zt::host().sent.size(), 1u);
    EXPECT_EQ(hex(zt::host().sent[0].bytes), hex(Bytes(20, 0xff)));
}

// Each repetition needs a spare buffer; when the host has none the command
// stops early.
TEST_F(Neigh, PackoutStopsWhenBuffersRunOut) {
    Bytes frame = ipv4Frame();
    std::string line = "packout add 3 " + std::to_string(frame.size()) + " 1 0 0 0 " + hexText(frame);

    // The host keeps every frame and has one more buffer to give.
    zt::host().takeBuffers = true;
    zt::host().poolLeft = 1;
    cmd(line);
    EXPECT_EQ(zt::host().sent.size(), 2u);

    // No bufs[2]: no nested level, nothing sent, nothing asked of the host.
    zt::host().sent.clear();
    zt::host().takeBuffers = false;
    zt::host().poolLeft = -1;
    std::free(cmdc.bufHnds[2]);
    cmdc.bufs[2] = nullptr;
    cmdc.bufHnds[2] = nullptr;
    long allocs = zt::host().allocCalls;
    cmd(line);
    EXPECT_TRUE(zt::host().sent.empty());
    EXPECT_EQ(zt::host().allocCalls, allocs);
}

TEST_F(Neigh, NeighoutSendsThroughTheNeighbour) {
    Bytes frame = ipv4Frame();
    std::string tail = " 0 0 5 " + hexText(frame);
    std::string len = std::to_string(frame.size());

    cmd("neighout add 2 " + len + " 7" + tail);
    EXPECT_TRUE(zt::host().sent.empty());  // no such neighbour

    put(plain());
    cmd("neighout add 2 " + len + " 7" + tail);
    ASSERT_EQ(zt::host().sent.size(), 2u);
    for (const zt::Sent& s : zt::host().sent) {
        EXPECT_EQ(s.port, 2);
        EXPECT_EQ(hex(s.bytes), hex(cat({unhex(kMacs), from(frame, 12)})));
    }
    EXPECT_EQ(stored(7)->pack, 2);
    EXPECT_EQ(stored(7)->byte, 2 * int64_t(frame.size() - 12));

    // Each repetition starts again from the controller's frame: the second
    // pseudowire frame is the same as the first.
    zt::host().sent.clear();
    put(pwhe());
    cmd("neighout add 2 " + len + " 7" + tail);
    ASSERT_EQ(zt::host().sent.size(), 2u);
    EXPECT_EQ(hex(zt::host().sent[0].bytes),
              hex(cat({unhex(kOuterMacs + "88 47  12 34 50 ff  00 06 41 ff" + kMacs), from(frame, 12)})));
    EXPECT_EQ(hex(zt::host().sent[1].bytes), hex(zt::host().sent[0].bytes));

    // The length guard holds here too.
    zt::host().sent.clear();
    cmd("neighout add 2 13 7" + tail);
    EXPECT_TRUE(zt::host().sent.empty());
}
