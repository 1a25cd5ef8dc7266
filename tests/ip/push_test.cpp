// Route kinds that push a header (labels, SRv6, PolKA), SRv6 local SIDs and
// sampled copies, byte for byte.
#include <gtest/gtest.h>

#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using IpPush = IpNet;

Bytes data() { return Bytes(12, 0x5a); }

// Appends IPv4, UDP and the payload to whatever headers the frame already has, so one helper
// builds both the input and the expected output; only the headers in front and the TTL differ.
Frame udp4(Frame f, const std::string& dst, int ttl) {
    return f.ipv4("10.0.0.1", dst, ttl).udp(1000, 2000).payload(data());
}
Frame udp6(Frame f, const std::string& dst, int hlim) {
    return f.ipv6("2001:db8::1", dst, hlim).udp(1000, 2000).payload(data());
}

// Joins the parts in order into one byte string, for layouts the frame builder is not asked to
// make.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lays out the expected header: type, TTL, the ethertype of the packet behind it with the high
// byte first, then a route id of 16 bytes. Four bytes and the id make 20 in all.
Bytes polka(int type, int ttl, int ethertype, const std::string& id) {
    Bytes h{uint8_t(type), uint8_t(ttl), uint8_t(ethertype >> 8), uint8_t(ethertype)};
    Bytes rid = unhex(id);
    // A short id is filled with zeros at its end: "0102" becomes 01 02 and fourteen zero bytes.
    rid.resize(16, 0);
    return cat({h, rid});
}

// Every case sends a packet with TTL 64 and expects 63 in it afterwards. The pushed header carries
// that same 63, or 255 where an mplsttl command hides the TTL; SRv6 headers carry 255 in either
// case.
TEST_F(IpPush, HeadersPushedInFrontOfThePacket) {
    const std::string id = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        Bytes in;
        Bytes out;
    } cases[] = {
        {"label", {"labroute4 add 10.7.0.0/16 100 0.0.0.0 1 555"}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1().mpls(555, 63), "10.7.0.1", 63)},
        {"label with the ttl hidden", {"labroute4 add 10.7.0.0/16 100 0.0.0.0 1 1048575", "mplsttl4 add 0 0"},
         udp4(rx(), "10.7.0.1", 64), udp4(tx1().mpls(1048575, 255), "10.7.0.1", 63)},
        {"vpn labels", {"vpnroute4 add 10.7.0.0/16 100 0.0.0.0 1 100 200"}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1().mpls(100, 63).mpls(200, 63), "10.7.0.1", 63)},
        {"ipv6 label", {"labroute6 add 2001:db8:7::/48 101 :: 1 16"}, udp6(rx(), "2001:db8:7::1", 64),
         udp6(tx1().mpls(16, 63), "2001:db8:7::1", 63)},
        {"ipv6 vpn labels, ttl hidden", {"vpnroute6 add 2001:db8:7::/48 101 :: 1 17 18", "mplsttl6 add 0 0"},
         udp6(rx(), "2001:db8:7::1", 64), udp6(tx1().mpls(17, 255).mpls(18, 255), "2001:db8:7::1", 63)},
        {"srv6 over ipv4", {"srvroute4 add 10.7.0.0/16 100 0.0.0.0 1 2001:db8::5"}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1().ipv6({.src = "2001:db8::5", .dst = "2001:db8::5", .hlim = 255}), "10.7.0.1", 63)},
        {"srv6 over ipv6", {"srvroute6 add 2001:db8:7::/48 101 :: 1 2001:db8::6"}, udp6(rx(), "2001:db8:7::1", 64),
         udp6(tx1().ipv6({.src = "2001:db8::6", .dst = "2001:db8::6", .hlim = 255}), "2001:db8:7::1", 63)},
        {"polka", {"polroute4 add 10.7.0.0/16 100 0.0.0.0 1 " + id}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1(0x8842).payload(polka(0, 63, 0x0800, id)), "10.7.0.1", 63)},
        {"polka, short route id", {"polroute4 add 10.7.0.0/16 100 0.0.0.0 1 0102"}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1(0x8842).payload(polka(0, 63, 0x0800, "0102")), "10.7.0.1", 63)},
        {"multipath polka", {"mpolroute4 add 10.7.0.0/16 100 0.0.0.0 1 " + id}, udp4(rx(), "10.7.0.1", 64),
         udp4(tx1(0x8842).payload(polka(1, 63, 0x0800, id)), "10.7.0.1", 63)},
        {"ipv6 multipath polka, ttl hidden", {"mpolroute6 add 2001:db8:7::/48 101 :: 1 " + id, "mplsttl6 add 0 0"},
         udp6(rx(), "2001:db8:7::1", 64), udp6(tx1(0x8842).payload(polka(1, 255, 0x86dd, id)), "2001:db8:7::1", 63)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The network is rebuilt for each case, since many install a route for the same prefix and
        // an mplsttl setting would otherwise carry over into the cases after it.
        TearDown();
        SetUp();
        for (auto& l : c.setup) cmd(l);
        EXPECT_EQ(hex(one(c.in, 1)), hex(c.out));
    }
}

TEST_F(IpPush, LocalSidRoutesTheInnerPacketInItsVrf) {
    cmds({"mysrv4 add 1 2001:db8::99 2", "mysrv6 add 1 2001:db8::98 2", "route4 add 172.16.0.0/12 200 0.0.0.0 2",
          "route6 add 2001:db8:77::/48 201 :: 2", "verify4 add 0 1", "route4 add 10.0.0.0/24 200 0.0.0.0 2"});
    Ip6 outer4{.src = "2001:db8::1", .dst = "2001:db8::99"};
    Ip6 outer6{.src = "2001:db8::1", .dst = "2001:db8::98"};

    // The outer header is gone and the inner TTL drops by one only, from 64 to 63.
    EXPECT_EQ(hex(one(udp4(rx().ipv6(outer4), "172.16.1.1", 64), 2)), hex(udp4(tx2(), "172.16.1.1", 63)));
    // The inner packet is counted in VRF 2, where it is routed, and the outer one in VRF 1, where
    // the SID was matched.
    EXPECT_EQ(vrf4(2)->pack, 1);
    EXPECT_EQ(vrf6(1)->pack, 1);
    // The services of the receiving port apply to the inner packet too.
    EXPECT_EQ(route4(2, "10.0.0.1")->rpfPack, 1);

    EXPECT_EQ(hex(one(udp6(rx().ipv6(outer6), "2001:db8:77::1", 64), 2)),
              hex(udp6(tx2(), "2001:db8:77::1", 63)));
    EXPECT_EQ(vrf6(2)->pack, 1);

    // A chain of headers to the same SID unwraps one per pass.
    cmd("mysrv6 add 1 2001:db8::97 1");
    // This SID hands its inner packet back to VRF 1, the VRF it lives in, so the next header with
    // the same destination matches it again. Three wrappers come off and the innermost hop limit
    // still falls only from 64 to 63.
    Ip6 self{.src = "2001:db8::1", .dst = "2001:db8::97"};
    EXPECT_EQ(hex(one(udp6(rx().ipv6(self).ipv6(self).ipv6(self), "2001:db8:1::2", 64), 1)),
              hex(udp6(tx1(), "2001:db8:1::2", 63)));

    // The inner packet's version must be what the SID announces.
    int64_t drops = stat(0).drop.pack;
    // An IPv6 packet is sent to the SID that mysrv4 set up, which takes IPv4 inside.
    EXPECT_TRUE(inject(0, udp6(rx().ipv6(outer4), "2001:db8:77::1", 64)).empty());
    EXPECT_EQ(stat(0).drop.pack, drops + 1);
    // An inner header cut short by the outer payload length drops.
    Bytes shortInner = udp6(rx().ipv6(outer6), "2001:db8:77::1", 64);
    // Overwrites the outer payload length, bytes 4 and 5 of the IPv6 header behind 14 bytes of
    // Ethernet. The value 39 is one byte less than the inner IPv6 header needs, though the frame
    // itself still holds all of it.
    shortInner[14 + 4] = 0;
    shortInner[14 + 5] = 39;
    EXPECT_TRUE(inject(0, shortInner).empty());
    EXPECT_EQ(stat(0).drop.pack, drops + 2);
}

TEST_F(IpPush, SamplerCopiesEveryNthRoutedPacket) {
    cmd("sampler4 add 1 2");
    // The copy is four bytes of prefix and then the frame with the Ethernet header it arrived with
    // but the TTL already lowered to 63.
    Bytes copy = cat({{0x80, 0, 0, 0}, udp4(rx(), "10.0.1.2", 63)});
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        auto out = inject(0, udp4(rx(), "10.0.1.2", 64));
        // With a rate of 2 the first packet is sampled, the second is not and the third is again.
        // A copy is sent ahead of the routed frame, so it is out[0] and the routed frame is the
        // last.
        ASSERT_EQ(out.size(), i == 1 ? 1u : 2u);
        if (i != 1) {
            EXPECT_EQ(out[0].port, 3);
            EXPECT_EQ(hex(out[0].bytes), hex(copy));
        }
        EXPECT_EQ(hex(out.back().bytes), hex(udp4(tx1(), "10.0.1.2", 63)));
    }
    EXPECT_EQ(stat(3).tx.pack, 2);

    // IPv4 and IPv6 sample separately: with only the IPv6 sampler left, an IPv4 packet yields a
    // single frame.
    cmds({"sampler4 del 1 2", "sampler6 add 1 1"});
    EXPECT_EQ(inject(0, udp4(rx(), "10.0.1.2", 64)).size(), 1u);
    auto out = inject(0, udp6(rx(), "2001:db8:1::2", 64));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex(out[0].bytes), hex(cat({{0x80, 0, 0, 0}, udp6(rx(), "2001:db8:1::2", 63)})));
}

// When no buffer is left for the copy, the packet itself is dropped and counted; it is not
// forwarded without its sample.
TEST_F(IpPush, SampledFrameWithoutASpareBufferDrops) {
    cmd("sampler4 add 1 1");
    unsigned char* spare = pkt.bufs[2];
    void* hnd = pkt.bufHnds[2];
    // Pointer and handle are cleared together, so the slot looks empty to the sampler.
    pkt.bufs[2] = nullptr;
    pkt.bufHnds[2] = nullptr;
    int64_t drops = stat(0).drop.pack;
    EXPECT_TRUE(inject(0, udp4(rx(), "10.0.1.2", 64)).empty());
    EXPECT_EQ(stat(0).drop.pack, drops + 1);
    // The cleared slot no longer refers to this memory, so the test releases it through the saved
    // handle.
    std::free(hnd);
    (void)spare;
}

}  // namespace
}  // namespace zt
