// IPv4 and IPv6 forwarding through the whole pipeline: frames in on port 0,
// what leaves compared byte for byte with frames built independently.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ip/acl.h"
#include "tests/core/pipeline_fixture.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using IpForward = IpNet;

// Twelve bytes put a whole IPv4 datagram at 20 + 8 + 12 = 40 bytes and an IPv6 one at 40 + 8 + 12
// = 60. The path-MTU limits, the byte counters and the malformed lengths further down are worked
// out from these sizes, so changing the length means recalculating them.
Bytes udpData() { return Bytes(12, 0x5a); }

// Returns the unfinished Frame, not Bytes, so a caller can still append with payload() or pad().
// Passing rx() gives a frame to inject and passing tx1() or tx2() the frame expected back, with
// the same IP and UDP content.
Frame udp4(Frame f, const std::string& dst, int ttl, const std::string& src = "10.0.0.1") {
    return f.ipv4(src, dst, ttl).udp(1000, 2000).payload(udpData());
}

Frame udp6(Frame f, const std::string& dst, int hlim, const std::string& src = "2001:db8::1") {
    return f.ipv6(src, dst, hlim).udp(1000, 2000).payload(udpData());
}

// A setting of 0 means plain decrement. Any other value is written as it stands, with no decrement
// after it, so 64 with an ingress setting of 255 leaves as 255. The egress setting wins over the
// ingress one: 64 with 5 in and 9 out leaves as 9.
TEST_F(IpForward, TtlIsRewrittenWithAValidChecksum) {
    struct Case {
        int ttlIn, setIn, setOut, ttlOut;
    } cases[] = {
        {64, 0, 0, 63}, {3, 0, 0, 2}, {255, 0, 0, 254}, {64, 255, 0, 255},
        {200, 0, 1, 1}, {64, 5, 9, 9}, {7, 200, 0, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ttl " << c.ttlIn << " in " << c.setIn << " out " << c.setOut);
        // The fixture is not rebuilt between rows, so both settings are written each time, zeros
        // included. The last row expects 200 and would see 9 if its egress 0 did not replace the
        // value of the row before.
        cmds({"ttlset4in add 0 " + std::to_string(c.setIn), "ttlset4out add 1 " + std::to_string(c.setOut)});
        // The id moves with the TTL so that rows start from different header checksums.
        Ip4 in{.src = "10.0.0.1", .dst = "10.0.1.2", .ttl = c.ttlIn, .id = 0x1234 + c.ttlIn};
        Ip4 out = in;
        out.ttl = c.ttlOut;
        // The expected header's checksum is computed from scratch.
        EXPECT_EQ(hex(one(rx().ipv4(in).udp(1, 2).payload(udpData()), 1)),
                  hex(tx1().ipv4(out).udp(1, 2).payload(udpData())));
    }
}

// The datagram is 20 + 8 = 28 bytes, which makes 42 with the Ethernet header. The other 18 bytes
// of the 60-byte frame are padding that the IP total length does not cover.
TEST_F(IpForward, EthernetPaddingIsCutAndCountersCountTheDatagram) {
    Bytes in = rx().ipv4("10.0.0.1", "10.0.1.2", 64).icmpEcho(7, 1).pad(60);
    ASSERT_EQ(in.size(), 60u);
    Bytes out = one(in, 1);
    EXPECT_EQ(hex(out), hex(tx1().ipv4("10.0.0.1", "10.0.1.2", 63).icmpEcho(7, 1)));
    EXPECT_EQ(out.size(), 42u);
    EXPECT_EQ(vrf4(1)->pack, 1);
    // 42 = 14 + 28: the Ethernet header counts, the padding does not. The drop counter differs, as
    // it starts at the IP header.
    EXPECT_EQ(vrf4(1)->byte, 42);
    EXPECT_EQ(route4(1, "10.0.1.2")->pack, 1);
    EXPECT_EQ(route4(1, "10.0.1.2")->byte, 42);
    EXPECT_EQ(neigh(100)->pack, 1);
    EXPECT_EQ(neigh(100)->byte, 42);
}

TEST_F(IpForward, HostRouteOfANeighbourBeatsTheCoveringRoute) {
    cmd("route4 add 10.0.0.0/8 200 0.0.0.0 1");
    EXPECT_EQ(one(udp4(rx(), "10.0.1.2", 64), 1), Bytes(udp4(tx1(), "10.0.1.2", 63)));
    EXPECT_EQ(one(udp4(rx(), "10.5.5.5", 64), 2), Bytes(udp4(tx2(), "10.5.5.5", 63)));

    // Re-adding the prefix switches its next hop and restarts its counters;
    // the stored address keeps the bits beyond the prefix length.
    cmd("route4 add 10.1.2.3/8 100 0.0.0.0 1");
    route4_entry* r = route4(1, "10.5.5.5");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pack, 0);
    EXPECT_EQ(r->addr[0], 0x0a010203u);
    EXPECT_EQ(r->msk, 8);
    EXPECT_EQ(one(udp4(rx(), "10.5.5.5", 64), 1), Bytes(udp4(tx1(), "10.5.5.5", 63)));
    EXPECT_EQ(route4(1, "10.5.5.5")->pack, 1);

    // Removing the covering route leaves the neighbour's host route.
    cmd("route4 del 10.0.0.0/8 100 0.0.0.0 1");
    EXPECT_EQ(one(udp4(rx(), "10.0.1.2", 64), 1), Bytes(udp4(tx1(), "10.0.1.2", 63)));
    EXPECT_EQ(route4(1, "10.5.5.5"), nullptr);
    EXPECT_EQ(route4(1, "10.0.1.2")->msk, 32);
}

TEST_F(IpForward, RoutesOutsideTheAddressWidthAreIgnored) {
    cmds({"route4 add 10.0.0.0/33 200 0.0.0.0 1", "route4 add 10.0.0.0/-1 200 0.0.0.0 1",
          "route6 add 2001:db8::/129 201 :: 1"});
    // The two addresses lie outside the fixture's host routes, so a hit could come only from one
    // of the rejected prefixes.
    EXPECT_EQ(route4(1, "10.9.9.9"), nullptr);
    EXPECT_EQ(route6(1, "2001:db8::9"), nullptr);
}

// Everything the controller must see but may be spared when the budget is
// spent: with budget the frame goes to the CPU port under the punt header,
// without it the frame drops and is counted.
TEST_F(IpForward, RateLimitedPunts) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        Bytes frame;
    } cases[] = {
        {"no route", {}, udp4(rx(), "192.0.2.1", 64)},
        {"ttl 2", {}, udp4(rx(), "10.0.1.2", 2)},
        {"ttl 0", {}, udp4(rx(), "10.0.1.2", 0)},
        {"ingress path mtu", {"pmtud4in add 0 60"}, udp4(rx(), "10.0.1.2", 64).payload(Bytes(21, 1))},
        {"egress path mtu", {"pmtud4out add 1 60"}, udp4(rx(), "10.0.1.2", 64).payload(Bytes(21, 1))},
        {"no route for the source", {"verify4 add 0 1"}, udp4(rx(), "10.0.1.2", 64, "198.51.100.1")},
        {"source behind another port", {"verify4 add 0 2"}, udp4(rx(), "10.0.1.2", 64, "10.0.2.2")},
        {"hop limit 2", {}, udp6(rx(), "2001:db8:1::2", 2)},
        {"ipv6 no route", {}, udp6(rx(), "2001:db8:99::1", 64)},
        {"ipv6 ingress path mtu", {"pmtud6in add 0 80"}, udp6(rx(), "2001:db8:1::2", 64).payload(Bytes(21, 1))},
        {"ipv6 egress path mtu", {"pmtud6out add 1 80"}, udp6(rx(), "2001:db8:1::2", 64).payload(Bytes(21, 1))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the tables for each row, so that a limit or verify mode set by one row cannot
        // decide the outcome of the next.
        TearDown();
        SetUp();
        for (auto& l : c.setup) cmd(l);
        punts = 10;
        auto out = inject(0, c.frame);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 3);
        // Four bytes of receiving port, here 0, then the two MAC addresses as they arrived: a
        // punted frame does not get the neighbour's addresses. The header accounts for the 4 extra
        // bytes in the size check below.
        EXPECT_EQ(hex(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 16)),
                  hex(Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0xaa}));
        EXPECT_EQ(out[0].bytes.size(), c.frame.size() + 4);
        EXPECT_EQ(punts, 9);

        // The budget has to be negative to be spent. At 0 one more frame would still get through
        // and take it to -1, as the policing test below shows.
        punts = -1;
        int64_t drops = stat(0).drop.pack;
        EXPECT_TRUE(inject(0, c.frame).empty());
        EXPECT_EQ(stat(0).drop.pack, drops + 1);
    }
}

// A path-MTU limit lets a packet of exactly its size through.
TEST_F(IpForward, PacketsAtThePathMtuAreForwarded) {
    // The limit applies to the IP datagram without its Ethernet header: 40 + 21 = 61 for IPv4 and
    // 60 + 21 = 81 for IPv6. One byte less in the setting gives the punts tested above.
    struct Case {
        std::string setting;
        bool v6;
    } cases[] = {{"pmtud4in add 0 61", false}, {"pmtud4out add 1 61", false},
                 {"pmtud6in add 0 81", true}, {"pmtud6out add 1 81", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        TearDown();
        SetUp();
        cmd(c.setting);
        Bytes extra(21, 1);
        if (c.v6)
            EXPECT_EQ(hex(one(udp6(rx(), "2001:db8:1::2", 64).payload(extra), 1)),
                      hex(udp6(tx1(), "2001:db8:1::2", 63).payload(extra)));
        else
            EXPECT_EQ(hex(one(udp4(rx(), "10.0.1.2", 64).payload(extra), 1)),
                      hex(udp4(tx1(), "10.0.1.2", 63).payload(extra)));
    }
}

// These frames reach the CPU port with the budget already at -1, and they must not lower it
// either, or they would eat into what the rate-limited punts share.
TEST_F(IpForward, UnconditionalPuntsIgnoreTheBudget) {
    cmds({"myaddr4 add 10.0.0.254/32 0.0.0.0 1", "myaddr6 add 2001:db8::fe/128 :: 1"});
    // Next header 0 announces hop-by-hop options, and protocol 46 below is RSVP. Both destinations
    // have a host route, so without the special case the frames would simply be forwarded to port
    // 1.
    Ip6 hbh{.src = "2001:db8::1", .dst = "2001:db8:1::2", .next = 0};
    Ip4 rsvp{.src = "10.0.0.1", .dst = "10.0.1.2", .proto = 46};
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"rsvp with a route", rx().ipv4(rsvp).payload(Bytes(8, 0))},
        {"hop-by-hop options", rx().ipv6(hbh).payload(unhex("3b 00 01 04 00000000"))},  // no next header, PadN
        {"our ipv4 address without copp", udp4(rx(), "10.0.0.254", 64)},
        {"our ipv6 address without copp", udp6(rx(), "2001:db8::fe", 64)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        punts = -1;
        auto out = inject(0, c.frame);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 3);
        EXPECT_EQ(punts, -1);
    }
}

TEST_F(IpForward, DropsAreCountedAndNothingLeaves) {
    // Several rows are near neighbours of the punt cases. A source with no route is punted, but
    // one under a drop route is dropped in either verify mode. A frame for our own address is
    // punted without a policing table and dropped when the table exists but holds no rule.
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        Bytes frame;
    } cases[] = {
        {"drop route", {"droproute4 add 10.66.0.0/16 1"}, udp4(rx(), "10.66.1.1", 64)},
        {"ipv6 drop route", {"droproute6 add 2001:db8:66::/48 1"}, udp6(rx(), "2001:db8:66::1", 64)},
        {"neighbour missing", {"route4 add 10.66.0.0/16 999 0.0.0.0 1"}, udp4(rx(), "10.66.1.1", 64)},
        {"egress port has no entry", {"neigh4 add 300 10.66.0.1 02:00:00:00:00:03 1 02:00:00:00:00:04 9"},
         udp4(rx(), "10.66.0.1", 64)},
        {"source under a drop route, loose", {"verify4 add 0 1", "droproute4 add 10.0.0.0/24 1"},
         udp4(rx(), "10.0.1.2", 64)},
        {"source under a drop route, strict", {"verify4 add 0 2", "droproute4 add 10.0.0.0/24 1"},
         udp4(rx(), "10.0.1.2", 64)},
        {"unknown vrf", {"portvrf add 0 77"}, udp4(rx(), "10.0.1.2", 64)},
        {"copp table without rules", {"myaddr4 add 10.0.0.254/32 0.0.0.0 1"}, udp4(rx(), "10.0.0.254", 64)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (auto& l : c.setup) cmd(l);
        // The row's name doubles as a switch. Renaming it in the table alone would leave coppacl
        // unset, and the frame would then be punted instead of dropped.
        if (std::string(c.name) == "copp table without rules") {
            // The rule commands are not here yet; an existing, empty table is
            // what their first use leaves behind.
            table_init(&vrf4(1)->coppacl, sizeof(acl4_rule), 1);
            table_resize(&vrf4(1)->coppacl, 1);
        }
        // Read before injecting, because the checks look at the increase. For a udp4 frame of 54
        // bytes the byte counter must grow by 40.
        int64_t drops = stat(0).drop.pack, bytes = stat(0).drop.byte;
        EXPECT_TRUE(inject(0, c.frame).empty());
        EXPECT_EQ(stat(0).drop.pack, drops + 1);
        // Counted from the IP header on.
        EXPECT_EQ(stat(0).drop.byte, bytes + int64_t(c.frame.size()) - 14);
    }
}

// Truncated and inconsistent headers: nothing may be read past the frame,
// and nothing leaves.
TEST_F(IpForward, MalformedHeadersDrop) {
    Bytes ip4 = udp4(Frame(), "10.0.1.2", 64);  // a 40-byte datagram
    Bytes ip6 = udp6(Frame(), "2001:db8:1::2", 64);
    // Puts an intact Ethernet header in front of any body, addressed to the router, so that the IP
    // header is the part at fault.
    auto eth = [](int type, Bytes body) {
        Bytes f = Frame().eth(kOurMac, kRxMac, type);
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    // Takes the bytes by value, so ip4 and ip6 stay intact for the other rows and calls can be
    // nested to change two bytes.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // The payload length is set to 4 and the datagram cut to 40 + 4 = 44 bytes, so length and data
    // agree. What fails is the fragment header, which needs 8 bytes.
    Bytes frag6 = ip6;
    frag6[6] = 44;  // a fragment header announced in a 4-byte payload
    frag6[4] = 0;
    frag6[5] = 4;
    frag6.resize(44);
    // Header length 4 means 16 bytes, under the minimum of 20, and 15 means 60, more than the
    // 40-byte datagram. Bytes 2 and 3 hold the IPv4 total length: 0x03e8 is 1000, and 41 is one
    // too many. The IPv6 payload is 20 bytes, so 21 reaches past the end.
    struct Case {
        const char* name;
        Bytes frame;
    } cases[] = {
        {"ipv4 shorter than 20 bytes", eth(0x0800, cut(ip4, 19))},
        {"ipv4 header length 4", eth(0x0800, with(ip4, 0, 0x44))},
        {"ipv4 header longer than the datagram", eth(0x0800, with(ip4, 0, 0x4f))},
        {"ipv4 total length beyond the frame", eth(0x0800, with(with(ip4, 2, 0x03), 3, 0xe8))},
        {"ipv4 total length one past the frame", eth(0x0800, with(ip4, 3, 41))},
        {"ipv4 version 6", eth(0x0800, with(ip4, 0, 0x65))},
        {"ipv6 shorter than 40 bytes", eth(0x86dd, cut(ip6, 39))},
        {"ipv6 payload beyond the frame", eth(0x86dd, with(ip6, 5, 21))},
        {"ipv6 version 4", eth(0x86dd, with(ip6, 0, 0x45))},
        {"ipv6 fragment header cut", eth(0x86dd, frag6)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t drops = stat(0).drop.pack;
        EXPECT_TRUE(inject(0, c.frame).empty());
        EXPECT_EQ(stat(0).drop.pack, drops + 1);
    }
}

TEST_F(IpForward, HopLimitIsRewritten) {
    struct Case {
        int in, setIn, setOut, out;
    } cases[] = {{64, 0, 0, 63}, {3, 0, 0, 2}, {64, 255, 0, 255}, {64, 0, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hop limit " << c.in);
        cmds({"ttlset6in add 0 " + std::to_string(c.setIn), "ttlset6out add 1 " + std::to_string(c.setOut)});
        // The 74-byte frame is padded to 90, and the expected frame has no padding, so each row
        // also checks that IPv6 cuts the 16 extra bytes.
        EXPECT_EQ(hex(one(udp6(rx(), "2001:db8:1::2", c.in).pad(90), 1)),
                  hex(udp6(tx1(), "2001:db8:1::2", c.out)));
    }
    // The loop does not rebuild the fixture, so the counters add up over its four rows.
    EXPECT_EQ(vrf6(1)->pack, 4);
    // The hop limit does not alter the size, so any value serves here. Each frame counts 14 + 60 =
    // 74 bytes, 296 in total.
    EXPECT_EQ(neigh(101)->byte, 4 * int64_t(Bytes(udp6(tx1(), "2001:db8:1::2", 1)).size()));
}

TEST_F(IpForward, SourceVerification) {
    // Loose mode accepts a source with any usable route, the default route included. Strict mode
    // also wants the route's neighbour to sit on the receiving port: neighbour 200 is on port 2
    // and fails, neighbour 300 is on port 0 and passes. A neighbour that does not exist fails as
    // well, and failing means a punt.
    struct Case {
        const char* name;
        int mode;
        std::vector<std::string> setup;
        std::string src;
        int port;  // 1: forwarded, 3: punted
    } cases[] = {
        {"loose, default route", 1, {"route4 add 0.0.0.0/0 200 0.0.0.0 1"}, "10.9.9.9", 1},
        {"strict, default route out of another port", 2, {"route4 add 0.0.0.0/0 200 0.0.0.0 1"}, "10.9.9.9", 3},
        {"strict, default route back out of the receiving port", 2,
         {"neigh4 add 300 10.0.0.9 02:00:00:00:00:09 1 02:00:00:00:00:01 0", "route4 add 0.0.0.0/0 300 0.0.0.0 1"},
         "10.9.9.9", 1},
        {"strict, any mode above 1", 7, {"route4 add 0.0.0.0/0 200 0.0.0.0 1"}, "10.9.9.9", 3},
        {"strict, route to a missing neighbour", 2, {"route4 add 0.0.0.0/0 999 0.0.0.0 1"}, "10.9.9.9", 3},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (auto& l : c.setup) cmd(l);
        cmd("verify4 add 0 " + std::to_string(c.mode));
        auto out = inject(0, udp4(rx(), "10.0.1.2", 64, c.src));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, c.port);
        // The source's route counts the check whatever it decides.
        EXPECT_EQ(route4(1, c.src)->rpfPack, 1);
        // The full frame, 14 + 40 bytes.
        EXPECT_EQ(route4(1, c.src)->rpfByte, 54);
        EXPECT_EQ(route4(1, c.src)->pack, 0);
    }
}

TEST_F(IpForward, Ipv6SourceVerification) {
    // The source's route leads to neighbour 201 on port 2 while the frame arrives on port 0.
    // Strict mode therefore punts it, and loose mode below lets the same frame through.
    cmds({"verify6 add 0 2", "route6 add 2001:db8::/64 201 :: 1"});
    auto out = inject(0, udp6(rx(), "2001:db8:1::2", 64));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 3);
    cmd("verify6 add 0 1");
    EXPECT_EQ(one(udp6(rx(), "2001:db8:1::2", 64), 1), Bytes(udp6(tx1(), "2001:db8:1::2", 63)));
    // Both frames were checked against this route, the punted one and the forwarded one.
    EXPECT_EQ(route6(1, "2001:db8::1")->rpfPack, 2);
}

// With a control-plane policing table, fragments for our addresses go to
// the controller only while the budget lasts.
TEST_F(IpForward, FragmentForUsUnderPolicingIsRateLimited) {
    // Own addresses alone are not enough for this test: without a coppacl, frames for them are
    // punted whatever the budget says. Both address families therefore get an empty table below.
    cmds({"myaddr4 add 10.0.0.254/32 0.0.0.0 1", "myaddr6 add 2001:db8::fe/128 :: 1"});
    table_init(&vrf4(1)->coppacl, sizeof(acl4_rule), 1);
    table_resize(&vrf4(1)->coppacl, 1);
    table_init(&vrf6(1)->coppacl, sizeof(acl6_rule), 1);
    table_resize(&vrf6(1)->coppacl, 1);
    // 0x2000 is the more-fragments flag with offset 0, so this is a first fragment. The IPv6 frame
    // says the same in its fragment header, where the byte 1 is the more-fragments bit.
    Ip4 frag4{.src = "10.0.0.1", .dst = "10.0.0.254", .frag = 0x2000};
    Ip6 frag6{.src = "2001:db8::1", .dst = "2001:db8::fe", .next = 44};
    Bytes frames[] = {rx().ipv4(frag4).udp(1, 2).payload(udpData()),
                      rx().ipv6(frag6).payload({17, 0, 0, 1, 0, 0, 0, 9}).udp(1, 2)};
    for (const Bytes& f : frames) {
        // 0 is the last value that still lets a frame through. The first injection takes it to -1,
        // and the second, identical one is dropped.
        punts = 0;
        auto out = inject(0, f);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 3);
        EXPECT_EQ(punts, -1);
        int64_t drops = stat(0).drop.pack;
        EXPECT_TRUE(inject(0, f).empty());
        EXPECT_EQ(stat(0).drop.pack, drops + 1);
    }
}

// The flow hash a bundle member is chosen by: addresses and protocol, and
// the ports for TCP and UDP only.
TEST_F(IpForward, FlowHashFoldsAddressesProtocolAndPorts) {
    // The hash is a plain XOR in host byte order. For the UDP row the addresses give 0x103,
    // protocol 17 makes that 0x112, and ports 1000 and 2000 bring it to 0x52a. Swapping source and
    // destination gives the same value, so both directions of a flow hash alike.
    const uint32_t src4 = 0x0a000001, dst4 = 0x0a000102;
    // IPv6 words of 2001:db8::1 and 2001:db8:1::2.
    const uint32_t words6 = 0x20010db8 ^ 0x00000001 ^ 0x20010db8 ^ 0x00010000 ^ 0x00000002;
    Ip6 frag{.src = "2001:db8::1", .dst = "2001:db8:1::2", .next = 44};
    Bytes fragHeader{17, 0, 0, 1, 0, 0, 0, 9};  // first fragment of a UDP datagram, more to come
    // Ports 0x1234 and 0x5678. In the fragment row the expected protocol is 17, taken from the
    // fragment header, and not the 44 of the IPv6 header.
    Bytes udpHeader{0x12, 0x34, 0x56, 0x78, 0, 8, 0, 0};
    Ip4 gre{.src = "10.0.0.1", .dst = "10.0.1.2", .proto = 47};
    struct Case {
        const char* name;
        Bytes frame;
        uint32_t hash;
    } cases[] = {
        {"udp", udp4(rx(), "10.0.1.2", 64), src4 ^ dst4 ^ 17 ^ 1000 ^ 2000},
        {"tcp", rx().ipv4("10.0.0.1", "10.0.1.2").tcp({.sport = 5555, .dport = 443}), src4 ^ dst4 ^ 6 ^ 5555 ^ 443},
        {"icmp echo", rx().ipv4("10.0.0.1", "10.0.1.2").icmpEcho(0x77, 1), src4 ^ dst4 ^ 1},
        // Bytes where ports would be are not ports for other protocols.
        {"gre", rx().ipv4(gre).payload({0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}), src4 ^ dst4 ^ 47},
        {"ipv6 udp", udp6(rx(), "2001:db8:1::2", 64), words6 ^ 17 ^ 1000 ^ 2000},
        {"ipv6 fragment: protocol and ports behind the fragment header",
         rx().ipv6(frag).payload(fragHeader).payload(udpHeader), words6 ^ 17 ^ 0x1234 ^ 0x5678},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        pkt.hash = 0xdeadbeef;  // the frame starts from 0 whatever the context held
        ASSERT_EQ(inject(0, c.frame).size(), 1u);
        // Read from the packet context after the frame has gone through, so nothing else may be
        // injected between the two lines.
        EXPECT_EQ(pkt.hash, c.hash);
    }
}

// Kinds no command puts into this table, and kinds whose stage is not here
// (bridging of an SRv6 SID), drop after counting on their route.
TEST_F(IpForward, RouteKindsWithoutAnActionDrop) {
    struct Case {
        const char* name;
        int v6;
        int32_t kind;
    } cases[] = {
        {"kind 0", 0, 0}, {"kind 12", 0, 12}, {"kind 6 in the ipv4 table", 0, 6}, {"kind -1", 1, -1},
        {"bridged SRv6 SID in the ipv4 table", 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Bytes frame;
        // Points at the counter of the route under test, so that the checks after the branch serve
        // both address families.
        int64_t* pack;
        if (c.v6) {
            route6_entry r{};
            r.msk = 48;
            r.addr[0] = 0x20010db8;
            r.addr[1] = 0x00660000;
            r.cmd = c.kind;
            r.target[0] = 1;
            tree_add(&vrf6(1)->routes, &r);
            frame = udp6(rx(), "2001:db8:66::1", 64);
            pack = &route6(1, "2001:db8:66::1")->pack;
        } else {
            route4_entry r{};
            r.msk = 16;
            r.addr[0] = 0x0a420000;
            r.cmd = c.kind;
            // Neighbour 100 exists, so the drop cannot be put down to a missing next hop.
            r.nexthop = 100;
            r.target[0] = 1;
            tree_add(&vrf4(1)->routes, &r);
            frame = udp4(rx(), "10.66.1.1", 64);
            pack = &route4(1, "10.66.1.1")->pack;
        }
        int64_t drops = stat(0).drop.pack;
        EXPECT_TRUE(inject(0, frame).empty());
        EXPECT_EQ(stat(0).drop.pack, drops + 1);
        // The route counts the frame before its kind is acted on, so a dropped frame still shows
        // up here.
        EXPECT_EQ(*pack, 1);
    }
}

// Behind a VLAN tag the subinterface is the receiving port: strict source
// verification wants it as the neighbour's interface, and sampled copies
// name it.
TEST_F(IpForward, SubinterfaceIsTheReceivingPort) {
    cmds({"portvlan add 10 0 100", "portvrf add 10 1", "verify4 add 10 2",
          "neigh4 add 300 10.0.0.9 02:00:00:00:00:09 1 " + kOurMac + " 10",
          "route4 add 10.0.0.0/24 300 0.0.0.0 1", "neigh4 add 301 10.0.5.9 02:00:00:00:00:09 1 " + kOurMac + " 0",
          "route4 add 10.0.5.0/24 301 0.0.0.0 1", "sampler4 add 1 1"});
    auto tagged = [](const std::string& src) { return udp4(rx().vlan(100), "10.0.1.2", 64, src); };

    auto out = inject(0, tagged("10.0.0.1"));
    // The sampled copy comes out ahead of the forwarded frame, and the checks below rely on that
    // order.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, 3);
    // The copy's header is the top bit plus interface 10. Behind it the frame has lost its VLAN
    // tag and has its TTL lowered to 63, but still carries the MAC addresses it arrived with.
    EXPECT_EQ(hex(out[0].bytes), hex(cat(be32(0x8000000a), udp4(rx(), "10.0.1.2", 63))));
    EXPECT_EQ(out[1].port, 1);
    EXPECT_EQ(hex(out[1].bytes), hex(udp4(tx1(), "10.0.1.2", 63)));

    // A source whose neighbour sits on the physical port, not the
    // subinterface, fails the strict check.
    out = inject(0, tagged("10.0.5.1"));
    // A frame that fails the check leaves no sampled copy, just the punt. Its header holds 10
    // without the top bit, naming the subinterface and not port 0.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 3);
    EXPECT_EQ(hex(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4)), hex(be32(10)));
    EXPECT_EQ(route4(1, "10.0.5.1")->rpfPack, 1);
}

// The layer-4 header starts where the header length says, not at 20 bytes.
TEST_F(IpForward, HeaderOptionsMoveTheLayer4Header) {
    cmd("tcpmss4in add 0 1400");
    Bytes alert{0x94, 0x04, 0x00, 0x00};  // router alert
    // Builds both the input and the expected frame. The 4 option bytes make the IP header 24 bytes
    // long, so the TCP header starts at 24. Clamping from offset 20 would walk the wrong bytes and
    // miss the MSS of 1460 that has to become 1400.
    auto syn = [&](Frame f, int ttl, int mss) {
        return f.ipv4({.src = "10.0.0.1", .dst = "10.0.1.2", .ttl = ttl, .options = alert}).tcp({.mss = mss});
    };
    EXPECT_EQ(hex(one(syn(rx(), 64, 1460), 1)), hex(syn(tx1(), 63, 1400)));
}

}  // namespace
}  // namespace zt
