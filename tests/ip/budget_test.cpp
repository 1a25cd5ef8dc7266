// The pass budget: every way a frame goes round again spends it, so a frame
// built to loop is dropped after a bounded amount of work.
#include <gtest/gtest.h>

#include "core/drops.h"
#include "tests/core/pipeline_fixture.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using IpBudget = IpNet;

// A SID whose target is its own VRF, and a frame of 1,500 headers to it
// (60 KB): each pass unwraps one header, and the budget ends the frame long
// before the headers do.
TEST_F(IpBudget, SidRoutingItsOwnVrfIsBoundedByThePassBudget) {
    cmd("mysrv6 add 1 2001:db8::97 1");
    Ip6 self{.src = "2001:db8::1", .dst = "2001:db8::97"};
    Frame f = rx();
    for (int i = 0; i < 1500; i++) f.ipv6(self);
    Bytes frame = f.ipv6("2001:db8::1", "2001:db8:1::2").udp(1000, 2000).payload(Bytes(12, 0x5a)).bytes();
    ASSERT_LE(frame.size(), size_t(ZELKO_BUF_SIZE - ZELKO_HEADROOM));

    EXPECT_TRUE(inject(0, frame).empty());
    route6_entry* sid = route6(1, "2001:db8::97");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid->pack, zelko::kPassBudget + 1);  // the first pass and one per pass spent
    EXPECT_EQ(stat(0).drop.pack, 1);
    EXPECT_EQ(zelko::dropCount(0, zelko::reason::pass_budget).pack, 1);
    // Counted from the header the budget ran out at, as the drop pair is.
    const int at = 14 + 40 * (zelko::kPassBudget + 1);
    EXPECT_EQ(stat(0).drop.byte, int64_t(frame.size()) - at);

    // A chain within the budget still unwraps to the end.
    Frame g = rx();
    for (int i = 0; i < zelko::kPassBudget; i++) g.ipv6(self);
    auto out = inject(0, g.ipv6("2001:db8::1", "2001:db8:1::2").udp(1000, 2000).payload(Bytes(12, 0x5a)).bytes());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 1);
}

}  // namespace
}  // namespace zt
