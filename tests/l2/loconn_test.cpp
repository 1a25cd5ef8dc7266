// Local connections: every frame of a port handed on unchanged, to another
// port with its received MACs or to a neighbour with the neighbour's.
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

using Loconn = Forwarding;

const std::string kNdmac = "02:00:00:00:07:02";
const std::string kNsmac = "02:00:00:00:07:01";

TEST_F(Loconn, InterfaceConnectionSendsEveryFrameOutOfTheOtherPort) {
    cmd("loconnifc add 1 2");
    // Frames no routing port would take: they pass untouched all the same.
    for (const Bytes& f : {ipv4Frame(), arpFrame(), typedFrame(0x88b5), llcFrame(0x40)}) {
        auto out = inject(1, f);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 2);
        EXPECT_EQ(hex(out[0].bytes), hex(f));
    }
    EXPECT_EQ(stat(2).tx.pack, 4);
    EXPECT_EQ(stat(1).drop.pack, 0);
    EXPECT_EQ(punts, 10) << "nothing went through the punt budget";
}

// On a subinterface the frame leaves from the inner ethertype on, without
// the tag it arrived with, and takes the tag of a subinterface it is sent to.
TEST_F(Loconn, SubinterfaceConnectionsDropAndPushTags) {
    cmds({"portvlan add 200 1 100", "portvlan add 201 2 300", "loconnifc add 200 201"});
    Bytes inner = ipv4Frame();
    Bytes macs(inner.begin(), inner.begin() + 12), body(inner.begin() + 12, inner.end());
    Bytes in = cat(cat(macs, unhex("8100 0064")), body);
    auto out = inject(1, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(macs, unhex("8100 012c")), body)));
}

TEST_F(Loconn, InterfaceConnectionToANumberWithoutPortIsDiscardedUncounted) {
    cmd("loconnifc add 1 9");
    EXPECT_TRUE(inject(1, ipv4Frame()).empty());
    EXPECT_EQ(stat(1).drop.pack, 0);
    for (int p = 0; p < 4; p++) EXPECT_EQ(stat(p).tx.pack, 0);
}

TEST_F(Loconn, NeighbourConnectionPutsTheNeighboursMacsInFront) {
    cmds({"neigh4 add 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2", "loconnnei add 1 7"});
    Bytes f = ipv4Frame();
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(macBytes(kNdmac), macBytes(kNsmac)), Bytes(f.begin() + 12, f.end()))));
    // The TTL is the sender's: nothing was routed.
    EXPECT_EQ(out[0].bytes[22], f[22]);
}

TEST_F(Loconn, NeighbourConnectionWithoutNeighbourDropsCounted) {
    cmd("loconnnei add 1 7");
    Bytes f = ipv4Frame();
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(stat(1).drop.byte, int64_t(f.size() - 14));
}

}  // namespace
}  // namespace zt
