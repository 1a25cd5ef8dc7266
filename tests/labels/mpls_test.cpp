// The MPLS stage: every label action on fixture frames, the TTL and
// bottom-of-stack handling, the stack walk's bound, and the label commands.
#include "labels/mpls.h"

#include "core/drops.h"
#include "core/pipeline.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kNdmac = "02:00:00:00:07:02";  // neighbour 7, on port 2
const std::string kNsmac = "02:00:00:00:07:01";

class Mpls : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"mplspack add 1 1", "portvrf add 2 1", "neigh4 add 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2"});
    }
    static Bytes nmacs() { return cat(macBytes(kNdmac), macBytes(kNsmac)); }
    // What neighbour 7 sends: its MACs, then the frame from `ethertype` on.
    static Bytes toNeigh7(const Bytes& fromEthertype) { return cat(nmacs(), fromEthertype); }
    static Bytes label(uint32_t label, int ttl, bool bottom, int tc = 0) {
        return be32(label << 12 | uint32_t(tc) << 9 | (bottom ? 0x100u : 0u) | uint32_t(ttl));
    }
    static Bytes udp4(int ttl = 64) {
        return Frame().ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    static Bytes udp6(int hlim = 64) {
        return Frame().ipv6("2001:db8::1", "2001:db8:9::1", hlim).udp(1000, 2000).payload(Bytes(10, 1)).bytes();
    }
    // The received frame: our MACs, 0x8847, the label entries, the payload.
    static Bytes labelled(std::initializer_list<Bytes> labels, const Bytes& payload) {
        Bytes f = cat(cat(macBytes(kDst), macBytes(kSrc)), be16(0x8847));
        for (const Bytes& l : labels) f = cat(f, l);
        return cat(f, payload);
    }
    mpls_entry* entry(int label) {
        mpls_entry k{};
        k.label = label;
        return zelko::find(mpls_table, k);
    }
};

// Swap, vpn push and the pops towards a neighbour: the bytes that leave.
TEST_F(Mpls, ForwardingActionsRewriteTheStackByteForByte) {
    cmds({"label4 add 100 7 0 200", "vpnlabel4 add 101 7 0 300 400", "unlabel4 add 102 7", "unlabel6 add 103 7",
          "label6 add 104 7 0 1048575"});
    struct Case {
        const char* name;
        Bytes in, out;
    };
    const Case cases[] = {
        // Traffic class and S bit stay, the TTL drops by one.
        {"swap", labelled({label(100, 64, true, 5)}, udp4()), cat(be16(0x8847), cat(label(200, 63, true, 5), udp4()))},
        {"swap above another label", labelled({label(100, 9, false, 2), label(55, 77, true)}, udp4()),
         cat(be16(0x8847), cat(cat(label(200, 8, false, 2), label(55, 77, true)), udp4()))},
        {"swap of TTL 3", labelled({label(100, 3, true)}, udp4()), cat(be16(0x8847), cat(label(200, 2, true), udp4()))},
        {"swap to the highest label", labelled({label(104, 64, true)}, udp6()),
         cat(be16(0x8847), cat(label(1048575, 63, true), udp6()))},
        // One label in, two out: the transport label on top, S clear.
        {"vpn", labelled({label(101, 64, true, 3)}, udp4()),
         cat(be16(0x8847), cat(cat(label(300, 63, false, 3), label(400, 63, true, 3)), udp4()))},
        // The IP packet leaves as it was: TTL and checksum untouched.
        {"unlabel4 at the bottom", labelled({label(102, 64, true)}, udp4(9)), cat(be16(0x0800), udp4(9))},
        {"unlabel6 at the bottom", labelled({label(103, 64, true)}, udp6(9)), cat(be16(0x86dd), udp6(9))},
        // Above another label: that label gets the popped one's TTL - 1.
        {"unlabel4 above a label", labelled({label(102, 40, false), label(55, 200, true)}, udp4()),
         cat(be16(0x8847), cat(label(55, 39, true), udp4()))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(1, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 2);
        EXPECT_EQ(hex(out[0].bytes), hex(toNeigh7(c.out)));
    }
    EXPECT_EQ(entry(100)->pack, 3);
    EXPECT_EQ(stat(1).rxMpls.pack, 8);
    EXPECT_EQ(stat(1).drop.pack, 0);
}

TEST_F(Mpls, PopIntoAVrfRoutesThePayloadWithItsOwnTtl) {
    cmds({"mylabel4 add 16 1", "mylabel6 add 17 1", "route4 add 10.9.0.0/16 7 10.0.0.7 1",
          "neigh6 add 8 2001:db8:7::2 " + kNdmac + " 1 " + kNsmac + " 2", "route6 add 2001:db8:9::/48 8 :: 1"});
    // The label's TTL is not the packet's: IP decrements its own.
    auto out = inject(1, labelled({label(16, 5, true)}, udp4(64)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(toNeigh7(cat(be16(0x0800), udp4(63)))));
    out = inject(1, labelled({label(17, 200, true)}, udp6(64)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(toNeigh7(cat(be16(0x86dd), udp6(63)))));
    EXPECT_EQ(entry(16)->pack, 1);
    EXPECT_EQ(entry(17)->pack, 1);
}

// An IPv4 payload under a mylabel6 label fails the IPv6 stage's version check.
TEST_F(Mpls, PopIntoAVrfOfTheWrongFamilyDrops) {
    cmds({"mylabel6 add 17 1", "route6 add ::/0 7 :: 1"});
    Bytes f = labelled({label(17, 64, true)}, udp4());
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(stat(1).drop.byte, int64_t(f.size() - 18));
}

// The next label takes the popped label's TTL unchanged, then is acted on.
TEST_F(Mpls, PopOntoTheNextLabelCopiesTheTtlBeforeItsLookup) {
    cmds({"mylabel4 add 16 1", "label4 add 100 7 0 200"});
    // The next label's own TTL (1) would be punted; it is overwritten first.
    auto out = inject(1, labelled({label(16, 50, false), label(100, 1, true, 4)}, udp4()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(toNeigh7(cat(be16(0x8847), cat(label(200, 49, true, 4), udp4())))));
    EXPECT_EQ(entry(16)->pack, 1);
    EXPECT_EQ(entry(100)->pack, 1);
}

// TTL below 3 goes to the controller within the budget, before the lookup;
// a punt label goes there without it.
TEST_F(Mpls, LowTtlAndPuntLabelsReachTheController) {
    cmds({"label4 add 100 7 0 200", "cpulabel add 18"});
    Bytes low = labelled({label(100, 2, true)}, udp4());
    Bytes cpu = labelled({label(18, 64, true)}, udp4());
    punts = -1;  // budget exhausted
    EXPECT_TRUE(inject(1, low).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    auto out = inject(1, cpu);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, cpu)));
    punts = 10;
    out = inject(1, low);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, low)));
    EXPECT_EQ(punts, 9);
    EXPECT_EQ(entry(100)->pack, 0) << "punted before the lookup";
    EXPECT_EQ(entry(18)->pack, 1);
}

// The inner Ethernet frame of a pseudowire is received again on the
// label's port: a punt of it names that port and shows its own MACs.
TEST_F(Mpls, PseudowireEndReceivesTheInnerFrameOnItsPort) {
    cmds({"pwhelab add 19 60"});
    Bytes inner = arpFrame();
    auto out = inject(1, labelled({label(19, 64, true)}, inner));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(60, inner)));
    // As a routed port of its own, port 60 routes the inner IPv4 packet.
    cmds({"portvrf add 60 1", "route4 add 10.9.0.0/16 7 10.0.0.7 1"});
    Bytes ip = cat(cat(macBytes("02:00:00:00:00:aa"), macBytes("02:00:00:00:00:bb")), cat(be16(0x0800), udp4(64)));
    out = inject(1, labelled({label(19, 64, true)}, ip));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(toNeigh7(cat(be16(0x0800), udp4(63)))));
}

// Nothing past the frame's end is read: a stack or an inner frame that runs
// out of frame is dropped and counted from where the stage got to.
TEST_F(Mpls, StacksAndInnerFramesThatRunOutOfFrameDrop) {
    cmds({"mylabel4 add 16 1", "unlabel4 add 102 7", "pwhelab add 19 60", "xconnect add 0 0 7 1 21 2"});
    const Bytes macs = cat(macBytes(kDst), macBytes(kSrc));
    using zelko::reason;
    struct Case {
        const char* name;
        Bytes in;
        int dropFrom;  // frame offset the drop is counted from
        reason why;
    };
    const Case cases[] = {
        {"no label entry at all", cat(macs, be16(0x8847)), 14, reason::truncated},
        {"half a label entry", cat(macs, unhex("8847 0001")), 14, reason::truncated},
        {"unknown label", labelled({label(999, 64, true)}, udp4()), 18, reason::mpls_label},
        {"mylabel with S clear at the frame end", labelled({label(16, 64, false)}, {}), 18, reason::truncated},
        {"mylabel with S clear before half an entry", labelled({label(16, 64, false)}, unhex("0001")), 18,
         reason::truncated},
        {"unlabel with S clear at the frame end", labelled({label(102, 64, false)}, {}), 18, reason::truncated},
        {"pseudowire without an inner ethertype", labelled({label(19, 64, true)}, Bytes(13, 1)), 18,
         reason::truncated},
        {"cross-connect return without inner MACs", labelled({label(21, 64, true)}, Bytes(6, 1)), 18,
         reason::truncated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t before = stat(1).drop.pack, bytes = stat(1).drop.byte;
        int64_t why = zelko::dropCount(1, c.why).pack;
        EXPECT_TRUE(inject(1, c.in).empty());
        EXPECT_EQ(stat(1).drop.pack, before + 1);
        EXPECT_EQ(stat(1).drop.byte - bytes, int64_t(c.in.size()) - c.dropFrom);
        EXPECT_EQ(zelko::dropCount(1, c.why).pack, why + 1);
    }
}

// Every pop that looks up a further label spends a pass: a stack of more
// pops than the frame's budget is dropped, one within it is not.
TEST_F(Mpls, LabelPopsSpendThePassBudget) {
    cmds({"mylabel4 add 16 1", "label4 add 100 7 0 200"});
    auto stack = [&](int pops) {
        Bytes f = cat(cat(macBytes(kDst), macBytes(kSrc)), be16(0x8847));
        for (int i = 0; i < pops; i++) f = cat(f, label(16, 64, false));
        return cat(cat(f, label(100, 64, true)), udp4());
    };
    auto out = inject(1, stack(zelko::kPassBudget - 1));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_TRUE(inject(1, stack(zelko::kPassBudget + 1)).empty());
    EXPECT_EQ(zelko::dropCount(1, zelko::reason::pass_budget).pack, 1);
    EXPECT_EQ(entry(100)->pack, 1);
}

// Labels outside 20 bits, bad lines and the replace/delete shape.
TEST_F(Mpls, CommandsStoreReplaceAndRefuseWhatCannotBeALabel) {
    cmds({"label4 add 100 7 0 200", "vpnlabel6 add 101 7 0 300 400", "mylabel4 add 16 3", "unlabel6 add 102 9",
          "pwhelab add 19 60", "cpulabel add 18"});
    struct Want {
        int label, cmd, ip, nexthop, vrf, swap, vpn, port;
    };
    const Want want[] = {
        {100, 3, 4, 7, 0, 200, 0, 0}, {101, 9, 6, 7, 0, 300, 400, 0}, {16, 1, 4, 0, 3, 0, 0, 0},
        {102, 2, 6, 9, 0, 0, 0, 0},   {19, 10, 0, 0, 0, 0, 0, 60},    {18, 6, 0, 0, 0, 0, 0, 0},
    };
    for (const Want& w : want) {
        SCOPED_TRACE(w.label);
        mpls_entry* e = entry(w.label);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->cmd, w.cmd);
        EXPECT_EQ(e->ip, w.ip);
        EXPECT_EQ(e->nexthop, w.nexthop);
        EXPECT_EQ(e->vrf, w.vrf);
        EXPECT_EQ(e->swap, w.swap);
        EXPECT_EQ(e->vpn, w.vpn);
        EXPECT_EQ(e->port, w.port);
    }
    // A replaced entry is built anew: counters restart, old fields go.
    inject(1, labelled({label(100, 64, true)}, udp4()));
    EXPECT_EQ(entry(100)->pack, 1);
    cmd("mylabel4 mod 100 5");
    EXPECT_EQ(entry(100)->pack, 0);
    EXPECT_EQ(entry(100)->swap, 0);
    EXPECT_EQ(entry(100)->vrf, 5);
    // Out of range: nothing changes.
    for (const char* line : {"label4 add 100 7 0 1048576", "label4 add 100 7 0 -1", "vpnlabel4 add 100 7 0 1 2000000",
                             "mylabel4 add 1048576 1", "cpulabel add -5"}) {
        SCOPED_TRACE(line);
        cmd(line);
        EXPECT_EQ(entry(100)->cmd, 1);
        EXPECT_FALSE(entry(1048576));
    }
    // Missing tokens read as 0: a line with only the word stores label 0.
    cmd("cpulabel");
    ASSERT_TRUE(entry(0));
    cmd("cpulabel del 0");
    EXPECT_FALSE(entry(0));
    cmd("label4 del 100");
    EXPECT_FALSE(entry(100));
    cmd("label4 del 100");  // nothing left to remove
    EXPECT_TRUE(entry(101));
}

}  // namespace
}  // namespace zt
