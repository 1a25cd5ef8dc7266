// Bundles choose a member by flow hash; hairpins turn frames around into
// the pipeline as received on their peer.
#include "l2/bundle.h"
#include "l2/vlan.h"

#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

using Bundle = Forwarding;

bundle_entry* bundle(int port) {
    bundle_entry k{};
    k.port = port;
    return zelko::find(bundle_table, k);
}

// A frame whose packet-out hash (the XOR of its MAC words) is `hash`.
Bytes framedWithHash(uint32_t hash) {
    Bytes f = ipv4Frame();
    f[0] = uint8_t(hash >> 24);
    f[1] = uint8_t(hash >> 16);
    f[2] = uint8_t(hash >> 8);
    f[3] = uint8_t(hash);
    for (int i = 4; i < 12; i++) f[i] = 0;
    return f;
}

TEST_F(Bundle, MemberIsTheSlotOfTheFoldedHash) {
    resetLibrary(20, 19);
    for (int slot = 0; slot < 16; slot++)
        cmd("portbundle add 40 " + std::to_string(slot) + " " + std::to_string(slot + 1));
    struct Case {
        uint32_t hash;
        int slot;
    };
    // slot = fold of the hash: 32 -> 16 -> 8 -> 4 bits by XOR of the halves.
    const Case cases[] = {
        {0x00000000, 0}, {0x00000001, 1}, {0x00000010, 1}, {0x00000100, 1}, {0x00010000, 1},
        {0x12345678, 8}, {0xffffffff, 0}, {0x0000000f, 15}, {0xf0000000, 15}, {0x00000011, 0},
    };
    int64_t bytes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hash);
        Bytes f = framedWithHash(c.hash);
        for (int again = 0; again < 2; again++) {  // the choice depends on the hash only
            auto out = inject(19, packetOut(40, f));
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].port, c.slot + 1);
            EXPECT_EQ(hex(out[0].bytes), hex(f));
            bytes += int64_t(f.size() + 4);
        }
    }
    EXPECT_EQ(bundle(40)->pack, 2 * int64_t(std::size(cases)));
    EXPECT_EQ(bundle(40)->byte, bytes);
}

TEST_F(Bundle, AlternatingMembersHashZeroTakesSlotZero) {
    for (int slot = 0; slot < 16; slot++)
        cmd("portbundle add 20 " + std::to_string(slot) + " " + std::to_string(slot % 2 ? 2 : 1));
    for (int i = 0; i < 3; i++) {
        auto out = inject(3, packetOut(20, framedWithHash(0)));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 1);
    }
    EXPECT_EQ(bundle(20)->kind, 1);
}

TEST_F(Bundle, SubinterfaceOnABundleTagsThenPicksAMember) {
    for (int slot = 0; slot < 16; slot++) cmd("portbundle add 20 " + std::to_string(slot) + " 2");
    cmd("portvlan add 200 20 100");
    Bytes f = ipv4Frame();
    auto out = inject(3, packetOut(200, f));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(Bytes(f.begin(), f.begin() + 12), unhex("8100 0064")),
                                         Bytes(f.begin() + 12, f.end()))));
}

TEST_F(Bundle, CommandsWriteSlotsKindAndRemoveTheWholeEntry) {
    cmds({"portbundle add 20 3 7", "portbundle add 20 19 9"});  // slot 19 is slot 3
    ASSERT_TRUE(bundle(20));
    EXPECT_EQ(bundle(20)->members[3], 9);
    EXPECT_EQ(bundle(20)->members[0], 0);
    cmd("hairpin add 20 5");
    for (int m : bundle(20)->members) EXPECT_EQ(m, 5);
    EXPECT_EQ(bundle(20)->kind, 2);
    cmd("portbundle add 20 1 6");  // turns the hairpin into a bundle
    EXPECT_EQ(bundle(20)->kind, 1);
    EXPECT_EQ(bundle(20)->members[1], 6);
    EXPECT_EQ(bundle(20)->members[0], 5);
    cmd("portbundle del 20 0 0");
    EXPECT_FALSE(bundle(20));
    cmd("hairpin add 21 5");
    cmd("hairpin del 21");
    EXPECT_FALSE(bundle(21));
}

// Port 1's frames go to hairpin 10, come back as received on 11, and 11
// hands them to port 2: the frame is received twice in the sender's counters.
TEST_F(Bundle, HairpinReceivesTheFrameAgainOnItsPeer) {
    cmds({"hairpin add 10 11", "hairpin add 11 10", "loconnifc add 1 10", "loconnifc add 11 2"});
    Bytes f = ipv4Frame();
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(f));
    EXPECT_EQ(stat(1).rx.pack, 2);
    EXPECT_EQ(stat(1).rx.byte, 2 * int64_t(f.size()));
    EXPECT_EQ(bundle(10)->pack, 1);
    EXPECT_EQ(bundle(11)->pack, 0);
    // A punt after the turn names the peer port.
    cmd("portvrf add 11 1");
    out = inject(1, arpFrame());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(11, arpFrame())));
}

// A subinterface on a hairpin tags the frame before it turns around; the
// peer receives it tagged and maps the tag like a physical port would.
TEST_F(Bundle, SubinterfaceOnAHairpinArrivesTaggedAtThePeer) {
    cmds({"hairpin add 10 11", "hairpin add 11 10", "portvlan add 200 10 100", "portvlan add 300 11 100",
          "loconnifc add 300 2"});
    Bytes f = ipv4Frame();
    auto out = inject(3, packetOut(200, f));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(f));
    vlanin_entry k{};
    k.vlan = 100;
    k.port = 11;
    ASSERT_TRUE(zelko::find(vlanin_table, k));
    EXPECT_EQ(zelko::find(vlanin_table, k)->pack, 1);
    EXPECT_EQ(zelko::find(vlanin_table, k)->byte, int64_t(f.size() + 4)) << "the tagged frame as it turned";
    EXPECT_EQ(bundle(10)->pack, 1);
    EXPECT_EQ(stat(3).rx.pack, 2);
    EXPECT_EQ(stat(3).rxVlan.pack, 1);
}

TEST_F(Bundle, HairpinLoopEndsWhenSpareBuffersRunOut) {
    // 10 -> 11 -> back to 10 forever, were it not for the buffer stack.
    cmds({"hairpin add 10 11", "loconnifc add 1 10", "loconnifc add 11 10"});
    EXPECT_TRUE(inject(1, ipv4Frame()).empty());
    EXPECT_EQ(bundle(10)->pack, 4);  // the outer frame and three nested levels
    EXPECT_EQ(stat(1).rx.pack, 4);
}

TEST_F(Bundle, HairpinWithoutSpareBufferDiscardsSilently) {
    cmds({"hairpin add 10 11", "loconnifc add 1 10", "loconnifc add 11 2"});
    std::free(pkt.bufHnds[2]);
    pkt.bufs[2] = nullptr;
    pkt.bufHnds[2] = nullptr;
    host().poolLeft = 0;  // and the refill after the frame gets nothing either
    EXPECT_TRUE(inject(1, ipv4Frame()).empty());
    EXPECT_EQ(stat(1).rx.pack, 1);
    EXPECT_EQ(stat(1).drop.pack, 0);
    host().poolLeft = -1;
}

}  // namespace
}  // namespace zt
