// Bridging: switching between MAC addresses the controller installed, the
// punts of unknown addresses, the destination kinds, the four entry points
// and the bridge commands.
#include "l2/bridge.h"

#include "ip/route.h"
#include "labels/mpls.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kA = "02:00:00:00:00:0a";
// Wireshark reads a pseudowire payload that starts with a 0 nibble as a
// control word: B's MAC starts otherwise, so its VPLS frames decode as the
// Ethernet frames they are.
const std::string kB = "a2:00:00:00:00:0b";
const std::string kBcast = "ff:ff:ff:ff:ff:ff";
const std::string kNdmac = "02:00:00:00:07:02";  // neighbour 7, on port 2
const std::string kNsmac = "02:00:00:00:07:01";

class Bridge : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"portbridge add 1 7", "portbridge add 0 7", "portvrf add 2 1",
              "neigh4 add 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2"});
    }
    static bridge_entry* mac(int bridge, const std::string& text) {
        Bytes m = macBytes(text);
        bridge_entry k{};
        k.bridge = bridge;
        k.macLow = uint32_t(m[2]) << 24 | uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
        k.macHigh = int32_t(m[0]) << 8 | m[1];
        return zelko::find(bridge_table, k);
    }
    static Bytes ip4(const std::string& dst, const std::string& src) {
        return Frame().eth(dst, src).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(8, 3)).bytes();
    }
    static Bytes arp(const std::string& dst, const std::string& src) {
        return Frame().eth(dst, src, 0x0806).payload(arpBody()).pad(60).bytes();
    }
    static Bytes nmacs() { return cat(macBytes(kNdmac), macBytes(kNsmac)); }
};

TEST_F(Bridge, UnknownAddressesGoToTheControllerWithoutBudget) {
    cmd("bridgemac add 7 " + kA + " 0");
    punts = -1;
    struct Case {
        const char* name;
        Bytes in;
        int rx, tx;  // kA's counters afterwards
    };
    const Case cases[] = {
        {"known source, unknown destination", ip4(kB, kA), 1, 0},
        {"unknown source, known destination", ip4(kA, kB), 1, 0},
        {"broadcast from a known source", arp(kBcast, kA), 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(1, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, kCpu);
        EXPECT_EQ(hex(out[0].bytes), hex(punted(1, c.in)));
        EXPECT_EQ(mac(7, kA)->rxPack, c.rx);
        EXPECT_EQ(mac(7, kA)->txPack, c.tx);
    }
    EXPECT_EQ(mac(7, kA)->rxByte, int64_t(ip4(kB, kA).size() + arp(kBcast, kA).size()));
    // An entry for the broadcast address makes broadcasts switched.
    cmd("bridgemac add 7 " + kBcast + " 2");
    auto out = inject(1, arp(kBcast, kA));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
}

// Frames between two known addresses leave unchanged, whatever they carry:
// ARP and tagged frames are switched, not punted or untagged. A destination
// behind the receiving port gets the frame back (no split horizon).
TEST_F(Bridge, FramesBetweenKnownAddressesAreSwitchedUnchanged) {
    cmds({"bridgemac add 7 " + kA + " 0", "bridgemac add 7 " + kB + " 2"});
    Bytes tagged = Frame().eth(kB, kA).vlan(100).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).payload(Bytes(8, 3));
    struct Case {
        const char* name;
        int rxPort;
        Bytes in;
        int outPort;
    };
    const Case cases[] = {
        {"A to B", 1, ip4(kB, kA), 2},
        {"B to A", 1, ip4(kA, kB), 0},
        {"ARP A to B", 1, arp(kB, kA), 2},
        {"tagged A to B", 1, tagged, 2},
        {"B to A from A's own port", 0, ip4(kA, kB), 0},
        {"IPv6 A to B", 1, Frame().eth(kB, kA).ipv6("2001:db8::1", "2001:db8::2").udp(1, 2).bytes(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(c.rxPort, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, c.outPort);
        EXPECT_EQ(hex(out[0].bytes), hex(c.in));
    }
    EXPECT_EQ(mac(7, kA)->rxPack, 4);
    EXPECT_EQ(mac(7, kA)->txPack, 2);
    EXPECT_EQ(mac(7, kB)->rxPack, 2);
    EXPECT_EQ(mac(7, kB)->txPack, 4);
    EXPECT_EQ(stat(1).rxVlan.pack, 0) << "a tag on a bridge port is payload";
    EXPECT_EQ(stat(1).rxIpv4.pack, 0);
}

// IP on a bridge port is checked and trimmed: Ethernet padding does not
// leave, and the counters see the trimmed length.
TEST_F(Bridge, BridgedIpIsTrimmedAndMalformedIpDropped) {
    cmds({"bridgemac add 7 " + kA + " 0", "bridgemac add 7 " + kB + " 2"});
    Bytes small = Frame().eth(kB, kA).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).bytes();  // 42 bytes
    Bytes padded = Frame().eth(kB, kA).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2).pad(60).bytes();
    auto out = inject(1, padded);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(small));
    EXPECT_EQ(mac(7, kB)->txByte, int64_t(small.size()));

    Ip4 shortIhl;
    shortIhl.ihl = 4;
    Ip4 longTotal;
    longTotal.totalLen = 200;
    const Bytes bad[] = {Frame().eth(kB, kA).ipv4(shortIhl).udp(1, 2).bytes(),
                         Frame().eth(kB, kA).ipv4(longTotal).udp(1, 2).bytes(),
                         Frame().eth(kB, kA, 0x0800).payload(unhex("4500 0014")).bytes()};
    for (const Bytes& f : bad) {
        int64_t drops = stat(1).drop.pack;
        EXPECT_TRUE(inject(1, f).empty());
        EXPECT_EQ(stat(1).drop.pack, drops + 1);
    }
    EXPECT_EQ(mac(7, kB)->txPack, 1);
}

// With access-list rules on the bridging port, its IP frames are switched
// only when a permit rule matches; the others go to the controller within
// the punt budget. Frames of other ethertypes are not looked at.
TEST_F(Bridge, PortAccessListDecidesOverBridgedIp) {
    const std::string any = " 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
    cmds({"bridgemac add 7 " + kA + " 0", "bridgemac add 7 " + kB + " 2", "inacl4 add 1 10 permit 6 255" + any,
          "inacl4 add 1 20 deny 17 255" + any});
    Bytes tcp = Frame().eth(kB, kA).ipv4("10.0.0.1", "10.0.0.2").tcp({.flags = 0x10}).bytes();
    Bytes udp = ip4(kB, kA);
    auto out = inject(1, tcp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    out = inject(1, udp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(punts, 9);
    punts = -1;
    EXPECT_TRUE(inject(1, udp).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    out = inject(1, arp(kB, kA));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(mac(7, kB)->txPack, 2) << "denied frames never reach the switching";
}

TEST_F(Bridge, VplsAndRoutedMacDestinationsGoToTheirNeighbour) {
    cmds({"bridgemac add 7 " + kA + " 0", "bridgevpls add 7 " + kB + " 0 7 100 200",
          "routedmac add 7 02:00:00:00:00:0c 7"});
    Bytes toB = arp(kB, kA);
    auto out = inject(1, toB);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    // 0x8847, label 100 (S 0, TTL 255), label 200 (S 1, TTL 255), the frame.
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(nmacs(), unhex("8847 000640ff 000c81ff")), toB)));

    Bytes toC = ip4("02:00:00:00:00:0c", kA);
    out = inject(1, toC);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(cat(cat(nmacs(), be16(0x6558)), toC)));

    // Without the neighbour the frame drops, counted on the port.
    cmd("neigh4 del 7 10.0.0.7 " + kNdmac + " 1 " + kNsmac + " 2");
    EXPECT_TRUE(inject(1, toB).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
}

// The other entry points: an Ethernet frame inside 0x6558 on a bridge port,
// under a bridge label, behind an SRv6 bridge SID. Each bridges the inner
// frame by its own MACs.
TEST_F(Bridge, InnerEthernetFramesAreBridgedFromEveryEntryPoint) {
    cmds({"bridgemac add 9 " + kA + " 0", "bridgemac add 9 " + kB + " 2", "portbridge add 1 9", "mplspack add 2 1",
          "bridgelabel add 9 500", "portvrf add 2 1", "bridgesrv add 9 1 2001:db8:5::1"});
    Bytes inner = arp(kB, kA);
    const Bytes outer = cat(macBytes("02:00:00:00:00:ee"), macBytes("02:00:00:00:00:ef"));
    struct Case {
        const char* name;
        int port;
        Bytes in;
    };
    const Case cases[] = {
        {"0x6558 on a bridge port", 1, cat(cat(outer, be16(0x6558)), inner)},
        {"bridge label", 2, cat(cat(outer, unhex("8847 001f4140")), inner)},
        {"SRv6 bridge SID", 2,
         cat(cat(outer, be16(0x86dd)),
             cat(Frame().ipv6({.src = "2001:db8::1", .dst = "2001:db8:5::1", .next = 143, .payloadLen = int(inner.size())})
                     .bytes(),
                 inner))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(c.port, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, 2);
        EXPECT_EQ(hex(out[0].bytes), hex(inner));
    }
    EXPECT_EQ(mac(9, kB)->txPack, 3);
    // An inner frame too short for its MACs and ethertype is dropped.
    EXPECT_TRUE(inject(1, cat(cat(outer, be16(0x6558)), Bytes(13, 1))).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(stat(1).drop.byte, 13);
}

TEST_F(Bridge, CommandsBuildReplaceAndRemoveEntries) {
    cmds({"bridgemac add 7 " + kA + " 3", "routedmac add 8 " + kA + " 9", "bridgevpls add 7 " + kB + " 55 6 100 200",
          "bridgelabel add 7 300", "bridgesrv add 7 4 2001:db8::5"});
    ASSERT_TRUE(mac(7, kA));
    EXPECT_EQ(mac(7, kA)->kind, 1);
    EXPECT_EQ(mac(7, kA)->port, 3);
    EXPECT_EQ(mac(7, kA)->macHigh, 0x0200);
    EXPECT_EQ(mac(7, kA)->macLow, 0x0000000au);
    ASSERT_TRUE(mac(8, kA));
    EXPECT_EQ(mac(8, kA)->kind, 3);
    EXPECT_EQ(mac(8, kA)->nexthop, 9);
    ASSERT_TRUE(mac(7, kB));
    EXPECT_EQ(mac(7, kB)->kind, 2);
    EXPECT_EQ(mac(7, kB)->nexthop, 6);
    EXPECT_EQ(mac(7, kB)->label1, 100);
    EXPECT_EQ(mac(7, kB)->label2, 200);
    mpls_entry lk{};
    lk.label = 300;
    mpls_entry* l = zelko::find(mpls_table, lk);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->cmd, 5);
    EXPECT_EQ(l->port, 7);
    // A VPLS line whose labels do not fit 20 bits changes nothing.
    cmd("bridgevpls add 7 " + kB + " 0 6 100 1048576");
    EXPECT_EQ(mac(7, kB)->label2, 200);
    cmd("bridgemac add 7 " + kB + " 1");  // replaces the VPLS entry whole
    EXPECT_EQ(mac(7, kB)->kind, 1);
    EXPECT_EQ(mac(7, kB)->label1, 0);
    for (const char* line : {"bridgemac del 7 02:00:00:00:00:0a 3", "bridgemac del 7 a2:00:00:00:00:0b",
                             "bridgelabel del 7 300"})
        cmd(line);
    EXPECT_FALSE(mac(7, kA));
    EXPECT_FALSE(mac(7, kB));
    EXPECT_TRUE(mac(8, kA));
    EXPECT_FALSE(zelko::find(mpls_table, lk));
}

}  // namespace
}  // namespace zt
