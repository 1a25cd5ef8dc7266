// Multicast routes, flooding and BIER: the copies of every member kind byte
// for byte, the ingress check and local punt, the commands' find-or-create
// rules, spare-buffer exhaustion, and the replication labels (actions 7 and
// 8) with BIER transit and egress.
#include "labels/mcast.h"

#include "core/drops.h"
#include "core/flood.h"
#include "ip/route.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kN7d = "02:00:00:00:07:02", kN7s = "02:00:00:00:07:01";  // neighbour 7, port 2
const std::string kN8d = "02:00:00:00:08:02", kN8s = "02:00:00:00:08:01";  // neighbour 8, port 0
const std::string kGroupMac = "01:00:5e:01:01:01", kOurMac = "02:00:00:00:0a:01";
const std::string kRoute = "1 0 232.1.1.1 10.0.0.1 1 0";  // VRF 1, group, source, ingress port 1
const std::string kMaskA = "0 0 0 0 0 0 0 1";             // BIER bit 1
const std::string kMaskB = "0 0 0 0 0 0 0 2";             // bit 2
const std::string kMaskTop = "4294967295 0 0 0 0 0 0 0";  // bits 225..256

class Mcast : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1", "mplspack add 1 1",
              "neigh4 add 7 10.0.0.7 " + kN7d + " 1 " + kN7s + " 2",
              "neigh4 add 8 10.0.0.8 " + kN8d + " 1 " + kN8s + " 0", "myaddr4 add 232.0.0.0/8 0.0.0.0 1",
              "route4 add 10.9.0.0/16 7 10.0.0.7 1"});
    }
    static Bytes group4(int ttl) {
        return Frame().ipv4("10.0.0.1", "232.1.1.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    static Bytes udp4(int ttl) {
        return Frame().ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    static Bytes eth(const Bytes& ip, uint32_t type = 0x0800) {
        return cat(cat(cat(macBytes(kDst), macBytes(kSrc)), be16(type)), ip);
    }
    static Bytes via(const std::string& d, const std::string& s, const Bytes& fromEthertype) {
        return cat(cat(macBytes(d), macBytes(s)), fromEthertype);
    }
    static Bytes label(uint32_t l, int ttl, bool bottom = true) {
        return be32(l << 12 | (bottom ? 0x100u : 0u) | uint32_t(ttl));
    }
    // A BIER header as this router builds it, or as a test sends it.
    static Bytes bier(int proto, int bfir, const Bytes& bits) {
        return cat(cat(unhex("50 30 00 00 00"), Bytes{uint8_t(proto)}), cat(be16(uint32_t(bfir)), bits));
    }
    static Bytes bits(uint32_t top, uint32_t low) {
        Bytes b = be32(top);
        for (int i = 0; i < 6; i++) b = cat(b, be32(0));
        return cat(b, be32(low));
    }
    mroute4_entry* route(int vrf = 1) {
        vrf2rib_entry vk{};
        vk.vrf = vrf;
        vrf2rib_entry* v = zelko::find(vrf2rib4_table, vk);
        if (!v) return nullptr;
        mroute4_entry k{};
        k.group = 0xE8010101;
        k.source = 0x0A000001;
        return zelko::find(v->mroutes, k);
    }
    mpls_entry* entry(int l) {
        mpls_entry k{};
        k.label = l;
        return zelko::find(mpls_table, k);
    }
    static std::vector<flood_member> members(sorted_table& t) {
        std::vector<flood_member> out;
        zelko::forEach<flood_member>(t, [&](flood_member& m) { out.push_back(m); });
        return out;
    }
};

// Every kind's copy, in list order (kind, target, index), from one packet.
TEST_F(Mcast, RouteMembersGetTheirCopiesByteForByte) {
    cmds({"mroute4 add " + kRoute + " 0 " + kOurMac + " " + kGroupMac,
          "mlabroute4 add " + kRoute + " 7 500",
          "mbierroute4 add " + kRoute + " 8 600 0 9 0 " + kMaskTop,
          "mneiroute4 add " + kRoute + " 7",
          "mbiervpnrou4 add " + kRoute + " 8 700 800 0 10 1 " + kMaskA});
    auto out = inject(1, eth(group4(64)));
    ASSERT_EQ(out.size(), 5u);
    const Bytes ip = group4(63);  // TTL one less, checksum updated
    const Bytes want[5] = {
        via(kGroupMac, kOurMac, cat(be16(0x0800), ip)),
        via(kN7d, kN7s, cat(cat(be16(0x8847), label(500, 63)), ip)),
        via(kN8d, kN8s, cat(cat(be16(0x8847), label(600, 63)), cat(bier(4, 9, bits(0xFFFFFFFF, 0)), ip))),
        via(kN7d, kN7s, cat(be16(0x0800), ip)),
        via(kN8d, kN8s,
            cat(cat(be16(0x8847), label(700, 63)), cat(bier(2, 10, bits(0, 1)), cat(label(800, 63), ip)))),
    };
    const int ports[5] = {0, 2, 0, 2, 0};
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out[i].port, ports[i]);
        EXPECT_EQ(hex(out[i].bytes), hex(want[i]));
    }
    // The BIER header of the kind-4 copy, field by field: nibble 0101,
    // version 0, BSL code 3 (256 bits), entropy 0, OAM/reserved/DSCP 0,
    // protocol 4 (IPv4), BFIR id 9, then the bit string.
    const Bytes& b4 = out[2].bytes;
    EXPECT_EQ(b4[18] >> 4, 5);
    EXPECT_EQ(b4[18] & 0x0F, 0);
    EXPECT_EQ(b4[19] >> 4, 3);
    EXPECT_EQ((b4[19] & 0x0F) << 16 | b4[20] << 8 | b4[21], 0);
    EXPECT_EQ(b4[22], 0);
    EXPECT_EQ(b4[23] & 0x3F, 4);
    EXPECT_EQ(b4[24] << 8 | b4[25], 9);
    EXPECT_EQ(hex(Bytes(b4.begin() + 26, b4.begin() + 30)), "ff ff ff ff");
    EXPECT_EQ(route()->pack, 1);
    EXPECT_EQ(route()->byte, int64_t(group4(64).size() + 14));
}

// The port's mplsttl4 hides the packet's TTL in pushed labels (255).
TEST_F(Mcast, PushedLabelsCarryTtl255WhenThePortHidesIt) {
    cmds({"mlabroute4 add " + kRoute + " 7 500", "mplsttl4 add 1 0"});
    auto out = inject(1, eth(group4(64)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(500, 255)), group4(63)))));
}

TEST_F(Mcast, WrongIngressDropsWithoutCountingTheRoute) {
    cmds({"mneiroute4 add 1 0 232.1.1.1 10.0.0.1 2 0 7"});
    Bytes f = eth(group4(64));
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(route()->pack, 0);
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::mcast).pack, 1);
    EXPECT_EQ(stat(1).drop.byte, int64_t(f.size() - 14)) << "counted from the IP header";
}

// A local route punts every accepted packet outside the punt budget; with
// no members and local cleared the packets are counted and discarded, and
// never reach control-plane policing.
TEST_F(Mcast, LocalPuntsWithoutBudgetAndAnEmptyRouteConsumes) {
    cmds({"mlocal4 add " + kRoute, "mneiroute4 add " + kRoute + " 7"});
    punts = -1;
    Bytes f = eth(group4(64));
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[1].port, kCpu);
    Bytes punt = punted(1, eth(group4(63)));
    EXPECT_EQ(hex(out[1].bytes), hex(punt));
    EXPECT_EQ(punts, -1);
    cmds({"mneiroute4 del " + kRoute + " 7", "mlocal4 del " + kRoute});
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(route()->pack, 2);
    EXPECT_EQ(stat(1).drop.pack, 0);
    // Without a multicast route the group is an address of ours: punted.
    punts = 10;
    out = inject(1, eth(Frame().ipv4("10.0.0.2", "232.1.1.1", 64).udp(1, 2).payload(Bytes(18, 1)).bytes()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

TEST_F(Mcast, RouteCommandsFindOrCreateAndKeyMembersByKindTargetIndex) {
    // A delete of a member that does not exist creates the route and sets
    // its ingress, nothing else.
    cmds({"mroute4 del 1 0 232.1.1.1 10.0.0.1 5 0 0 " + kOurMac + " " + kGroupMac});
    ASSERT_TRUE(route());
    EXPECT_EQ(route()->ingress, 5);
    EXPECT_EQ(route()->local, 0);
    EXPECT_TRUE(members(route()->flood).empty());
    cmds({"mbierroute4 add " + kRoute + " 8 600 0 9 0 " + kMaskA, "mbierroute4 add " + kRoute + " 8 600 0 9 1 " + kMaskB,
          "mlabroute4 add " + kRoute + " 7 500", "mlabroute4 add " + kRoute + " 7 501",
          "mroute4 add " + kRoute + " 2 " + kOurMac + " " + kGroupMac});
    auto ms = members(route()->flood);
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0].kind, 1);
    EXPECT_EQ(hex(Bytes(ms[0].dmac, ms[0].dmac + 6)), hex(macBytes(kGroupMac))) << "token 10";
    EXPECT_EQ(hex(Bytes(ms[0].smac, ms[0].smac + 6)), hex(macBytes(kOurMac))) << "token 9";
    EXPECT_EQ(ms[1].kind, 2);
    EXPECT_EQ(ms[1].label, 501) << "same key: replaced";
    EXPECT_EQ(ms[2].kind, 4);
    EXPECT_EQ(ms[2].index, 0);
    EXPECT_EQ(ms[3].index, 1);
    EXPECT_EQ(ms[3].mask[7], 2u);
    EXPECT_EQ(route()->ingress, 1);
    // A mask word of 4294967295 sets all 32 bits; a label past 20 bits is
    // not added.
    cmds({"mbierroute4 add " + kRoute + " 8 600 0 9 2 " + kMaskTop, "mlabroute4 add " + kRoute + " 8 1048576"});
    ms = members(route()->flood);
    ASSERT_EQ(ms.size(), 5u);
    EXPECT_EQ(ms[4].mask[0], 0xFFFFFFFFu);
    cmds({"mbierroute4 del " + kRoute + " 8 0 0 0 1", "mlocal4 add " + kRoute});
    EXPECT_EQ(members(route()->flood).size(), 4u);
    EXPECT_EQ(route()->local, 1);
}

// IPv6: the 8-word key and the hop limit in the labels.
TEST_F(Mcast, Ipv6RoutesFloodWithTheHopLimit) {
    cmds({"myaddr6 add ff3e::/16 :: 1", "mlabroute6 add 1 0 ff3e::1 2001:db8::1 1 0 7 500",
          "mroute6 add 1 0 ff3e::1 2001:db8::1 1 0 0 " + kOurMac + " 33:33:00:00:00:01",
          "mbierroute6 add 1 0 ff3e::1 2001:db8::1 1 0 8 600 0 3 0 " + kMaskB});
    auto ip6 = [](int h) {
        return Frame().ipv6("2001:db8::1", "ff3e::1", h).udp(1000, 2000).payload(Bytes(10, 1)).bytes();
    };
    auto out = inject(1, eth(ip6(64), 0x86DD));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(hex(out[0].bytes), hex(via("33:33:00:00:00:01", kOurMac, cat(be16(0x86DD), ip6(63)))));
    EXPECT_EQ(hex(out[1].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(500, 63)), ip6(63)))));
    // BIER protocol 6 for an IPv6 payload.
    EXPECT_EQ(hex(out[2].bytes),
              hex(via(kN8d, kN8s, cat(cat(be16(0x8847), label(600, 63)), cat(bier(6, 3, bits(0, 2)), ip6(63))))));
    // Another source is another route: none here.
    out = inject(1, eth(Frame().ipv6("2001:db8::2", "ff3e::1", 64).udp(1, 2).payload(Bytes(10, 1)).bytes(), 0x86DD));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

// ---- doFlood on its own ------------------------------------------------------

class Flood : public Mcast {
protected:
    void SetUp() override {
        Mcast::SetUp();
        table_init(&list, zelko::kFloodLen, zelko::kFloodKey);
    }
    void TearDown() override {
        table_deinit(&list);
        Mcast::TearDown();
    }
    void member(int kind, int target, int index) {
        flood_member m{};
        m.kind = kind;
        m.target = target;
        m.index = index;
        m.label = 500;
        std::memcpy(m.dmac, macBytes(kGroupMac).data(), 6);
        std::memcpy(m.smac, macBytes(kOurMac).data(), 6);
        table_add(&list, &m);
    }
    // The frame ip in the context's buffer from 512 + 14, flooded.
    std::vector<Sent> flood(const Bytes& ip, int ethertype = 0x0800) {
        size_t before = host().sent.size();
        Bytes f = eth(ip, uint32_t(ethertype));
        std::memcpy(pkt.bufs[4] + 512, f.data(), f.size());
        doFlood(&pkt, &list, 512 + 14, int(f.size()), ethertype, 0x100 | 63);
        return {host().sent.begin() + long(before), host().sent.end()};
    }
    sorted_table list{};
};

TEST_F(Flood, EmptyListSendsNothingAndLeavesTheContext) {
    packet_context before = pkt;
    EXPECT_TRUE(flood(group4(63)).empty());
    EXPECT_EQ(0, std::memcmp(&before, &pkt, sizeof pkt));
}

// Unknown kinds, missing neighbours, a BIER encapsulation of a non-IP
// payload and a mask copy without a bit string get no copy; the others do.
TEST_F(Flood, MembersThatCannotBeServedAreSkipped) {
    member(0, 0, 0);
    member(7, 0, 0);
    member(2, 99, 0);  // no neighbour 99
    member(3, 7, 0);   // a 38-byte payload holds no BIER header
    member(4, 8, 0);
    member(5, 7, 0);
    auto out = flood(Bytes(38, 0x11), 0x88B5);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(be16(0x88B5), Bytes(38, 0x11)))));
}

// A host that keeps every buffer: each member's copy is built in a newly
// allocated one; once the pool is empty the flooding stops.
TEST_F(Flood, CopiesNeedSpareBuffersAndStopWhenTheyRunOut) {
    for (int i = 0; i < 10; i++) member(1, 0, i);
    host().takeBuffers = true;
    long calls = host().allocCalls;
    auto out = flood(group4(63));
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(host().allocCalls - calls, 9) << "the context's spare, then one new buffer per copy";
    for (const Sent& s : out) EXPECT_EQ(hex(s.bytes), hex(via(kGroupMac, kOurMac, cat(be16(0x0800), group4(63)))));
    refillContext(&pkt);
    host().poolLeft = 3;
    out = flood(group4(63));
    EXPECT_EQ(out.size(), 4u) << "the spare and three more";
    // No second spare (bufs[2]) at all: nothing.
    refillContext(&pkt);
    host().poolLeft = -1;
    host().takeBuffers = false;
    unsigned char* keep = pkt.bufs[2];
    void* keepHnd = pkt.bufHnds[2];
    pkt.bufs[2] = nullptr;
    EXPECT_TRUE(flood(group4(63)).empty());
    pkt.bufs[2] = keep;
    pkt.bufHnds[2] = keepHnd;
}

// ---- replication labels -------------------------------------------------------

TEST_F(Mcast, DupLabelCopiesUnderEachMembersLabelAndOptionallyDeliversLocally) {
    cmds({"duplabel4 add 1 0 100 0 0 7 500", "duplabel4 add 1 0 100 0 0 8 501"});
    ASSERT_TRUE(entry(100));
    EXPECT_EQ(entry(100)->cmd, 7);
    EXPECT_EQ(entry(100)->swap, 0) << "local delivery off";
    EXPECT_EQ(entry(100)->vrf, 1);
    EXPECT_EQ(entry(100)->ip, 4);
    Bytes in = eth(cat(label(100, 64), udp4(64)), 0x8847);
    auto out = inject(1, in);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(500, 63)), udp4(64)))));
    EXPECT_EQ(hex(out[1].bytes), hex(via(kN8d, kN8s, cat(cat(be16(0x8847), label(501, 63)), udp4(64)))));
    // Local delivery on: the copies, then the payload routed in VRF 1.
    cmds({"duplabloc4 add 1 0 100"});
    EXPECT_EQ(members(entry(100)->flood).size(), 2u);
    out = inject(1, in);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(hex(out[2].bytes), hex(via(kN7d, kN7s, cat(be16(0x0800), udp4(63)))));
    // Off again; the entry stays.
    cmds({"duplabloc4 del 1 0 100"});
    ASSERT_TRUE(entry(100));
    EXPECT_EQ(entry(100)->swap, 0);
    EXPECT_EQ(inject(1, in).size(), 2u);
    EXPECT_EQ(entry(100)->pack, 3);
}

// Above another label, local delivery pops onto it with the received TTL.
TEST_F(Mcast, DupLabelLocalDeliveryOfANonBottomLabelLooksUpTheNext) {
    cmds({"duplabloc4 add 1 0 100", "duplabel4 add 1 0 100 0 0 8 501", "label4 add 200 7 0 300"});
    auto out = inject(1, eth(cat(cat(label(100, 64, false), label(200, 5)), udp4(64)), 0x8847));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex(out[0].bytes),
              hex(via(kN8d, kN8s, cat(cat(be16(0x8847), label(501, 63, false)), cat(label(200, 5), udp4(64))))));
    EXPECT_EQ(hex(out[1].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(300, 63)), udp4(64)))));
}

// BIER transit: each neighbour gets the received bits it reaches; a copy
// with no bit left is not sent. Egress: the bits of this router, if any,
// deliver the payload.
TEST_F(Mcast, BierLabelMasksTheBitStringPerNeighbourAndDeliversOurBits) {
    cmds({"bierlabel4 add 1 0 200 0 0 7 300 " + kMaskA, "bierlabel4 add 1 0 200 0 0 8 301 " + kMaskB,
          "bierlabloc4 add 1 0 200 0 0 0 0 0 0 0 4"});
    ASSERT_TRUE(entry(200));
    EXPECT_EQ(entry(200)->cmd, 8);
    auto in = [&](uint32_t low) { return eth(cat(cat(label(200, 64), bier(4, 77, bits(0, low))), udp4(64)), 0x8847); };
    auto copy = [&](const std::string& d, const std::string& s, int l, uint32_t low) {
        return via(d, s, cat(cat(be16(0x8847), label(uint32_t(l), 63)), cat(bier(4, 77, bits(0, low)), udp4(64))));
    };
    struct Case {
        uint32_t received;
        std::vector<Bytes> want;
    };
    const Case cases[] = {
        {0x3, {copy(kN7d, kN7s, 300, 1), copy(kN8d, kN8s, 301, 2)}},
        {0x5, {copy(kN7d, kN7s, 300, 1), via(kN7d, kN7s, cat(be16(0x0800), udp4(63)))}},  // bit 2 empty: skipped
        {0x8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.received);
        auto out = inject(1, in(c.received));
        ASSERT_EQ(out.size(), c.want.size());
        for (size_t i = 0; i < out.size(); i++) EXPECT_EQ(hex(out[i].bytes), hex(c.want[i]));
    }
    EXPECT_EQ(stat(1).drop.pack, 0);

    // Malformed: S clear, not a BIER header, a header cut short.
    using zelko::reason;
    struct Bad {
        const char* name;
        Bytes frame;
        reason why;
    };
    const Bad bad[] = {
        {"S clear", eth(cat(cat(label(200, 64, false), bier(4, 77, bits(0, 1))), udp4(64)), 0x8847), reason::bier},
        {"not 0101 version 0", eth(cat(cat(label(200, 64), unhex("60")), udp4(64)), 0x8847), reason::bier},
        {"cut short", eth(cat(label(200, 64), unhex("50 30 00 00 00 04")), 0x8847), reason::truncated},
        {"unknown protocol", eth(cat(cat(label(200, 64), bier(9, 77, bits(0, 4))), udp4(64)), 0x8847), reason::bier},
    };
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.name);
        int64_t before = zelko::dropCount(1, c.why).pack;
        inject(1, c.frame);
        EXPECT_EQ(zelko::dropCount(1, c.why).pack, before + 1);
    }

    // "bierlabloc4 del" removes the entry with all its members; a later
    // member command starts a fresh entry.
    cmds({"bierlabloc4 del 1 0 200"});
    EXPECT_FALSE(entry(200));
    cmds({"bierlabel4 add 1 0 200 0 0 8 301 " + kMaskB});
    ASSERT_TRUE(entry(200));
    EXPECT_EQ(entry(200)->cmd, 8);
    EXPECT_EQ(members(entry(200)->flood).size(), 1u);
}

// BIER carrying MPLS: the label after the header is looked up in its turn.
TEST_F(Mcast, BierEgressOfAnMplsPayloadLooksUpTheNextLabel) {
    cmds({"bierlabloc4 add 1 0 200 0 0 0 0 0 0 0 1", "label4 add 300 7 0 400"});
    auto out = inject(1, eth(cat(cat(label(200, 64), bier(2, 1, bits(0, 1))), cat(label(300, 9), udp4(64))), 0x8847));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(400, 8)), udp4(64)))));
}

// Label entries stored whole and multicast label commands on the same
// label: a whole store takes the flood list away with the old entry; a
// member command on a whole entry gives it an empty list first.
TEST_F(Mcast, WholeStoresAndMemberCommandsShareLabelsSafely) {
    cmds({"duplabel4 add 1 0 100 0 0 7 500", "duplabel4 add 1 0 100 0 0 8 501"});
    size_t retired = zelko::retiredCount();
    cmds({"label4 add 100 7 0 200"});
    ASSERT_TRUE(entry(100));
    EXPECT_EQ(entry(100)->cmd, 3);
    EXPECT_EQ(entry(100)->flood.buffer, nullptr);
    EXPECT_GE(zelko::retiredCount(), retired + 3) << "the list's directory and both members retired";
    auto out = inject(1, eth(cat(label(100, 64), udp4(64)), 0x8847));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x8847), label(200, 63)), udp4(64)))));

    cmds({"duplabel4 add 1 0 100 0 0 8 502"});
    EXPECT_EQ(entry(100)->cmd, 3) << "the action is not the member command's";
    ASSERT_EQ(members(entry(100)->flood).size(), 1u);
    EXPECT_EQ(inject(1, eth(cat(label(100, 64), udp4(64)), 0x8847)).size(), 1u);
    cmds({"bierlabloc4 add 1 0 100 " + kMaskA});
    EXPECT_EQ(entry(100)->cmd, 8);
    cmds({"label4 del 100"});
    EXPECT_FALSE(entry(100));
}

}  // namespace
}  // namespace zt
