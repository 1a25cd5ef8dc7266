// VLAN and QinQ subinterfaces: tags in, tags out, their counters.
#include "l2/vlan.h"

#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

using Vlan = Forwarding;

// Punted frames come out of this port, and packet-outs are injected into it.
constexpr int kCpu = 3;

// The key is the tag together with the port it arrives on. For the inner tag of a QinQ frame that
// port is the outer subinterface, as in received(20, 200). The result is null once the mapping is
// deleted.
vlanin_entry* received(int vlan, int port) {
    vlanin_entry k{};
    k.vlan = vlan;
    k.port = port;
    return zelko::find(vlanin_table, k);
}
// The transmit side is keyed by the subinterface number alone, which is what a packet-out names.
vlanout_entry* sent(int subif) {
    vlanout_entry k{};
    k.id = subif;
    return zelko::find(vlanout_table, k);
}

// The tags are added without an inner ethertype, so the payload has to open with 0x0806 itself,
// directly behind the last tag.
Bytes arpTagged(std::initializer_list<std::pair<int, int>> tags) {  // (vlan, priority), outer first
    Frame b;
    b.eth(kDst, kSrc);
    for (auto [vlan, pcp] : tags) b.vlan(vlan, pcp);
    return b.payload(cat(be16(0x0806), arpBody())).bytes();
}

TEST_F(Vlan, TaggedFrameBecomesTheSubinterfaceAndIsPuntedAsIt) {
    cmd("portvlan add 200 1 100");
    // Priority 5 with id 100 makes the tag a064 on the wire, yet the lookup must still find 100.
    Bytes f = arpTagged({{100, 5}});  // priority bits are not part of the id
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    // The subinterface's number, the received MACs, the frame from the inner ethertype.
    EXPECT_EQ(hex(out[0].bytes), hex(punted(200, f, 16)));
    ASSERT_TRUE(received(100, 1));
    EXPECT_EQ(received(100, 1)->pack, 1);
    // The mapping counts the whole frame, MACs and tag included, whereas the port's drop counter
    // leaves out the first 14 bytes.
    EXPECT_EQ(received(100, 1)->byte, int64_t(f.size()));
    EXPECT_EQ(stat(1).rxVlan.pack, 1);
    EXPECT_EQ(pkt.hash, 100u);
}

TEST_F(Vlan, TaggedIpv4CountsInBothEthertypeCountersOfThePhysicalPort) {
    cmds({"portvlan add 200 1 100", "portvrf add 200 7"});
    Bytes f = Frame().eth(kDst, kSrc).vlan(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes();
    inject(1, f);
    EXPECT_EQ(stat(1).rxVlan.pack, 1);
    EXPECT_EQ(stat(1).rxIpv4.pack, 1);
}

// The subinterface routes in its own VRF, not in the physical port's.
TEST_F(Vlan, TaggedFrameIsRoutedInTheSubinterfacesVrf) {
    const std::string d7 = "02:00:00:00:07:02", s7 = "02:00:00:00:07:01";
    const std::string d1 = "02:00:00:00:01:02", s1 = "02:00:00:00:01:01";
    // Both VRFs hold the same prefix, but VRF 7 sends it to port 2 and VRF 1 to port 0, so the
    // output port shows which table was used.
    cmds({"portvlan add 200 1 100", "portvrf add 200 7", "portvrf add 1 1", "portvrf add 2 7", "portvrf add 0 1",
          "neigh4 add 70 10.7.0.2 " + d7 + " 7 " + s7 + " 2", "route4 add 10.9.0.0/16 70 0.0.0.0 7",
          "neigh4 add 10 10.1.0.2 " + d1 + " 1 " + s1 + " 0", "route4 add 10.9.0.0/16 10 0.0.0.0 1"});
    struct Case {
        const char* name;
        Bytes in;
        int port;
        std::string dmac, smac;
    };
    const Case cases[] = {
        {"tagged", Frame().eth(kDst, kSrc).vlan(100).ipv4("10.0.0.1", "10.9.0.1", 64).udp(1, 2).payload(Bytes(18, 1)),
         2, d7, s7},
        {"untagged", Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1", 64).udp(1, 2).payload(Bytes(18, 1)), 0, d1, s1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(1, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, c.port);
        // Routing takes the TTL from 64 to 63, and the tagged case must leave without its tag.
        Bytes want = Frame().eth(c.dmac, c.smac).ipv4("10.0.0.1", "10.9.0.1", 63).udp(1, 2).payload(Bytes(18, 1));
        EXPECT_EQ(hex(out[0].bytes), hex(want));
    }
}

TEST_F(Vlan, UnknownTagDropsEvenWithoutPortEntry) {
    cmd("portvlan add 200 1 100");
    // One miss for each half of the key: a wrong tag on the right port, then the right tag on a
    // port without the mapping.
    for (auto [port, vlan] : {std::pair{1, 101}, std::pair{2, 100}}) {
        resetHost();
        Bytes f = arpTagged({{vlan, 0}});
        EXPECT_TRUE(inject(port, f).empty());
        EXPECT_EQ(stat(port).drop.pack, 1);
        EXPECT_EQ(stat(port).drop.byte, int64_t(f.size() - 14));
    }
    EXPECT_EQ(received(100, 1)->pack, 0);
}

TEST_F(Vlan, OtherTpidsAreNotTags) {
    cmd("portvlan add 200 1 100");
    // The bytes behind 0x88a8 carry id 100, which would match the mapping if this ethertype were
    // read as a tag.
    Bytes f = Frame().eth(kDst, kSrc, 0x88a8).payload(cat(unhex("0064 0806"), arpBody())).bytes();
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, f)));  // an unlisted ethertype, rate-limited punt
    EXPECT_EQ(punts, 9);
}

TEST_F(Vlan, QinqFramePassesTheStageTwice) {
    // The second mapping is looked up with port 200, the result of the first, so tag 20 is found
    // only after tag 10 has been resolved.
    cmds({"portvlan add 200 1 10", "portqinq add 300 1 200 10 20"});
    Bytes f = arpTagged({{10, 0}, {20, 3}});
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 1u);
    // The punted copy resumes at byte 20: 12 bytes of MACs and two 4-byte tags are skipped.
    EXPECT_EQ(hex(out[0].bytes), hex(punted(300, f, 20)));
    EXPECT_EQ(received(10, 1)->pack, 1);
    EXPECT_EQ(received(20, 200)->pack, 1);
    // One frame counts twice on the physical port, once for each tag.
    EXPECT_EQ(stat(1).rxVlan.pack, 2);
    // Each pass folds its id into the hash by XOR, here 10 ^ 20 = 30.
    EXPECT_EQ(pkt.hash, 10u ^ 20u);
    // An inner tag the outer subinterface does not know drops the frame,
    // counted from the header behind that inner tag's ethertype.
    Bytes unknown = arpTagged({{10, 0}, {21, 0}});
    EXPECT_TRUE(inject(1, unknown).empty());
    // The outer mapping has already counted the frame when the inner lookup fails.
    EXPECT_EQ(received(10, 1)->pack, 2);
    EXPECT_EQ(stat(1).drop.pack, 1);
    // 18 is the 14-byte Ethernet header plus the one tag that was resolved.
    EXPECT_EQ(stat(1).drop.byte, int64_t(unknown.size() - 18));
}

TEST_F(Vlan, SubinterfacesTransmitTheirTagsOnThePhysicalPort) {
    // 4095 is the largest 12-bit id and must reach the wire whole, as 0fff.
    cmds({"portvlan add 200 1 100", "portvlan add 201 2 4095", "portvlan add 210 1 10",
          "portqinq add 300 1 210 10 20"});
    Bytes inner = ipv4Frame();
    Bytes body(inner.begin() + 12, inner.end());  // ethertype on
    Bytes macs(inner.begin(), inner.begin() + 12);
    struct Case {
        int subif, port;
        const char* tags;
    };
    const Case cases[] = {
        {200, 1, "8100 0064"},
        {201, 2, "8100 0fff"},
        {300, 1, "8100 000a 8100 0014"},  // outer tag first on the wire
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subif);
        // The port counters survive this reset; the totals after the loop depend on it.
        resetHost();
        Bytes po = packetOut(c.subif, inner);
        auto out = inject(kCpu, po);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, c.port);
        EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(macs, unhex(c.tags)), body)));
        EXPECT_EQ(sent(c.subif)->pack, 1);
        // The subinterface counts the packet-out as injected, before its tags are added.
        EXPECT_EQ(sent(c.subif)->byte, int64_t(po.size()));
    }
    EXPECT_EQ(stat(1).tx.pack, 2);
    // Port 1 carried the frames of 200 and 300, which grew by one tag (4 bytes) and two tags (8
    // bytes); 201 left by port 2.
    EXPECT_EQ(stat(1).tx.byte, int64_t(2 * inner.size() + 4 + 8));
}

TEST_F(Vlan, ReAddingASubinterfaceRestartsItsCountersAndDelRemovesBoth) {
    cmd("portvlan add 200 1 100");
    inject(1, arpTagged({{100, 0}}));
    inject(kCpu, packetOut(200, ipv4Frame()));
    // The counters must be nonzero here, or the zeros after the second add would prove nothing.
    ASSERT_EQ(received(100, 1)->pack, 1);
    ASSERT_EQ(sent(200)->pack, 1);
    cmd("portvlan add 200 1 100");
    EXPECT_EQ(received(100, 1)->pack, 0);
    EXPECT_EQ(received(100, 1)->byte, 0);
    EXPECT_EQ(sent(200)->pack, 0);
    EXPECT_EQ(sent(200)->byte, 0);
    cmd("portvlan del 200 1 100");
    EXPECT_FALSE(received(100, 1));
    EXPECT_FALSE(sent(200));
    // Without its mapping, the subinterface is just a number no port has.
    EXPECT_TRUE(inject(kCpu, packetOut(200, ipv4Frame())).empty());
}

TEST_F(Vlan, BundleSubinterfacesMapEachMemberOnReceive) {
    // Subinterface 200 belongs to port 20, and ports 1 and 2 each get their own receive mapping of
    // tag 100 to it.
    cmds({"portvlan add 200 20 100", "bundlevlan add 1 100 200", "bundleqinq add 2 100 200"});
    for (int member : {1, 2}) {
        auto out = inject(member, arpTagged({{100, 0}}));
        ASSERT_EQ(out.size(), 1u);
        // The punted frame opens with the receiving interface's number; 200 fits in one byte,
        // found at index 3.
        EXPECT_EQ(out[0].bytes[3], 200);
    }
    EXPECT_FALSE(sent(100)) << "the receive mapping only";
    // Both bundle commands fill the same receive table, but each member has its own entry, so
    // removing port 1's leaves port 2's in place.
    cmd("bundlevlan del 1 100 200");
    EXPECT_FALSE(received(100, 1));
    EXPECT_TRUE(received(100, 2));
}

}  // namespace
}  // namespace zt
