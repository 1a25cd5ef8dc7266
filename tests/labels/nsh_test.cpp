// NSH service chaining: path rewrite towards a port or a neighbour, the TTL,
// the version and O bit check, the end of the chain for every next protocol,
// and the push of an "nshconn" port.
#include "labels/nsh.h"

#include "core/drops.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kN7d = "02:00:00:00:07:02", kN7s = "02:00:00:00:07:01";  // neighbour 7, port 2
const std::string kOutD = "02:00:00:00:0e:02", kOutS = "02:00:00:00:0e:01";

class Nsh : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"portvrf add 1 1", "portvrf add 2 1", "nshpack add 1 1", "neigh4 add 7 10.0.0.7 " + kN7d + " 1 " + kN7s + " 2",
              "route4 add 10.9.0.0/16 7 10.0.0.7 1"});
    }
    static Bytes udp4(int ttl = 64) {
        return Frame().ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    // Base and service path header: first byte, TTL, length 2, MD type 2.
    static Bytes nsh(int ttl, uint32_t spi, int si, int next, int first = 0) {
        uint32_t w = uint32_t(first) << 8 | uint32_t(ttl) << 6 | 2;
        return cat(cat(be16(w), Bytes{0x02, uint8_t(next)}), be32(spi << 8 | uint32_t(si)));
    }
    static Bytes received(const Bytes& hdr, const Bytes& payload) {
        return cat(cat(cat(macBytes(kDst), macBytes(kSrc)), be16(0x894F)), cat(hdr, payload));
    }
    static Bytes via(const std::string& d, const std::string& s, const Bytes& fromEthertype) {
        return cat(cat(macBytes(d), macBytes(s)), fromEthertype);
    }
    nsh_entry* path(int spi, int si) {
        nsh_entry k{};
        k.spi = spi;
        k.si = si;
        return zelko::find(nsh_table, k);
    }
};

TEST_F(Nsh, PathRewriteTowardsAPortOrANeighbour) {
    cmds({"nshifc add 10 255 0 " + kOutS + " " + kOutD + " 100 254", "nshnei add 11 200 7 12 199"});
    auto out = inject(1, received(nsh(63, 10, 255, 1), udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 0);
    // New path bytes 00 00 64 fe, TTL one less, the rest as received.
    EXPECT_EQ(hex(out[0].bytes), hex(via(kOutD, kOutS, cat(be16(0x894F), cat(nsh(62, 100, 254, 1), udp4())))));
    EXPECT_EQ(hex(Bytes(out[0].bytes.begin() + 18, out[0].bytes.begin() + 22)), "00 00 64 fe");
    out = inject(1, received(nsh(2, 11, 200, 1), udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(be16(0x894F), cat(nsh(1, 12, 199, 1), udp4())))));
    EXPECT_EQ(path(10, 255)->pack, 1);
    EXPECT_EQ(path(11, 200)->pack, 1);
    EXPECT_EQ(stat(1).rxNsh.pack, 2);
}

TEST_F(Nsh, CommandsStoreWholeEntriesAndSpillTheIndex) {
    cmds({"nshnei add 11 200 7 2 300", "nshloc add 12 1 4"});
    ASSERT_TRUE(path(11, 200));
    EXPECT_EQ(path(11, 200)->cmd, 3);
    EXPECT_EQ(path(11, 200)->path, 2u * 256 | 300) << "an index above 255 spills into the SPI";
    EXPECT_EQ(path(12, 1)->cmd, 2);
    EXPECT_EQ(path(12, 1)->vrf, 4);
    cmds({"nshifc add 12 1 0 " + kOutS + " " + kOutD + " 5 6"});
    EXPECT_EQ(path(12, 1)->cmd, 1);
    EXPECT_EQ(path(12, 1)->vrf, 0) << "replaced whole";
    EXPECT_EQ(hex(Bytes(path(12, 1)->dmac, path(12, 1)->dmac + 6)), hex(macBytes(kOutD)));
    cmds({"nshloc del 12 1 0", "nshnei del 11 200"});
    EXPECT_FALSE(path(12, 1));
    EXPECT_FALSE(path(11, 200));
}

// TTL 1 goes to the controller within the budget; version or O bit set
// drops; an unknown path drops; a port without nshpack drops.
TEST_F(Nsh, TtlVersionAndUnknownPaths) {
    cmds({"nshnei add 11 200 7 12 199", "portvrf add 0 1"});
    Bytes one = received(nsh(1, 11, 200, 1), udp4());
    auto out = inject(1, one);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, one)));
    EXPECT_EQ(punts, 9);
    EXPECT_EQ(path(11, 200)->pack, 0) << "punted before the lookup";

    using zelko::reason;
    struct Case {
        const char* name;
        int port;
        Bytes in;
        reason why;
        int from;  // frame offset the drop counts from
    };
    const Case cases[] = {
        {"O bit", 1, received(nsh(63, 11, 200, 1, 0x20), udp4()), reason::nsh, 14},
        {"version 1", 1, received(nsh(63, 11, 200, 1, 0x40), udp4()), reason::nsh, 14},
        {"unknown path", 1, received(nsh(63, 11, 201, 1), udp4()), reason::nsh, 14},
        {"cut short", 1, received(Bytes(7, 0), {}), reason::truncated, 14},
        {"no nshpack", 0, received(nsh(63, 11, 200, 1), udp4()), reason::nsh_disabled, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = zelko::dropCount(c.port, c.why).pack, bytes = stat(c.port).drop.byte;
        EXPECT_TRUE(inject(c.port, c.in).empty());
        EXPECT_EQ(zelko::dropCount(c.port, c.why).pack, before + 1);
        EXPECT_EQ(stat(c.port).drop.byte - bytes, int64_t(c.in.size()) - c.from);
    }
    // The bit after the O bit is not looked at.
    out = inject(1, received(nsh(63, 11, 200, 1, 0x0F), udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes[14], 0x0F);
}

// The chain ends here: the inner packet after the header's length, by next
// protocol; the TTL is not touched.
TEST_F(Nsh, EndOfChainDeliversByNextProtocol) {
    cmds({"nshloc add 20 1 1", "mplspack add 1 1", "label4 add 100 7 0 200",
          "route6 add 2001:db8:9::/48 8 :: 1", "neigh6 add 8 2001:db8:7::2 " + kN7d + " 1 " + kN7s + " 2"});
    Bytes ip6 = Frame().ipv6("2001:db8::1", "2001:db8:9::1", 64).udp(1000, 2000).payload(Bytes(10, 1)).bytes();
    Bytes ip6out = Frame().ipv6("2001:db8::1", "2001:db8:9::1", 63).udp(1000, 2000).payload(Bytes(10, 1)).bytes();
    Bytes labelled = cat(be32(100u << 12 | 0x100 | 64), udp4());
    Bytes innerEth = Frame().eth("02:00:00:00:00:aa", "02:00:00:00:00:bb").ipv4("10.0.0.1", "10.9.0.1", 64)
                         .udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    struct Case {
        const char* name;
        int next;
        Bytes inner;
        Bytes out;  // from the ethertype on, towards neighbour 7
    };
    const Case cases[] = {
        {"IPv4", 1, udp4(64), cat(be16(0x0800), udp4(63))},
        {"IPv6", 2, ip6, cat(be16(0x86DD), ip6out)},
        {"Ethernet, received again on the port", 3, innerEth, cat(be16(0x0800), udp4(63))},
        {"MPLS", 5, labelled, cat(be16(0x8847), cat(be32(200u << 12 | 0x100 | 63), udp4()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(1, received(nsh(5, 20, 1, c.next), c.inner));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, c.out)));
    }
    // Another next protocol is discarded without a drop.
    EXPECT_TRUE(inject(1, received(nsh(5, 20, 1, 4), udp4())).empty());
    EXPECT_EQ(stat(1).drop.pack, 0);
    // A length that does not even cover the path header is no NSH header.
    Bytes bad = received(nsh(5, 20, 1, 1), udp4());
    bad[15] = 0x41;  // length 1
    EXPECT_TRUE(inject(1, bad).empty());
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::nsh).pack, 1);
    EXPECT_EQ(path(20, 1)->pack, 6);
}

// An Ethernet frame delivered at the chain's end that is itself NSH goes
// round again; a chain nested deeper than the pipeline allows is dropped.
TEST_F(Nsh, NestedChainsAreBounded) {
    cmds({"nshloc add 20 1 1"});
    Bytes f = received(nsh(5, 20, 1, 1), udp4());
    for (int i = 0; i < 200; i++) f = received(nsh(5, 20, 1, 3), f);
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::header_position).pack, 1);
    // Three deep is fine.
    f = received(nsh(5, 20, 1, 1), udp4());
    for (int i = 0; i < 3; i++) f = received(nsh(5, 20, 1, 3), f);
    EXPECT_EQ(inject(1, f).size(), 1u);
}

// An "nshconn" port classifies every frame into its path: the received
// MACs, the ethertype and the payload go under an NSH header of TTL 63,
// which the path entry then sends on with TTL 62.
TEST_F(Nsh, NshconnPortPushesTheHeaderAndTheStageSendsItOn) {
    cmds({"nshconn add 0 5 255", "nshnei add 5 255 7 6 254"});
    Bytes frame = Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1", 64).udp(1, 2).payload(Bytes(18, 1)).bytes();
    auto out = inject(0, frame);
    ASSERT_EQ(out.size(), 1u);
    Bytes header = unhex("0f 82 02 03 00 00 06 fe");  // TTL 62, length 2, Ethernet, path {6, 254}
    EXPECT_EQ(hex(out[0].bytes), hex(via(kN7d, kN7s, cat(cat(be16(0x894F), header), frame))));
    EXPECT_EQ(path(5, 255)->pack, 1);
    EXPECT_EQ(stat(0).rxNsh.pack, 0) << "a pushed header is not counted as received NSH";
}

}  // namespace
}  // namespace zt
