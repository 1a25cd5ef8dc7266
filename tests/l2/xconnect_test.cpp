// Cross-connects in both directions, the monitor's sampling and truncation,
// and security group tags in, out and around the packet-out bypass.
#include "l2/xconnect.h"

#include "core/port.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

const std::string kNdmac = "02:00:00:00:07:02";  // neighbour 7, on port 2
const std::string kNsmac = "02:00:00:00:07:01";
// Wireshark reads a pseudowire payload that starts with a 0 nibble as a
// control word; frames that cross the pseudowire start otherwise.
const std::string kFar = "a2:00:00:00:00:0b";
const std::string kNear = "a2:00:00:00:00:0a";

Bytes nmacs() { return cat(macBytes(kNdmac), macBytes(kNsmac)); }

port2vrf_entry* port(int p) {
    port2vrf_entry k{};
    k.port = p;
    return zelko::find(port2vrf_table, k);
}

class Xconnect : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"neigh4 add 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2", "portvrf add 2 1", "mplspack add 2 1"});
    }
    mpls_entry* label(int l) {
        mpls_entry k{};
        k.label = l;
        return zelko::find(mpls_table, k);
    }
};

TEST_F(Xconnect, FramesCrossThePseudowireInBothDirections) {
    cmd("xconnect add 0 0 7 100 200 300");
    Bytes local = Frame().eth(kFar, kNear).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(8, 1));
    auto out = inject(0, local);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    // 0x8847, 100 (S 0, TTL 255), 300 (S 1, TTL 255), the received frame.
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(nmacs(), unhex("8847 000640ff 0012c1ff")), local)));

    Bytes remote = Frame().eth(kNear, kFar, 0x0806).payload(arpBody()).pad(60);
    Bytes labelled = cat(cat(nmacs(), unhex("8847 000c8140")), remote);
    out = inject(2, labelled);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 0);
    EXPECT_EQ(hex(out[0].bytes), hex(remote));
    EXPECT_EQ(label(200)->pack, 1);
}

// On a subinterface the frame crosses without the tag it arrived with and
// every ethertype goes: the port stage does not dispatch it.
TEST_F(Xconnect, SubinterfaceCrossesWithoutItsTag) {
    cmds({"portvlan add 200 1 100", "xconnect add 200 0 7 100 200 300"});
    Bytes tagged = Frame().eth(kFar, kNear).vlan(100, 0, 0x0806).payload(arpBody());
    Bytes untagged = Frame().eth(kFar, kNear, 0x0806).payload(arpBody());
    auto out = inject(1, tagged);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(nmacs(), unhex("8847 000640ff 0012c1ff")), untagged)));
    EXPECT_EQ(punts, 10);
}

TEST_F(Xconnect, CommandsAndAMissingNeighbour) {
    cmds({"tcpmss4in add 0 1400", "xconnect add 0 0 9 100 200 300"});
    ASSERT_TRUE(port(0));
    EXPECT_EQ(port(0)->cmd, 3);
    EXPECT_EQ(port(0)->nexthop, 9);
    EXPECT_EQ(port(0)->target, 100);
    EXPECT_EQ(port(0)->target2, 300);
    EXPECT_EQ(port(0)->tcpmss4in, 1400) << "other settings stay";
    ASSERT_TRUE(label(200));
    EXPECT_EQ(label(200)->cmd, 4);
    EXPECT_EQ(label(200)->port, 0);
    Bytes f = ipv4Frame();
    EXPECT_TRUE(inject(0, f).empty());
    EXPECT_EQ(stat(0).drop.pack, 1);
    // Labels outside 20 bits: nothing changes.
    cmd("xconnect add 0 0 7 100 200 1048576");
    EXPECT_EQ(port(0)->nexthop, 9);
    cmd("xconnect del 0 0 9 100 200 300");
    EXPECT_FALSE(port(0));
    EXPECT_FALSE(label(200));
}

class Monitor : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmd("loconnifc add 1 0");  // the mirrored frames themselves leave port 0
    }
    // Frames numbered in their payload; an ethertype Wireshark shows as data,
    // so a cut copy is not a malformed packet.
    static Bytes numbered(int i, int payload = 100) {
        Bytes body = Bytes(size_t(payload), uint8_t(i));
        return Frame().eth(kDst, kSrc, 0x88b5).payload(body).bytes();
    }
};

TEST_F(Monitor, CopiesAreCutToTheTruncationBehindTheReceivedMacs) {
    cmd("monitor add 1 2 0 0 1 64");
    Bytes f = numbered(1);
    auto out = inject(1, f);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(Bytes(f.begin(), f.begin() + 12 + 64)));
    EXPECT_EQ(out[1].port, 0);
    EXPECT_EQ(hex(out[1].bytes), hex(f)) << "the frame itself goes on unchanged";
}

// One frame in `sample` is mirrored, the first included; a sample of 0 or 1
// mirrors all. A truncation below 1 cuts nothing; one that would cut into
// the ethertype keeps it.
TEST_F(Monitor, SamplingAndTruncationTable) {
    struct Case {
        const char* line;
        std::vector<int> mirrored;  // of frames 0..7
        size_t copyLen;
    };
    const Case cases[] = {
        {"monitor add 1 2 0 0 3 64", {0, 3, 6}, 12 + 64},
        {"monitor add 1 2 0 0 1 0", {0, 1, 2, 3, 4, 5, 6, 7}, 12 + 102},
        {"monitor add 1 2 0 0 0 -5", {0, 1, 2, 3, 4, 5, 6, 7}, 12 + 102},
        {"monitor add 1 2 0 0 -3 1", {0, 1, 2, 3, 4, 5, 6, 7}, 12 + 2},
        {"monitor add 1 2 0 0 8 500", {0}, 12 + 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        resetLibrary();
        cmds({"loconnifc add 1 0", c.line});
        std::vector<int> seen;
        for (int i = 0; i < 8; i++) {
            Bytes f = numbered(i);
            auto out = inject(1, f);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().port, 0);
            if (out.size() == 2) {
                seen.push_back(i);
                EXPECT_EQ(out[0].port, 2);
                EXPECT_EQ(hex(out[0].bytes), hex(Bytes(f.begin(), f.begin() + long(c.copyLen))));
            }
        }
        EXPECT_EQ(seen, c.mirrored);
        EXPECT_EQ(port(1)->monitorCount, 8);
    }
}

// The copy shows the frame as it entered the port that mirrors it: a
// subinterface's copy is without the tag, with the received MACs.
TEST_F(Monitor, SubinterfaceCopyIsTheFrameAsTheSubinterfaceSawIt) {
    cmds({"loconnifc del 1 0", "portvlan add 200 1 100", "loconnifc add 200 0", "monitor add 200 2 0 0 1 0"});
    Bytes body(40, 9);
    Bytes tagged = Frame().eth(kDst, kSrc).vlan(100, 0, 0x88b5).payload(body);
    auto out = inject(1, tagged);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex(out[0].bytes), hex(Frame().eth(kDst, kSrc, 0x88b5).payload(body).bytes()));
}

TEST_F(Monitor, NoSpareBufferDropsTheFrameItself) {
    cmd("monitor add 1 2 0 0 1 0");
    unsigned char* spare = pkt.bufs[2];
    void* hnd = pkt.bufHnds[2];
    pkt.bufs[2] = nullptr;
    pkt.bufHnds[2] = nullptr;
    host().poolLeft = 0;
    Bytes f = numbered(1);
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(stat(1).drop.byte, int64_t(f.size() - 14));
    pkt.bufs[2] = spare;
    pkt.bufHnds[2] = hnd;
    host().poolLeft = -1;
    EXPECT_EQ(inject(1, f).size(), 2u);
    // Deleting stops the copies; sample and truncation are written as given.
    cmd("monitor del 1 2 0 0 4 32");
    EXPECT_EQ(port(1)->monitorPort, -1);
    EXPECT_EQ(port(1)->monitorSample, 4);
    EXPECT_EQ(port(1)->monitorTrunc, 32);
    EXPECT_EQ(inject(1, f).size(), 1u);
}

class Sgt : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        routing();
    }
    void routing() {
        cmds({"portvrf add 1 1", "portvrf add 2 1", "neigh4 add 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2",
              "route4 add 10.9.0.0/16 7 10.0.0.7 1"});
    }
    static Bytes udp(int ttl) {
        return Frame().ipv4("10.0.0.1", "10.9.0.1", ttl).udp(1000, 2000).payload(Bytes(18, 1)).bytes();
    }
    static Bytes tag(uint32_t t) { return cat(unhex("8909 01 01 0001"), be16(t)); }
    static Bytes received(const Bytes& sgtHeader, int ttl = 64) {
        return cat(cat(cat(macBytes(kDst), macBytes(kSrc)), sgtHeader), cat(be16(0x0800), udp(ttl)));
    }
    static Bytes leaving(const Bytes& sgtHeader) { return cat(cat(nmacs(), sgtHeader), cat(be16(0x0800), udp(63))); }
};

TEST_F(Sgt, TagsAreSetReadAndWritten) {
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {"set on receipt, pushed on the way out", {"sgtset add 1 300", "sgttag add 2"}, received({}), leaving(tag(300))},
        {"received and passed on", {"sgttag add 1", "sgttag add 2"}, received(tag(0x1234)), leaving(tag(0x1234))},
        {"set overrides received", {"sgttag add 1", "sgtset add 1 5", "sgttag add 2"}, received(tag(0x1234)),
         leaving(tag(5))},
        {"never set: tag 0", {"sgttag add 2"}, received({}), leaving(tag(0))},
        {"low 16 bits of a large tag", {"sgtset add 1 70000", "sgttag add 2"}, received({}), leaving(tag(70000 & 0xffff))},
        {"received, not pushed", {"sgttag add 1"}, received(tag(9)), leaving({})},
        {"deleted tagging pushes nothing", {"sgttag add 2", "sgttag del 2", "sgtset add 1 4", "sgtset del 1"},
         received({}), leaving({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        routing();
        for (const auto& l : c.setup) cmd(l);
        auto out = inject(1, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 2);
        EXPECT_EQ(hex(out[0].bytes), hex(c.out));
    }
}

TEST_F(Sgt, PortsWithTaggingDropFramesWithoutAWellFormedHeader) {
    cmd("sgttag add 1");
    const Bytes bad[] = {received({}), received(unhex("8909 02 01 0001 0005")), received(unhex("8909 01 01 0002 0005")),
                         cat(cat(macBytes(kDst), macBytes(kSrc)), unhex("8909 01 01 0001 00"))};
    for (const Bytes& f : bad) {
        int64_t drops = stat(1).drop.pack, bytes = stat(1).drop.byte;
        EXPECT_TRUE(inject(1, f).empty());
        EXPECT_EQ(stat(1).drop.pack, drops + 1);
        EXPECT_EQ(stat(1).drop.byte - bytes, int64_t(f.size() - 14));
    }
}

// A controller packet-out carries no tag: the port's tagging is bypassed.
TEST_F(Sgt, PacketOutLeavesWithoutTheHeader) {
    cmd("sgttag add 2");
    Bytes f = ipv4Frame();
    auto out = inject(3, packetOut(2, f));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(f));
}

}  // namespace
}  // namespace zt
