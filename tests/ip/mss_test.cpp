// TCP MSS clamping of SYN segments: the option walk and the checksum, then
// where the stages apply it.
#include <gtest/gtest.h>

#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

Bytes syn(const Bytes& options, int flags = 0x02) {
    return Frame().ipv4("10.0.0.1", "10.0.1.2", 64).tcp({.flags = flags, .options = options});
}

TEST(Mss, OptionWalkAndChecksum) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;  // as the builder writes it, checksum computed afresh
    } cases[] = {
        {"mss above the setting", {2, 4, 0x05, 0xb4}, {2, 4, 0x05, 0x78}},
        {"mss below the setting", {2, 4, 0x05, 0x14}, {2, 4, 0x05, 0x14}},
        {"mss equal to the setting", {2, 4, 0x05, 0x78}, {2, 4, 0x05, 0x78}},
        {"after no-ops and a timestamp", {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x05, 0xb4},
         {1, 1, 8, 10, 1, 2, 3, 4, 5, 6, 7, 8, 2, 4, 0x05, 0x78}},
        {"behind the end of options", {0, 0, 0, 0, 2, 4, 0x05, 0xb4}, {0, 0, 0, 0, 2, 4, 0x05, 0xb4}},
        {"behind a zero-length option", {0x55, 0, 2, 4, 0x05, 0xb4, 0, 0}, {0x55, 0, 2, 4, 0x05, 0x78, 0, 0}},
        {"only zero-length options", {0x55, 0, 0x55, 0}, {0x55, 0, 0x55, 0}},
        {"the last of two counts", {2, 4, 0x05, 0xb4, 2, 4, 0x07, 0xd0}, {2, 4, 0x05, 0xb4, 2, 4, 0x05, 0x78}},
        {"value past the header's end", {1, 1, 2, 4}, {1, 1, 2, 4}},
        {"length past the header's end", {1, 1, 1, 0x1e}, {1, 1, 1, 0x1e}},
        {"no options", {}, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pkt = syn(c.in);
        adjustMss(pkt.data(), 20, 1400);
        EXPECT_EQ(hex(pkt), hex(syn(c.out)));
    }
}

using IpMss = IpNet;

Frame tcp4(Frame f, int ttl, int mss, int flags = 0x02) {
    return f.ipv4("10.0.0.1", "10.0.1.2", ttl).tcp({.flags = flags, .mss = mss});
}

TEST_F(IpMss, RoutedSynSegmentsAreClamped) {
    struct Case {
        const char* name;
        std::string setting;
        int flags, mss, expect;
    } cases[] = {
        {"syn on the receiving port", "tcpmss4in add 0 1400", 0x02, 1460, 1400},
        {"syn-ack on the receiving port", "tcpmss4in add 0 1400", 0x12, 1460, 1400},
        {"syn below the setting", "tcpmss4in add 0 1400", 0x02, 1300, 1300},
        {"not a syn", "tcpmss4in add 0 1400", 0x10, 1460, 1460},
        {"syn on the egress port", "tcpmss4out add 1 1380", 0x02, 1460, 1380},
        {"egress setting of another port", "tcpmss4out add 2 1380", 0x02, 1460, 1460},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        cmd(c.setting);
        EXPECT_EQ(hex(one(tcp4(rx(), 64, c.mss, c.flags), 1)), hex(tcp4(tx1(), 63, c.expect, c.flags)));
    }
}

TEST_F(IpMss, Ipv6SynAndFragments) {
    cmds({"tcpmss6in add 0 1400"});
    auto tcp6 = [](Frame f, int hlim, int mss) {
        return f.ipv6("2001:db8::1", "2001:db8:1::2", hlim).tcp({.mss = mss});
    };
    EXPECT_EQ(hex(one(tcp6(rx(), 64, 1460), 1)), hex(tcp6(tx1(), 63, 1400)));

    // Behind a fragment header the TCP header starts 8 bytes later; only the
    // first fragment holds one.
    auto frag = [&](Frame f, int hlim, int mss, int offset) {
        Bytes seg = tcp6(Frame(), hlim, mss);
        Bytes tcp(seg.begin() + 40, seg.end());
        Bytes body{6, 0, uint8_t(offset >> 5), uint8_t(offset << 3 | 1), 0, 0, 0, 7};
        body.insert(body.end(), tcp.begin(), tcp.end());
        Ip6 h{.src = "2001:db8::1", .dst = "2001:db8:1::2", .hlim = hlim, .next = 44};
        return Bytes(f.ipv6(h).payload(body));
    };
    EXPECT_EQ(hex(one(frag(rx(), 64, 1460, 0), 1)), hex(frag(tx1(), 63, 1400, 0)));
    EXPECT_EQ(hex(one(frag(rx(), 64, 1460, 100), 1)), hex(frag(tx1(), 63, 1460, 100)));
}

TEST_F(IpMss, TruncatedTcpHeaderIsLeftAlone) {
    cmd("tcpmss4in add 0 1400");
    host().pcapPath.clear();  // cut on purpose: not for the wire check
    // The data offset claims options the datagram does not hold.
    Bytes in = tcp4(rx(), 64, 1460);
    Bytes out = tcp4(tx1(), 63, 1460);
    for (Bytes* b : {&in, &out}) {
        (*b)[14 + 3] = 20 + 22;  // total length: 2 bytes of the MSS option cut
        b->resize(14 + 42);
    }
    // Checksums differ from the builder's after the cut; compare the IP
    // payload only, which must leave untouched.
    Bytes got = one(in, 1);
    ASSERT_EQ(got.size(), out.size());
    EXPECT_EQ(hex(Bytes(got.begin() + 34, got.end())), hex(Bytes(in.begin() + 34, in.end())));
}

}  // namespace
}  // namespace zt
