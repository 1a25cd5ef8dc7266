// Drop reasons: counted per receiving port and reason beside the drop pair,
// shown by the console's "d" and sent to a controller only when it asks with
// "drops", through the reply buffer as "stats" is.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "control/console.h"
#include "core/drops.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"
#ifdef ZELKO_WITH_ZELKOCTL
#include "tools/report.h"
#endif

namespace zt {
namespace {

std::string console(const char* word) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    zelko::consoleCommand(word, out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

class Drops : public Dataplane {
protected:
    std::string waiting() { return std::string(portStatsBuf, size_t(portStatsLen)); }

    // Port 1: two IPv4 frames without a port entry (60 bytes each, counted
    // from the IP header: 46), one frame tagged for no subinterface (from the
    // tag: 46). Port 2: an IPv4 frame without the SGT header its port wants.
    void dropSome() {
        Bytes ip = Frame().eth("02:00:00:00:00:0d", "02:00:00:00:00:05").ipv4("10.0.0.1", "10.0.0.2").udp(1, 2)
                       .payload(Bytes(18, 0)).bytes();
        Bytes tagged = Frame().eth("02:00:00:00:00:0d", "02:00:00:00:00:05").vlan(77).ipv4("10.0.0.1", "10.0.0.2")
                           .udp(1, 2).payload(Bytes(14, 0)).bytes();
        ASSERT_EQ(ip.size(), 60u);
        ASSERT_EQ(tagged.size(), 60u);
        cmd("sgttag add 2");
        EXPECT_TRUE(inject(1, ip).empty());
        EXPECT_TRUE(inject(1, ip).empty());
        EXPECT_TRUE(inject(1, tagged).empty());
        EXPECT_TRUE(inject(2, ip).empty());
    }
};

TEST_F(Drops, CountedBesideTheDropPairPerPortAndReason) {
    dropSome();
    EXPECT_EQ(ifaceStat[1]->drop.pack, 3);
    EXPECT_EQ(ifaceStat[1]->drop.byte, 46 * 3);
    auto c = zelko::dropCount(1, zelko::reason::no_port_entry);
    EXPECT_EQ(c.pack, 2);
    EXPECT_EQ(c.byte, 92);
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::no_subinterface).pack, 1);
    EXPECT_EQ(zelko::dropCount(2, zelko::reason::sgt_missing).pack, 1);
    // Nothing was offered to a controller that did not ask.
    EXPECT_EQ(portStatsLen, 0);
}

TEST_F(Drops, ConsoleShowsEveryNonZeroReason) {
    EXPECT_EQ(console("d"), "      port reason                      packets      bytes\n");
    dropSome();
    EXPECT_EQ(console("drops"),
              "      port reason                      packets      bytes\n"
              "         1 no_port_entry                     2         92\n"
              "         1 no_subinterface                   1         46\n"
              "         2 sgt_missing                       1         46\n");
    // The help text stays as documented.
    EXPECT_EQ(console("h").find("drop reason"), std::string::npos);
}

TEST_F(Drops, ReplyBlockForOnePortOrAll) {
    dropSome();
    cmd("drops 1");
    EXPECT_EQ(waiting(),
              "drops_beg 1\r\n"
              "drops_txt 1 no_port_entry 2 92\r\n"
              "drops_txt 1 no_subinterface 1 46\r\n"
              "drops_end 1\r\n");
    EXPECT_EQ(portStatsBuf[portStatsLen], '\0');
    cmd("drops 0");
    EXPECT_EQ(waiting(), "drops_beg 0\r\ndrops_end 0\r\n");
    cmd("drops -1");
    EXPECT_EQ(waiting(),
              "drops_beg -1\r\n"
              "drops_txt 1 no_port_entry 2 92\r\n"
              "drops_txt 1 no_subinterface 1 46\r\n"
              "drops_txt 2 sgt_missing 1 46\r\n"
              "drops_end -1\r\n");
    // A number that is no port is not answered; what waits stays.
    cmd("drops 4");
    EXPECT_EQ(waiting().rfind("drops_end -1\r\n"), waiting().size() - 14);
}

// Every reason has a distinct name the controller can parse as one token.
TEST_F(Drops, ReasonNamesAreDistinctTokens) {
    std::set<std::string> seen;
    for (int r = 0; r < zelko::kReasons; r++) {
        std::string name = zelko::reasonName(zelko::reason(r));
        EXPECT_TRUE(seen.insert(name).second) << name;
        EXPECT_EQ(name.find_first_of(" \t\r\n"), std::string::npos) << name;
        EXPECT_FALSE(name.empty());
    }
}

#ifdef ZELKO_WITH_ZELKOCTL
// zelkoctl reads the library's own reply block into its table.
TEST_F(Drops, ZelkoctlShowsTheReplyAsATable) {
    dropSome();
    cmd("drops -1");
    zctl::DropReply reply;
    std::string text = waiting();
    size_t at = 0, nl;
    while ((nl = text.find("\r\n", at)) != std::string::npos) {
        EXPECT_TRUE(reply.feed(text.substr(at, nl - at)));
        at = nl + 2;
    }
    EXPECT_FALSE(reply.feed("counter 1 0 0 0 0 0 0"));
    ASSERT_TRUE(reply.ready());
    EXPECT_EQ(reply.take(),
              "  port  drop reason                   packets          bytes\n"
              "     1  no_port_entry                       2             92\n"
              "     1  no_subinterface                     1             46\n"
              "     2  sgt_missing                         1             46\n");
    EXPECT_FALSE(reply.ready());
}
#endif

}  // namespace
}  // namespace zt
