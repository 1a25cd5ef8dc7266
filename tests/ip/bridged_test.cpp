// IP frames on a bridging port: what the receiving port's IP settings do to
// them before they are switched.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

// Calls zelko::bridgedIp directly on hand-built Ethernet frames and compares its verdict, the
// rewritten bytes and the flow hash with expected values. SetUp gives port 0 a bridge, MSS clamps
// and path MTUs, with different clamps for IPv4 and IPv6 so that a mix-up shows. Each test passes
// its frames through check, which rebuilds the buffer and frame state every time, so cases don't
// depend on their order.
class BridgedIp : public Dataplane {
protected:
    void SetUp() override {
        Dataplane::SetUp();
        cmds({"portbridge add 0 5", "tcpmss4in add 0 1400", "tcpmss6in add 0 1300", "pmtud4in add 0 1000",
              "pmtud6in add 0 1000"});
    }

    // Runs the filter over the frame as the bridge stage would: received on
    // port 0, its ethertype at 524. `after` gets the frame as it stands
    // afterwards, cut to the frame length the filter left.
    zelko::verdict check(const Bytes& in, Bytes& after) {
        unsigned char* buf = pkt.bufs[4];
        // The buffer is shared by all calls; the fill wipes the previous frame, so bytes read past
        // the end of this one are 0xa5 and not plausible leftovers.
        std::memset(buf, 0xa5, ZELKO_BUF_SIZE);
        std::memcpy(buf + 512, in.data(), in.size());
        zelko::frame f{};
        f.ctx = &pkt;
        f.buf = buf;
        f.frameLen = int(in.size());
        f.curPort = 0;
        // The frame starts at 512 and two 6-byte MAC addresses precede the ethertype: 512 + 12 =
        // 524.
        f.ethPos = f.entryPos = 524;
        f.curEthertype = int32_t(zelko::get16(buf, 524));
        f.portEntry = zelko::findPort(0);
        // Cleared so that a hash seen afterwards comes from this call.
        pkt.hash = 0;
        zelko::verdict v = zelko::bridgedIp(f);
        after.assign(buf + 512, buf + 512 + f.frameLen);
        return v;
    }
};

Frame eth() { return Frame().eth("02:00:00:00:00:0b", "02:00:00:00:00:0a"); }

TEST_F(BridgedIp, SettingsOfTheReceivingPortApply) {
    Ip4 v6nibble{.src = "10.0.0.1", .dst = "10.0.0.2"};
    Bytes wrongVersion = eth().ipv4(v6nibble).udp(1, 2);
    wrongVersion[14] = 0x65;  // IHL still 5
    // The MTU cases sit on the edge of 1000, counted without the Ethernet header: IPv4 20 + 8 +
    // 972 = 1000 passes and 973 makes 1001; IPv6 40 + 8 + 953 = 1001.
    struct Case {
        const char* name;
        Bytes in;
        zelko::next what;
        Bytes out;  // the frame after the filter, when it goes on
    } cases[] = {
        {"syn clamped, padding cut, ttl kept", eth().ipv4("10.0.0.1", "10.0.0.2", 1).tcp({.mss = 1460}).pad(80),
         zelko::next::proceed, eth().ipv4("10.0.0.1", "10.0.0.2", 1).tcp({.mss = 1400})},
        {"ipv6 syn clamped, hop limit kept", eth().ipv6("2001:db8::1", "2001:db8::2", 1).tcp({.mss = 1460}),
         zelko::next::proceed, eth().ipv6("2001:db8::1", "2001:db8::2", 1).tcp({.mss = 1300})},
        {"version nibble not looked at", wrongVersion, zelko::next::proceed, wrongVersion},
        {"ipv4 over the path mtu", eth().ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(973, 0)),
         zelko::next::puntLimited, {}},
        {"ipv4 at the path mtu", eth().ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(972, 0)),
         zelko::next::proceed, eth().ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(972, 0))},
        {"ipv6 over the path mtu", eth().ipv6("2001:db8::1", "2001:db8::2").udp(1, 2).payload(Bytes(953, 0)),
         zelko::next::puntLimited, {}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes after;
        EXPECT_EQ(check(c.in, after).what(), c.what);
        // Punted cases leave `out` empty, so only frames that go on are compared.
        if (c.what == zelko::next::proceed) EXPECT_EQ(hex(after), hex(c.out));
    }
}

TEST_F(BridgedIp, FlowHashAsForRoutedPackets) {
    Bytes after;
    check(eth().ipv4("10.0.0.1", "10.0.0.2").udp(1000, 2000), after);
    EXPECT_EQ(pkt.hash, 0x0a000001u ^ 0x0a000002u ^ 17 ^ 1000 ^ 2000);
}

TEST_F(BridgedIp, TruncatedHeadersDrop) {
    Bytes ip4 = eth().ipv4("10.0.0.1", "10.0.0.2").udp(1, 2);
    Bytes ip6 = eth().ipv6("2001:db8::1", "2001:db8::2").udp(1, 2);
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    Bytes short4(ip4.begin(), ip4.begin() + 14 + 19);
    Bytes short6(ip6.begin(), ip6.begin() + 14 + 39);
    // Each case misses by little: 0x44 gives a 16-byte header, 0x48 a 32-byte one in a 28-byte
    // datagram, and the patched lengths claim one byte more than the frame holds.
    struct Case {
        const char* name;
        Bytes in;
    } cases[] = {
        {"ipv4 header length 4", with(ip4, 14, 0x44)},
        {"ipv4 header longer than the datagram", with(ip4, 14, 0x48)},
        {"ipv4 total length beyond the frame", with(ip4, 14 + 3, 29)},
        {"ipv4 shorter than 20 bytes", short4},
        {"ipv6 payload beyond the frame", with(ip6, 14 + 5, 9)},
        {"ipv6 shorter than 40 bytes", short6},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes after;
        zelko::verdict v = check(c.in, after);
        EXPECT_EQ(v.what(), zelko::next::drop);
        // 512 + 14: the drop is reported at the start of the IP header, whichever field failed.
        EXPECT_EQ(v.pos(), 526);
    }
}

}  // namespace
}  // namespace zt
