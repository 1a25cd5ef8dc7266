// PPPoE sessions: the receive stage (translation, control punts, unknown
// sessions and protocols) and both session neighbours' frames, byte for
// byte, directly on a port and over a pseudowire.
#include "l2/pppoe.h"

#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"
#include "tunnels/neigh.h"

namespace zt {
namespace {

constexpr int kCpu = 3;
const std::string kPeer = "02:00:00:00:00:70";   // the subscriber
const std::string kOurs = "02:00:00:00:00:71";
const std::string kHost = "02:00:00:00:00:0d";  // behind the session
const std::string kLan = "02:00:00:00:00:0e";
const std::string kNdmac = "02:00:00:00:09:02";  // neighbour 9, on port 2
const std::string kNsmac = "02:00:00:00:09:01";

class Pppoe : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"pppoe add 100 1 7 1 18 " + kPeer + " " + kOurs, "portvrf add 100 1", "portvrf add 2 1",
              "neigh4 add 9 10.0.2.9 " + kNdmac + " 1 " + kNsmac + " 2", "route4 add 10.9.0.0/16 9 10.0.2.9 1",
              "route4 add 10.100.0.0/16 7 0.0.0.0 1"});
    }
    static Bytes ip(const std::string& dst, int ttl) {
        return Frame().ipv4("10.100.0.5", dst, ttl).udp(1000, 2000).payload(Bytes(12, 7)).bytes();
    }
    // A session frame: MACs, 0x8864, version/type, code 0, session, length,
    // then the PPP protocol and its payload.
    static Bytes session(int id, uint32_t proto, const Bytes& payload, const std::string& dst = kOurs,
                         const std::string& src = kPeer) {
        Bytes ppp = cat(be16(proto), payload);
        return cat(cat(cat(macBytes(dst), macBytes(src)), cat(be16(0x8864), unhex("11 00"))),
                   cat(cat(be16(uint32_t(id)), be16(uint32_t(ppp.size()))), ppp));
    }
    pppoe_entry* entry(int port, int id) {
        pppoe_entry k{};
        k.port = port;
        k.session = id;
        return zelko::find(pppoe_table, k);
    }
    neigh_entry* neigh(int id) {
        neigh_entry k{};
        k.id = id;
        return zelko::find(neigh_table, k);
    }
};

TEST_F(Pppoe, SessionIpIsRoutedAsTheSessionInterface) {
    Bytes in = session(18, 0x0021, ip("10.9.0.1", 64));
    auto out = inject(1, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes),
              hex(cat(cat(cat(macBytes(kNdmac), macBytes(kNsmac)), be16(0x0800)), ip("10.9.0.1", 63))));
    ASSERT_TRUE(entry(1, 18));
    EXPECT_EQ(entry(1, 18)->pack, 1);
    EXPECT_EQ(entry(1, 18)->byte, int64_t(in.size()));
    EXPECT_EQ(stat(1).rxPppoe.pack, 1);
    EXPECT_EQ(stat(1).rxIpv4.pack, 1);
}

// A packet routed to the session leaves with the session header and the
// PPP protocol, its length the PPP payload's.
TEST_F(Pppoe, RoutedIntoTheSessionTheFrameGetsItsHeaders) {
    Bytes in = Frame().eth(kNsmac, kNdmac).ipv4("10.9.0.1", "10.100.0.5", 64).udp(1, 2).payload(Bytes(12, 7));
    auto out = inject(2, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 1);
    Bytes routed = Frame().ipv4("10.9.0.1", "10.100.0.5", 63).udp(1, 2).payload(Bytes(12, 7));
    EXPECT_EQ(hex(out[0].bytes), hex(session(18, 0x0021, routed, kPeer, kOurs)));
    EXPECT_EQ(neigh(7)->pack, 1);
}

TEST_F(Pppoe, ControlProtocolsPuntUnknownSessionsAndProtocolsDrop) {
    punts = -1;  // the control punts do not need the budget
    struct Case {
        const char* name;
        Bytes in;
        bool punted;
    };
    const Case cases[] = {
        {"LCP", session(18, 0xc021, unhex("01 01 0004")), true},
        {"IPCP", session(18, 0x8021, unhex("01 01 0004")), true},
        {"CHAP", session(18, 0xc223, unhex("01 01 0004")), true},
        {"protocol 0x0023", session(18, 0x0023, Bytes(8, 0)), false},
        {"unknown session 19", session(19, 0x0021, ip("10.9.0.1", 64)), false},
        {"header cut before the protocol", Frame().eth(kOurs, kPeer, 0x8864).payload(unhex("1100 0012 0002 00")),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t drops = stat(1).drop.pack, bytes = stat(1).drop.byte;
        auto out = inject(1, c.in);
        if (c.punted) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].port, kCpu);
            // The port it arrived on, the frame as it arrived.
            EXPECT_EQ(hex(out[0].bytes), hex(punted(1, c.in)));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(stat(1).drop.pack, drops + 1);
            EXPECT_EQ(stat(1).drop.byte - bytes, int64_t(c.in.size()) - 14);
        }
    }
    EXPECT_EQ(entry(1, 18)->pack, 4) << "known-session frames count, punted or not";
}

// A bridged session frame re-enters the session interface as 0x6558, so a
// bridging session interface switches the Ethernet frame inside.
TEST_F(Pppoe, BridgedFrameReentersAsTransparentEthernet) {
    cmds({"portbridge add 100 5", "bridgemac add 5 " + kHost + " 0", "bridgemac add 5 " + kLan + " 2"});
    Bytes inner = Frame().eth(kLan, kHost).ipv4("10.5.0.1", "10.5.0.2").udp(1, 2).payload(Bytes(4, 1));
    auto out = inject(1, session(18, 0x0031, cat(unhex("0001"), inner)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    EXPECT_EQ(hex(out[0].bytes), hex(inner));
    EXPECT_EQ(stat(1).rxBridged.pack, 1);
    // No room for the bridging bytes: dropped.
    EXPECT_TRUE(inject(1, session(18, 0x0031, unhex("00"))).empty());
    EXPECT_EQ(stat(1).drop.pack, 1);
}

// Over a pseudowire: the session's frames arrive inside a pseudowire that
// delivers them as port 60, and leave under its two labels.
TEST_F(Pppoe, PseudowireSessionsInBothDirections) {
    const std::string od = "a2:00:00:00:0a:02", os = "a2:00:00:00:0a:01";
    // A subscriber MAC that Wireshark does not take for a control word.
    const std::string peer = "a2:00:00:00:00:70";
    cmds({"pppwhe add 110 2 60 8 1 33 " + peer + " " + kOurs + " " + od + " " + os + " 500 600",
          "portvrf add 110 1", "route4 add 10.110.0.0/16 8 0.0.0.0 1", "mplspack add 2 1", "pwhelab add 700 60"});
    // Out: outer MACs, 0x8847, 500, 600 (bottom), the session frame.
    Bytes in = Frame().eth(kNsmac, kNdmac).ipv4("10.9.0.1", "10.110.0.5", 64).udp(1, 2).payload(Bytes(12, 7));
    auto out = inject(2, in);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 2);
    Bytes routed = Frame().ipv4("10.9.0.1", "10.110.0.5", 63).udp(1, 2).payload(Bytes(12, 7));
    Bytes want = cat(cat(cat(macBytes(od), macBytes(os)), unhex("8847 001f40ff 002581ff")),
                     session(33, 0x0021, routed, peer, kOurs));
    EXPECT_EQ(hex(out[0].bytes), hex(want));
    // In: the pseudowire's label, then the session frame, received as port 60.
    Bytes back = cat(cat(cat(macBytes(os), macBytes(od)), unhex("8847 002bc140")),
                     session(33, 0x0021, ip("10.9.0.1", 64), kOurs, peer));
    out = inject(2, back);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes),
              hex(cat(cat(cat(macBytes(kNdmac), macBytes(kNsmac)), be16(0x0800)), ip("10.9.0.1", 63))));
    ASSERT_TRUE(entry(60, 33));
    EXPECT_EQ(entry(60, 33)->pack, 1);
}

TEST_F(Pppoe, CommandsInstallAndRemoveBothDirections) {
    cmd("pppwhe add 110 2 60 8 1 33 " + kPeer + " " + kOurs + " 02:00:00:00:0a:02 02:00:00:00:0a:01 500 600");
    ASSERT_TRUE(entry(1, 18));
    EXPECT_EQ(entry(1, 18)->aclport, 100);
    EXPECT_EQ(entry(1, 18)->neighbor, 7);
    neigh_entry* n = neigh(7);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->cmd, 2);
    EXPECT_EQ(n->vrf, 1);
    EXPECT_EQ(n->port, 1);
    EXPECT_EQ(n->aclport, 100);
    EXPECT_EQ(n->session, 18u);
    EXPECT_EQ(hex(Bytes(n->dmac, n->dmac + 6)), hex(macBytes(kPeer)));
    EXPECT_EQ(hex(Bytes(n->smac, n->smac + 6)), hex(macBytes(kOurs)));
    ASSERT_TRUE(entry(60, 33));
    EXPECT_EQ(entry(60, 33)->aclport, 110);
    n = neigh(8);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->cmd, 15);
    EXPECT_EQ(n->port, 2);
    EXPECT_EQ(n->aclport, 110);
    EXPECT_EQ(n->srcPort, 500);
    EXPECT_EQ(n->trgPort, 600);
    EXPECT_EQ(hex(Bytes(n->outerDmac, n->outerDmac + 6)), "02 00 00 00 0a 02");
    // Labels that do not fit 20 bits: nothing changes.
    cmd("pppwhe add 110 2 60 8 1 33 " + kPeer + " " + kOurs + " 02:00:00:00:0a:02 02:00:00:00:0a:01 500 1048576");
    EXPECT_EQ(neigh(8)->trgPort, 600);
    cmds({"pppoe del 100 1 7 1 18 " + kPeer + " " + kOurs, "pppwhe del 110 2 60 8 1 33"});
    EXPECT_FALSE(entry(1, 18));
    EXPECT_FALSE(neigh(7));
    EXPECT_FALSE(entry(60, 33));
    EXPECT_FALSE(neigh(8));
}

}  // namespace
}  // namespace zt
