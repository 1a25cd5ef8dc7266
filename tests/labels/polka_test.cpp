// PolKA and multipath PolKA: the CRC table against the published
// CRC-16/XMODEM one, remainders worked out here by long division, the
// single and multipath forwarding, local delivery and the TTL.
#include "labels/polka.h"

#include "core/drops.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kN7d = "02:00:00:00:07:02", kN7s = "02:00:00:00:07:01";  // neighbour 7, port 2
const std::string kN8d = "02:00:00:00:08:02", kN8s = "02:00:00:00:08:01";  // neighbour 8, port 0
constexpr uint32_t kPoly = 0x1021;   // node polynomial x^16 + x^12 + x^5 + 1
constexpr uint32_t kPoly2 = 0x8005;  // another node's

// The remainder of bytes (as a polynomial, first byte highest) times x^16,
// modulo x^16 + g: bit by bit, with none of the library's tables.
uint32_t divide(const Bytes& bytes, uint32_t g) {
    uint32_t r = 0;
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; bit--) {
            uint32_t top = (r >> 15) & 1;
            r = ((r << 1) | ((byte >> bit) & 1)) & 0xFFFF;
            if (top) r ^= g;
        }
    for (int i = 0; i < 16; i++) r = (r & 0x8000) ? ((r << 1) ^ g) & 0xFFFF : (r << 1) & 0xFFFF;
    return r;
}

// A 16-byte route id whose remainder for node polynomial g is `want`.
Bytes routeId(uint32_t want, uint32_t g, uint8_t seed = 0x31) {
    Bytes id;
    for (int i = 0; i < 14; i++) id.push_back(uint8_t(seed + 7 * i));
    // The route id is first14 * x^16 + last16; its remainder is the
    // remainder of first14 * x^16 XOR last16.
    uint32_t last = divide(id, g) ^ want;
    id.push_back(uint8_t(last >> 8));
    id.push_back(uint8_t(last));
    return id;
}

class Polka : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"portvrf add 1 1", "portvrf add 2 1", "portvrf add 0 1", "neigh4 add 7 10.0.0.7 " + kN7d + " 1 " + kN7s + " 2",
              "neigh4 add 8 10.0.0.8 " + kN8d + " 1 " + kN8s + " 0", "route4 add 10.9.0.0/16 7 10.0.0.7 1",
              "polkapoly add 1 " + std::to_string(kPoly), "mpolkapoly add 1 " + std::to_string(kPoly)});
    }
    static Bytes udp4(int ttl = 64) {
        return Frame().ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    static Bytes header(int type, int ttl, const Bytes& id, uint32_t ethertype = 0x0800) {
        return cat(cat(Bytes{uint8_t(type), uint8_t(ttl)}, be16(ethertype)), id);
    }
    static Bytes received(const Bytes& hdr, const Bytes& payload) {
        return cat(cat(cat(macBytes(kDst), macBytes(kSrc)), be16(0x8842)), cat(hdr, payload));
    }
    static Bytes via(const std::string& d, const std::string& s, const Bytes& fromEthertype) {
        return cat(cat(macBytes(d), macBytes(s)), fromEthertype);
    }
    polkaPoly_entry* node(hash_table& t, int port) {
        polkaPoly_entry k{};
        k.port = port;
        return zelko::find(t, k);
    }
    polkaIdx_entry* index(hash_table& vrfs, int vrf, int idx) {
        vrf2rib_entry vk{};
        vk.vrf = vrf;
        auto* v = zelko::find(vrfs, vk);
        polkaIdx_entry k{};
        k.index = idx;
        return v ? zelko::find(v->polkaIdx, k) : nullptr;
    }
};

TEST(PolkaTable, Crc16TableIsThePublishedXmodemTable) {
    uint32_t t[256];
    crc16mktab(t, 0x1021);
    // The first row of the published table, and its last entries.
    const uint32_t head[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7,
                               0x8108, 0x9129, 0xa14a, 0xb16b, 0xc18c, 0xd1ad, 0xe1ce, 0xf1ef};
    for (int i = 0; i < 16; i++) EXPECT_EQ(t[i], head[i]) << i;
    EXPECT_EQ(t[16], 0x1231u);
    EXPECT_EQ(t[255], 0x1ef0u);
    // Table-driven CRC-16/XMODEM of "123456789": the catalogue's check value.
    uint32_t crc = 0;
    for (char c : std::string("123456789")) crc = ((crc << 8) & 0xFFFF) ^ t[((crc >> 8) ^ uint8_t(c)) & 0xFF];
    EXPECT_EQ(crc, 0x31c3u);
    // Every entry: the remainder of i * x^16 by long division.
    for (uint32_t i = 0; i < 256; i++) EXPECT_EQ(t[i], divide({uint8_t(i)}, 0x1021)) << i;
    // Only the low 16 bits of the polynomial count: 65537 is 1.
    uint32_t a[256], b[256];
    crc16mktab(a, 65537);
    crc16mktab(b, 1);
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
}

TEST_F(Polka, CommandsBuildThePortTableAndTheIndexLists) {
    cmds({"polkapoly add 5 65537", "polkaidx add 3 1 7", "mpolkaidx add 4 2 8"});
    ASSERT_TRUE(node(polkaPoly_table, 5));
    uint32_t t[256];
    crc16mktab(t, 1);
    EXPECT_EQ(0, std::memcmp(node(polkaPoly_table, 5)->crcTable, t, sizeof t));
    ASSERT_TRUE(index(vrf2rib4_table, 1, 3));
    EXPECT_EQ(index(vrf2rib4_table, 1, 3)->nexthop, 7);
    ASSERT_TRUE(index(vrf2rib6_table, 2, 4));
    EXPECT_EQ(index(vrf2rib6_table, 2, 4)->nexthop, 8);
    EXPECT_FALSE(index(vrf2rib4_table, 2, 4)) << "multipath lists live in the IPv6 VRFs";
    cmds({"polkapoly del 5 0", "polkaidx del 3 1 0", "mpolkaidx del 4 2 0"});
    EXPECT_FALSE(node(polkaPoly_table, 5));
    EXPECT_FALSE(index(vrf2rib4_table, 1, 3));
    EXPECT_FALSE(index(vrf2rib6_table, 2, 4));
}

// The remainder picks the index; the header leaves with its TTL one less.
TEST_F(Polka, RemainderPicksTheNeighbourAndTheHeaderTravelsOn) {
    cmds({"polkaidx add 5 1 7"});
    const Bytes id = routeId(5, kPoly);
    auto out = inject(1, received(header(0, 64, id), udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(be16(0x8842), cat(header(0, 63, id), udp4())))));
    EXPECT_EQ(node(polkaPoly_table, 1)->pack, 1);
    EXPECT_EQ(index(vrf2rib4_table, 1, 5)->pack, 1);
    EXPECT_EQ(stat(1).rxPolka.pack, 1);
    // Another node's polynomial gives another remainder: no index 5 there.
    cmds({"polkapoly add 1 " + std::to_string(kPoly2)});
    ASSERT_NE(divide(Bytes(id.begin(), id.end() - 2), kPoly2) ^ (uint32_t(id[14]) << 8 | id[15]), 5u);
    EXPECT_TRUE(inject(1, received(header(0, 64, id), udp4())).empty());
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::polka).pack, 1);
}

// Remainder 0 is this node: the payload is dispatched on the header's
// ethertype, here routed as IPv4.
TEST_F(Polka, RemainderZeroDeliversThePayloadLocally) {
    auto out = inject(1, received(header(0, 64, routeId(0, kPoly)), udp4(64)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(be16(0x0800), udp4(63)))));
    EXPECT_EQ(stat(1).rxIpv4.pack, 1);
    // An ARP payload is punted, from the frame as it entered the port.
    Bytes arp = received(header(0, 64, routeId(0, kPoly), 0x0806), arpBody());
    out = inject(1, arp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
}

TEST_F(Polka, TtlBelowTwoIsPuntedWithinTheBudget) {
    cmds({"polkaidx add 5 1 7"});
    const Bytes id = routeId(5, kPoly);
    Bytes one = received(header(0, 1, id), udp4());
    auto out = inject(1, one);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, one)));
    EXPECT_EQ(punts, 9);
    out = inject(1, received(header(0, 2, id), udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(be16(0x8842), cat(header(0, 1, id), udp4())))));
    punts = -1;
    EXPECT_TRUE(inject(1, received(header(1, 0, id), udp4())).empty());
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::punt_budget).pack, 1);
}

TEST_F(Polka, MissingStateAndShortHeadersDrop) {
    cmds({"portvrf add 0 9", "polkaidx add 5 1 7"});  // port 0 now routes in VRF 9
    using zelko::reason;
    struct Case {
        const char* name;
        int port;
        Bytes in;
        reason why;
    };
    const Case cases[] = {
        {"no index for the remainder", 1, received(header(0, 64, routeId(6, kPoly)), udp4()), reason::polka},
        {"no polynomial on the port", 0, received(header(0, 64, routeId(5, kPoly)), udp4()), reason::no_vrf},
        {"header cut short", 1, received(Bytes(19, 0), {}), reason::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = zelko::dropCount(c.port, c.why).pack;
        int64_t bytes = stat(c.port).drop.byte;
        EXPECT_TRUE(inject(c.port, c.in).empty());
        EXPECT_EQ(zelko::dropCount(c.port, c.why).pack, before + 1);
        EXPECT_EQ(stat(c.port).drop.byte - bytes, int64_t(c.in.size()) - 14) << "counted from the header";
    }
    // VRF 9 exists once named; the port still has no polynomial.
    cmds({"polkaidx add 1 9 7"});
    EXPECT_TRUE(inject(0, received(header(0, 64, routeId(1, kPoly)), udp4())).empty());
    EXPECT_EQ(zelko::dropCount(0, reason::polka).pack, 1);
}

// Bit k + 1 of the remainder is the k-th record of the list (ascending
// index), bit 0 this node.
TEST_F(Polka, MultipathCopiesOnePerSetBit) {
    cmds({"mpolkaidx add 10 1 7", "mpolkaidx add 20 1 8"});
    auto copyTo = [](const std::string& d, const std::string& s, const Bytes& id) {
        return via(d, s, cat(be16(0x8842), cat(header(1, 63, id), udp4(64))));
    };
    struct Case {
        uint32_t r;
        std::vector<int> ports;  // in order: copies, then the local delivery
    };
    const Case cases[] = {
        {3, {2, 2}},   // first record's neighbour, and this node (routed to neighbour 7)
        {4, {0}},      // second record's only
        {6, {2, 0}},   // both
        {8, {}},       // a bit beyond the list: nothing
        {1, {2}},      // this node only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        const Bytes id = routeId(c.r, kPoly, uint8_t(0x40 + c.r));
        auto out = inject(1, received(header(1, 64, id), udp4(64)));
        ASSERT_EQ(out.size(), c.ports.size());
        size_t i = 0;
        if (c.r & 2) EXPECT_EQ(hex(out[i++].bytes), hex(copyTo(kN7d, kN7s, id)));
        if (c.r & 4) EXPECT_EQ(hex(out[i++].bytes), hex(copyTo(kN8d, kN8s, id)));
        if (c.r & 1) EXPECT_EQ(hex(out[i++].bytes), hex(via(kN7d, kN7s, cat(be16(0x0800), udp4(63)))));
        for (size_t k = 0; k < out.size(); k++) EXPECT_EQ(out[k].port, c.ports[k]);
    }
    EXPECT_EQ(node(mpolkaPoly_table, 1)->pack, 5);
    EXPECT_EQ(index(vrf2rib6_table, 1, 10)->pack, 2);
    EXPECT_EQ(index(vrf2rib6_table, 1, 20)->pack, 2);
}

// A missing neighbour skips its copy only; when spare buffers run out the
// copies stop but this node still gets its own.
TEST_F(Polka, MultipathSkipsMissingNeighboursAndStopsWithoutBuffers) {
    cmds({"mpolkaidx add 10 1 99", "mpolkaidx add 20 1 7", "mpolkaidx add 30 1 8"});
    const Bytes id = routeId(0xF, kPoly);
    auto out = inject(1, received(header(1, 64, id), udp4(64)));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(out[1].port, 0);
    EXPECT_EQ(index(vrf2rib6_table, 1, 10)->pack, 1) << "counted before the neighbour lookup";

    // The host keeps every buffer and has none left: one copy from the spare
    // buffer the context holds, then no more.
    host().takeBuffers = true;
    host().poolLeft = 0;
    out = inject(1, received(header(1, 64, id), udp4(64)));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[1].bytes), hex(via(kN7d, kN7s, cat(be16(0x0800), udp4(63)))));
}

}  // namespace
}  // namespace zt
