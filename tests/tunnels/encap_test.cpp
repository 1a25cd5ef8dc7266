// The outer headers every tunnel kind shares, built around a payload in a
// packet buffer and compared with the same headers from the frame builder.
#include <gtest/gtest.h>

#include <vector>

#include "tests/fixture/frame.h"
#include "tunnels/encap.h"

namespace zt {
namespace {

using zelko::encap;

struct Built {
    std::vector<unsigned char> buf = std::vector<unsigned char>(ZELKO_BUF_SIZE, 0xa5);
    unsigned char macs[12] = {};
    int ethPos, frameLen, ethertype;
    encap e;

    // payload at the frame start's ethertype slot + 2, announced by type.
    Built(const Bytes& payload, int type, int at = ZELKO_HEADROOM + 12) {
        ethPos = at;
        frameLen = at + 2 + int(payload.size()) - ZELKO_HEADROOM;
        ethertype = type;
        std::copy(payload.begin(), payload.end(), buf.begin() + at + 2);
        e = {nullptr, buf.data(), macs, &ethPos, &frameLen, &ethertype, 0};
    }
    // What the egress would send after the MACs: the slot at ethPos onwards.
    Bytes fromSlot() const {
        return Bytes(buf.begin() + ethPos, buf.begin() + ZELKO_HEADROOM + frameLen);
    }
};

uint32_t word(const std::string& ip4) {
    Bytes b = ip4Bytes(ip4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
void words(const std::string& ip6, uint32_t w[4]) {
    Bytes b = ip6Bytes(ip6);
    for (int i = 0; i < 4; i++) w[i] = uint32_t(b[4 * i]) << 24 | uint32_t(b[4 * i + 1]) << 16 | uint32_t(b[4 * i + 2]) << 8 | b[4 * i + 3];
}

TEST(Encap, UdpOverIpv4AndIpv6MatchTheFrameBuilder) {
    Bytes inner(33, 0x5a);  // odd length: the checksum covers the header only
    {
        Built b(inner, 0x0800);
        ASSERT_TRUE(zelko::pushUdp(b.e, 0x12345, 4789));  // bits above 16 are lost
        EXPECT_EQ(b.e.proto, 17);
        ASSERT_TRUE(zelko::pushIp(b.e, 1, std::array<uint32_t, 4>{word("192.0.2.1")}.data(),
                                  std::array<uint32_t, 4>{word("198.51.100.1")}.data(), b.e.proto));
        EXPECT_EQ(b.ethertype, 0x0800);
        Bytes want = Frame().ipv4(Ip4{.src = "192.0.2.1", .dst = "198.51.100.1", .ttl = 255})
                         .udp(0x2345, 4789, true).payload(inner).bytes();
        want.insert(want.begin(), {0x08, 0x00});
        EXPECT_EQ(hex(b.fromSlot()), hex(want));
    }
    {
        Built b(inner, 0x86dd);
        uint32_t src[4], dst[4];
        words("2001:db8::1", src);
        words("2001:db8:ffff::2", dst);
        ASSERT_TRUE(zelko::pushUdp(b.e, 1000, 2000));
        ASSERT_TRUE(zelko::pushIp(b.e, 2, src, dst, b.e.proto));
        EXPECT_EQ(b.ethertype, 0x86dd);
        Bytes want = Frame().ipv6(Ip6{.src = "2001:db8::1", .dst = "2001:db8:ffff::2", .hlim = 255})
                         .udp(1000, 2000, true).payload(inner).bytes();
        want.insert(want.begin(), {0x86, 0xdd});
        EXPECT_EQ(hex(b.fromSlot()), hex(want));
    }
}

// A push that would leave no room for the MACs, or a length its field
// cannot hold, is refused and nothing moves.
TEST(Encap, RefusedWithoutRoomOrWhenTheLengthDoesNotFit) {
    uint32_t a[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        int at;
        int payload;
        int which;  // 0 udp, 1 ipv4, 2 ipv6
    } cases[] = {
        {"udp, no room for the MACs", 12 + 7, 10, 0},
        {"ipv4, no room for the MACs", 12 + 19, 10, 1},
        {"ipv6, no room for the MACs", 12 + 39, 10, 2},
        {"udp length over 16 bits", ZELKO_HEADROOM + 12, 65535 - 7, 0},
        {"ipv4 total over 16 bits", ZELKO_HEADROOM + 12, 65535 - 19, 1},
        {"ipv6 payload over 16 bits", ZELKO_HEADROOM + 12, 65536, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built b(Bytes(size_t(c.payload), 1), 0x0800, c.at);
        bool ok = c.which == 0 ? zelko::pushUdp(b.e, 1, 2)
                  : c.which == 1 ? zelko::pushIpv4(b.e, 1, 2, 17)
                                 : zelko::pushIpv6(b.e, a, a, 17);
        EXPECT_FALSE(ok);
        EXPECT_EQ(b.ethPos, c.at);
    }
    // One byte more room, or one byte less payload, and each fits.
    Built fits(Bytes(10, 1), 0x0800, 12 + 20);
    EXPECT_TRUE(zelko::pushIpv4(fits.e, 1, 2, 17));
    EXPECT_EQ(fits.ethPos, 12);
    Built big(Bytes(65535 - 20, 1), 0x0800);
    EXPECT_TRUE(zelko::pushIpv4(big.e, 1, 2, 17));
}

}  // namespace
}  // namespace zt
