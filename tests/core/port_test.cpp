// The port table's commands: modes that rewrite only their own fields, knobs
// that land in their own field, and removal of the whole entry.
#include "core/port.h"

#include "tests/fixture/fixture.h"

namespace zt {
namespace {

using Ports = Dataplane;

// Looks the port up without creating it, so a missing entry comes back as null and the removal
// tests can assert on that. Only the port is filled in, because it alone is the key.
port2vrf_entry* entry(int port) {
    port2vrf_entry key{};
    key.port = port;
    return static_cast<port2vrf_entry*>(hasht_find(&port2vrf_table, &key));
}

// Each knob word writes its own field and no other, whatever the verb.
TEST_F(Ports, KnobsWriteTheirOwnFieldWhateverTheVerb) {
    using F = int32_t port2vrf_entry::*;
    struct Case {
        const char* word;
        F field;
    };
    const Case cases[] = {
        {"tcpmss4in", &port2vrf_entry::tcpmss4in},   {"tcpmss6in", &port2vrf_entry::tcpmss6in},
        {"tcpmss4out", &port2vrf_entry::tcpmss4out}, {"tcpmss6out", &port2vrf_entry::tcpmss6out},
        {"ttlset4in", &port2vrf_entry::ttlset4in},   {"ttlset6in", &port2vrf_entry::ttlset6in},
        {"ttlset4out", &port2vrf_entry::ttlset4out}, {"ttlset6out", &port2vrf_entry::ttlset6out},
        {"verify4", &port2vrf_entry::verify4},       {"verify6", &port2vrf_entry::verify6},
        {"pmtud4in", &port2vrf_entry::pmtud4in},     {"pmtud6in", &port2vrf_entry::pmtud6in},
        {"pmtud4out", &port2vrf_entry::pmtud4out},   {"pmtud6out", &port2vrf_entry::pmtud6out},
        {"flowdis4", &port2vrf_entry::flowdis4},     {"flowdis6", &port2vrf_entry::flowdis6},
        {"mplspack", &port2vrf_entry::mplspack},     {"nshpack", &port2vrf_entry::nshpack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Without a fresh table, the knobs of earlier cases would still be set on port 5 and break
        // the whole-record comparison below.
        resetLibrary();
        cmd(std::string(c.word) + " add 5 1400");
        port2vrf_entry* e = entry(5);
        ASSERT_TRUE(e);
        // A port first touched by a knob is all zero except its number and the two fields where -1
        // means unset. Comparing every byte against this also catches a knob that writes a
        // neighbouring field.
        port2vrf_entry want{};
        want.port = 5;
        want.monitorPort = -1;
        want.sgtset = -1;
        want.*c.field = 1400;
        EXPECT_EQ(hex(Bytes(reinterpret_cast<uint8_t*>(e), reinterpret_cast<uint8_t*>(e) + sizeof *e)),
                  hex(Bytes(reinterpret_cast<uint8_t*>(&want), reinterpret_cast<uint8_t*>(&want) + sizeof want)));
        // The value differs from the added 1400, so 1300 proves that del stores its argument: an
        // ignored command would leave 1400, a clearing one 0.
        cmd(std::string(c.word) + " del 5 1300");
        ASSERT_EQ(entry(5), e) << "a knob never removes the entry";
        EXPECT_EQ(e->*c.field, 1300);
    }
}

TEST_F(Ports, MplsTtlStoresWhatIsOredIntoPushedLabels) {
    struct Case {
        const char* line;
        int32_t port2vrf_entry::*field;
        int32_t stored;
    };
    // Argument 0 stores 255, and ORing that into a label's low eight bits forces its TTL to 255. A
    // nonzero argument stores 0, which leaves the label's TTL as it was. The del row with 7 stores
    // 0 just as an add would.
    const Case cases[] = {
        {"mplsttl4 add 5 0", &port2vrf_entry::mplsttl4, 255},
        {"mplsttl4 add 5 1", &port2vrf_entry::mplsttl4, 0},
        {"mplsttl6 add 5 0", &port2vrf_entry::mplsttl6, 255},
        {"mplsttl6 del 5 7", &port2vrf_entry::mplsttl6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resetLibrary();
        cmd(c.line);
        ASSERT_TRUE(entry(5));
        EXPECT_EQ(entry(5)->*c.field, c.stored);
        // The setting creates the entry but gives the port no mode.
        EXPECT_EQ(entry(5)->cmd, 0);
    }
}

// A mode command writes its mode and parameters, zeroes the VRF and bridge
// it does not use, and keeps every other setting of the port.
TEST_F(Ports, ModesRewriteOnlyTheirFields) {
    struct Case {
        const char* line;
        int32_t cmd, vrf, bridge, target, target2;
    };
    // The 8 and 9 are left over from the setup's nshconn: loconnifc overwrites target with 2 but
    // keeps target2 at 9, while portvrf and portbridge touch neither.
    const Case cases[] = {
        {"portvrf add 5 3", 1, 3, 0, 8, 9},
        {"portbridge add 5 4", 2, 0, 4, 8, 9},
        {"loconnifc add 5 2", 4, 0, 0, 2, 9},
        {"loconnnei add 5 100", 5, 0, 0, 100, 9},
        {"nshconn add 5 77 12", 6, 0, 0, 77, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resetLibrary();
        // The port enters each case in mode 1 with VRF 7, which every row but portvrf must zero.
        // Bridge 6 has to be cleared along the way, or it would show up in the rows expecting 0.
        cmds({"portbridge add 5 6", "tcpmss4in add 5 1400", "nshconn add 5 8 9", "portvrf add 5 7"});
        cmd(c.line);
        port2vrf_entry* e = entry(5);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->cmd, c.cmd);
        EXPECT_EQ(e->vrf, c.vrf);
        EXPECT_EQ(e->bridge, c.bridge);
        EXPECT_EQ(e->target, c.target);
        EXPECT_EQ(e->target2, c.target2);
        EXPECT_EQ(e->tcpmss4in, 1400);
        EXPECT_EQ(e->monitorPort, -1);
        EXPECT_EQ(e->sgtset, -1);
    }
}

TEST_F(Ports, ModeDelRemovesTheWholeEntryWhateverItsMode) {
    for (const char* del : {"portvrf del 5 0", "portbridge del 5 0", "loconnifc del 5", "loconnnei del 5",
                            "nshconn del 5"}) {
        SCOPED_TRACE(del);
        resetLibrary();
        // Port 6 gets an entry of its own to show that the removal takes port 5 only.
        cmds({"portvrf add 5 3", "tcpmss4in add 5 1400", "tcpmss4in add 6 1400"});
        cmd(del);
        EXPECT_FALSE(entry(5));
        EXPECT_TRUE(entry(6));
        // A port without entry is gone from routing too.
        cmd("tcpmss6in add 5 1");
        // The knob just made a new entry, so zeros here mean the old mode and the 1400 went with
        // the deleted one.
        EXPECT_EQ(entry(5)->cmd, 0);
        EXPECT_EQ(entry(5)->tcpmss4in, 0);
    }
}

}  // namespace
}  // namespace zt
