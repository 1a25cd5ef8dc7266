// The IP services on routed frames: port access lists and inspection, QoS
// and the port rates, flowspec, policy routing, control-plane policing.
// Frames go in on port 0 (or 1) of the small routed network of IpNet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/stats.h"
#include "ip/acl.h"
#include "ip/inspect.h"
#include "ip/policer.h"
#include "tests/ip/ip_fixture.h"
#include "tests/ip/rules.h"

namespace zt {
namespace {

Bytes data() { return Bytes(12, 0x5a); }

// A TCP segment, a UDP datagram (40 bytes of IPv4 each with the payload)
// and their IPv6 forms.
Frame tcp4(Frame f, const std::string& src, const std::string& dst, int sport, int dport, int ttl = 64) {
    return f.ipv4(src, dst, ttl).tcp({.sport = sport, .dport = dport, .flags = 0x10});
}
Frame udp4(Frame f, const std::string& src, const std::string& dst, int sport = 1000, int dport = 2000, int ttl = 64) {
    return f.ipv4(src, dst, ttl).udp(sport, dport).payload(data());
}
Frame udp6(Frame f, const std::string& src, const std::string& dst, int hlim = 64) {
    return f.ipv6(src, dst, hlim).udp(1000, 2000).payload(data());
}

class Services : public IpNet {
protected:
    // Where a frame went: 1 or 2 forwarded, 3 to the controller, -1 nowhere.
    int where(int port, const Bytes& in) {
        auto out = inject(port, in);
        if (out.empty()) return -1;
        EXPECT_EQ(out.size(), 1u);
        return out[0].port;
    }
    int where(const Bytes& in) { return where(0, in); }

    static int64_t packets(const sorted_table& t, int32_t seq, int64_t* bytes = nullptr) {
        auto* r = static_cast<const acl4_rule*>(zelko::lookupIn(t, &seq));  // {seq, action, pack, byte} in both
        if (!r) return -1;
        if (bytes) *bytes = r->byte;
        return r->pack;
    }
    static port2vrf_entry& port(int p) { return *zelko::findPort(p); }
    static policer_entry* policer(int vrf, int dir, int meter) {
        int32_t key[3] = {vrf, dir, meter};
        return static_cast<policer_entry*>(hasht_find(&policer_table, key));
    }
    static std::string report(const char* name, int owner, sorted_table& t) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&buf, &len);
        zelko::statAcl(out, name, owner, t);
        std::fclose(out);
        std::string s(buf, len);
        std::free(buf);
        return s;
    }
};

// ---- port access lists -----------------------------------------------------

TEST_F(Services, IngressListTakesTheFirstMatchAndCountsIt) {
    cmds({"inacl4 add 0 " + toPort(10, "deny", 6, 23).v4(), "inacl4 add 0 " + any(20, "permit").v4()});
    sorted_table& acl = port(0).inacl4;
    punts = 10;
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 23)), 3);  // deny: to the controller, within budget
    EXPECT_EQ(punts, 9);
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 80)), 1);
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 23)), 1);  // rule 10 is TCP only
    EXPECT_EQ(report("inacl4_cnt", 0, acl), "inacl4_cnt 0 10 1 40\r\ninacl4_cnt 0 20 2 80\r\n");

    // Deny is a rate-limited punt: with the budget spent it drops.
    punts = -1;
    int64_t drops = stat(0).drop.pack;
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 23)), -1);
    EXPECT_EQ(stat(0).drop.pack, drops + 1);
    // A punt rule ignores the budget.
    cmd("inacl4 add 0 " + proto(5, "punt", 17).v4());
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2")), 3);
    EXPECT_EQ(punts, -1);
}

TEST_F(Services, IngressListPuntsFragmentsAndWhatNoRuleMatches) {
    cmd("inacl4 add 0 " + proto(10, "permit", 17).v4());
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    punts = 10;
    EXPECT_EQ(where(rx().ipv4(frag).udp(1, 2).payload(data())), 3);
    EXPECT_EQ(packets(port(0).inacl4, 10), 0);  // fragments never reach the rules
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 1, 2)), 3);
    EXPECT_EQ(punts, 8);
    // A list whose rules are all gone still exists: everything is punted.
    cmd("inacl4 del 0 10");
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2")), 3);
    punts = -1;
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2")), -1);
    // Removing a rule from a port that has no list leaves it unfiltered.
    cmd("inacl4 del 1 10");
    EXPECT_EQ(where(1, udp4(Frame().eth(kOurMac, kRxMac), "10.0.0.1", "10.0.2.2")), 2);
}

TEST_F(Services, EgressListOfTheNeighboursPort) {
    cmds({"outacl4 add 1 " + toPort(10, "deny", 6, 23).v4(), "outacl4 add 1 " + any(20, "permit").v4(),
          "outacl6 add 2 " + proto(10, "deny", 17).v6()});
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 23)), 3);
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 5000, 80)), 1);
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.2.2", 5000, 23)), 2);  // port 2 has no IPv4 list
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8:2::2")), 3);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8:1::2")), 1);
    EXPECT_EQ(packets(port(1).outacl4, 10), 1);
    EXPECT_EQ(packets(port(1).outacl4, 20), 1);
    EXPECT_EQ(packets(port(2).outacl6, 10), 1);
}

TEST_F(Services, Ipv6IngressList) {
    Rule deny{.seq = 10, .act = "deny", .src = "2001:db8::66", .srcMask = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"};
    cmds({"inacl6 add 0 " + deny.v6(), "inacl6 add 0 " + any(20, "permit").v6()});
    EXPECT_EQ(where(udp6(rx(), "2001:db8::66", "2001:db8:1::2")), 3);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::67", "2001:db8:1::2")), 1);
    // A fragment header makes a fragment whatever the rules say.
    Ip6 frag{.src = "2001:db8::67", .dst = "2001:db8:1::2", .next = 44};
    EXPECT_EQ(where(rx().ipv6(frag).payload({17, 0, 0, 1, 0, 0, 0, 9}).udp(1, 2)), 3);
    int64_t bytes;
    EXPECT_EQ(packets(port(0).inacl6, 10, &bytes), 1);
    EXPECT_EQ(bytes, 60);
}

// ---- inspection ---------------------------------------------------------------

TEST_F(Services, SessionsLetRepliesThroughBothWays) {
    cmds({"neigh4 add 300 10.0.0.1 " + kRxMac + " 1 " + kOurMac + " 0",
          // Port 0 admits only what a session covers; port 1 sends only that.
          "inacl4 add 0 " + any(10, "deny").v4(), "outacl4 add 1 " + any(10, "deny").v4(),
          "inspect4 add 0 6 10.0.0.1 1000 10.0.1.2 80", "inspect4 add 1 6 10.0.1.2 80 10.0.0.1 1000"});
    Bytes out = tcp4(rx(), "10.0.0.1", "10.0.1.2", 1000, 80);
    EXPECT_EQ(where(out), 1);  // passes port 0's list and port 1's, both by sessions
    int32_t k0[5] = {1000, 80, int32_t(0x0a000001), int32_t(0x0a000102), 6};
    int32_t k1[5] = {80, 1000, int32_t(0x0a000102), int32_t(0x0a000001), 6};
    auto* s0 = static_cast<inspect4_entry*>(hasht_find(&port(0).inspect4, k0));
    auto* s1 = static_cast<inspect4_entry*>(hasht_find(&port(1).inspect4, k1));
    ASSERT_TRUE(s0 && s1);
    EXPECT_EQ(s0->rxPack, 1);
    EXPECT_EQ(s0->rxByte, 54);
    EXPECT_EQ(s1->txPack, 1);
    EXPECT_EQ(s1->rxPack, 0);
    // The reply arrives on port 1 (no ingress list there) and leaves on
    // port 0 (no egress list there).
    EXPECT_EQ(where(1, tcp4(Frame().eth(kOurMac, kN1Dmac), "10.0.1.2", "10.0.0.1", 80, 1000)), 0);
    EXPECT_EQ(s1->rxPack, 0);  // port 1 has no ingress list: its sessions are not consulted
    // Any other flow is punted by the lists.
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.9", "10.0.1.2", 1000, 80)), 3);
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 1001, 80)), 3);
    // A fragment of the session's flow is punted before any session lookup.
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    EXPECT_EQ(where(rx().ipv4(frag).tcp({.sport = 1000, .dport = 80})), 3);
    EXPECT_EQ(s0->rxPack, 1);

    cmd("inspect4 del 0 6 10.0.0.1 1000 10.0.1.2 80");
    EXPECT_EQ(where(out), 3);
}

TEST_F(Services, Ipv6Sessions) {
    cmds({"inacl6 add 0 " + any(10, "deny").v6(), "inspect6 add 0 17 2001:db8::1 1000 2001:db8:1::2 2000"});
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8:1::2")), 1);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::5", "2001:db8:1::2")), 3);
}

// ---- QoS and the port rates ---------------------------------------------------

TEST_F(Services, RateCommandsComputeTheAllowance) {
    struct Case {
        const char *bytes, *interval;
        int64_t rate;
    } cases[] = {{"1000", "100", 1000}, {"1", "3", 33}, {"1000", "0", 0}, {"1000", "-5", 0}, {"1000", "x", 0},
                 {"1e30", "1", INT64_MAX}, {"1000", "inf", 0}, {"16777217", "100", 16777216}};
    for (const Case& c : cases) {
        cmds({std::string("inqos add 9 ") + c.bytes + " " + c.interval,
              std::string("flowspec4 add 1 0 ") + c.bytes + " " + c.interval + " " + any(10, "permit").v4()});
        EXPECT_EQ(policer(0, 1, 9)->rate, c.rate) << c.bytes << "/" << c.interval;
        EXPECT_EQ(policer(1, 3, 10)->rate, c.rate) << c.bytes << "/" << c.interval;
    }
    cmd("flowspec4 del 1 0 0 0 " + any(10, "permit").v4());
    cmds({"ratein add 1 1 3", "inqos add 4 1000 abc", "outqos add 4 2000 200"});
    ASSERT_TRUE(policer(0, 5, 1) && policer(0, 1, 4) && policer(0, 2, 4));
    EXPECT_EQ(policer(0, 5, 1)->rate, 33);
    EXPECT_EQ(port(1).ratein, 1);
    EXPECT_EQ(policer(0, 1, 4)->rate, 0);  // an interval that is no number allows nothing
    EXPECT_EQ(policer(0, 2, 4)->rate, 1000);
    // Port 0 cannot name a policer: its id would be 0, which means none.
    cmd("ratein add 0 1 100");
    EXPECT_EQ(port(0).ratein, 0);
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2")), 1);
    cmd("ratein del 1 1 3");
    EXPECT_EQ(port(1).ratein, 0);
    EXPECT_EQ(policer(0, 5, 1), nullptr);
}

TEST_F(Services, IngressQosPolicesPerInterval) {
    cmds({"inqos add 5 1000 100", "inqos4 add 0 5 " + proto(10, "permit", 17).v4(),
          "inqos4 add 0 7 " + proto(20, "deny", 6).v4(), "inqos4 add 0 8 " + proto(30, "permit", 1).v4()});
    // 300 bytes of IPv4 a frame.
    Bytes big = rx().ipv4("10.0.0.1", "10.0.1.2").udp(1, 2).payload(Bytes(272, 1));
    int64_t drops = stat(0).drop.pack;
    EXPECT_EQ(where(big), -1);  // a new policer has nothing until the refill
    zelko::refillBudgets();
    // 1000, 700, 400, 100 left: the fourth crosses the allowance and passes.
    for (int i = 0; i < 4; i++) EXPECT_EQ(where(big), 1) << i;
    EXPECT_EQ(where(big), -1);
    EXPECT_EQ(policer(0, 1, 5)->avail, -200);
    EXPECT_EQ(stat(0).drop.pack, drops + 2);
    zelko::refillBudgets();
    EXPECT_EQ(where(big), 1);
    // A deny rule passes unpoliced; a permit rule whose meter has no policer drops.
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 1, 2)), 1);
    EXPECT_EQ(where(rx().ipv4("10.0.0.1", "10.0.1.2").icmpEcho(1, 1)), -1);
    EXPECT_EQ(packets(port(0).inqos4, 10), 7);
    EXPECT_EQ(packets(port(0).inqos4, 20), 1);
    // Replacing the policer empties it until the next refill.
    cmd("inqos add 5 5000 100");
    EXPECT_EQ(where(big), -1);
    zelko::refillBudgets();
    EXPECT_EQ(where(big), 1);
    // A fragment is punted.
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    EXPECT_EQ(where(rx().ipv4(frag).udp(1, 2)), 3);
}

TEST_F(Services, EgressQosCountsTwoBytesMore) {
    cmds({"outqos add 6 1000 100", "outqos4 add 1 6 " + any(10, "permit").v4(),
          "inqos add 6 1000 100", "inqos4 add 0 6 " + any(10, "permit").v4(),
          "outqos add 7 1000 100", "outqos6 add 1 7 " + any(10, "permit").v6()});
    zelko::refillBudgets();
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.0.1.2")), 1);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8:1::2")), 1);
    int64_t in, out, out6;
    EXPECT_EQ(packets(port(0).inqos4, 10, &in), 1);
    EXPECT_EQ(packets(port(1).outqos4, 10, &out), 1);
    EXPECT_EQ(packets(port(1).outqos6, 10, &out6), 1);
    EXPECT_EQ(in, 40);
    EXPECT_EQ(out, 42);
    EXPECT_EQ(out6, 62);
    EXPECT_EQ(policer(0, 2, 6)->avail, 1000 - 42);
}

TEST_F(Services, PortInputAndOutputRates) {
    // Port 1 receives towards neighbour 200 on port 2. In: charged from
    // after the ethertype (40 bytes); out: from the ethertype on (42).
    cmds({"ratein add 1 100 100", "rateout add 2 100 100"});
    Bytes in = udp4(Frame().eth(kOurMac, kRxMac), "10.0.0.1", "10.0.2.2");
    zelko::refillBudgets();
    for (int i = 0; i < 3; i++) EXPECT_EQ(where(1, in), 2) << i;
    EXPECT_EQ(policer(0, 5, 1)->avail, 100 - 3 * 40);
    EXPECT_EQ(policer(0, 6, 2)->avail, 100 - 3 * 42);
    int64_t drops = stat(1).drop.pack;
    EXPECT_EQ(where(1, in), -1);
    EXPECT_EQ(stat(1).drop.pack, drops + 1);  // the input policer's drop counts
    // The output policer refuses silently.
    cmd("ratein del 1");
    drops = stat(1).drop.pack;
    EXPECT_EQ(where(1, in), -1);
    EXPECT_EQ(stat(1).drop.pack, drops);
}

// ---- flowspec -------------------------------------------------------------------

TEST_F(Services, FlowspecLimitsTheFlowsItMatches) {
    cmds({"flowspec4 add 1 0 1000 100 " + proto(10, "permit", 17).v4(),
          "flowspec4 add 1 0 0 100 " + proto(20, "permit", 1).v4(),
          "flowspec4 add 1 0 0 100 " + Rule{.seq = 5, .act = "deny", .src = "10.0.0.9", .srcMask = "255.255.255.255"}.v4()});
    ASSERT_NE(policer(1, 3, 10), nullptr);
    EXPECT_EQ(policer(1, 3, 10)->rate, 1000);
    Bytes big = rx().ipv4("10.0.0.1", "10.0.1.2").udp(1, 2).payload(Bytes(472, 1));  // 500 bytes
    zelko::refillBudgets();
    EXPECT_EQ(where(big), 1);
    EXPECT_EQ(where(big), 1);
    EXPECT_EQ(where(big), -1);
    EXPECT_EQ(where(rx().ipv4("10.0.0.1", "10.0.1.2").icmpEcho(1, 1)), -1);  // a rate of 0 drops it all
    EXPECT_EQ(where(rx().ipv4("10.0.0.9", "10.0.1.2").icmpEcho(1, 1)), 1);   // exempted by the deny rule
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.1.2", 1, 2)), 1);          // no rule
    // Fragments are matched like any packet.
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    EXPECT_EQ(where(rx().ipv4(frag).icmpEcho(1, 1)), -1);
    EXPECT_EQ(packets(vrf4(1)->flowspec, 10), 3);
    // A port with flowdis4 set is exempt.
    cmd("flowdis4 add 0 1");
    EXPECT_EQ(where(big), 1);
    cmd("flowdis4 add 0 0");
    cmd("flowspec4 del 1 0 1000 100 " + proto(10, "permit", 17).v4());
    EXPECT_EQ(policer(1, 3, 10), nullptr);
    EXPECT_EQ(where(big), 1);

    cmd("flowspec6 add 1 0 0 100 " + proto(10, "permit", 17).v6());
    EXPECT_NE(policer(1, 4, 10), nullptr);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8:1::2")), -1);
}

// ---- policy routing -----------------------------------------------------------

TEST_F(Services, PolicyRoutingKinds) {
    Rule toNet{.seq = 20, .act = "permit", .dst = "10.99.0.0", .dstMask = "255.255.0.0"};
    cmds({"route4 add 10.99.0.0/16 200 0.0.0.0 7", "pbr4vrf add 1 7 0 " + toNet.v4()});
    // VRF 7 routes it: through neighbour 200 of VRF 1's table, TTL lowered once.
    EXPECT_EQ(hex(inject(0, udp4(rx(), "10.0.0.1", "10.99.1.1"))[0].bytes),
              hex(udp4(tx2(), "10.0.0.1", "10.99.1.1", 1000, 2000, 63)));
    ASSERT_NE(vrf4(7), nullptr);
    EXPECT_EQ(vrf4(7)->pack, 1);
    EXPECT_EQ(vrf4(1)->pack, 0);
    EXPECT_EQ(packets(vrf4(1)->pbracl, 20), 1);
    // A VRF that has no entry drops.
    cmd("pbr4vrf add 1 9 0 " + toNet.v4());
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.99.1.1")), -1);
    // Next hop: no route needed; the neighbour's port's egress list applies.
    cmd("pbr4hop add 1 0 100 " + toNet.v4());
    EXPECT_EQ(hex(inject(0, udp4(rx(), "10.0.0.1", "10.99.1.1"))[0].bytes),
              hex(udp4(tx1(), "10.0.0.1", "10.99.1.1", 1000, 2000, 63)));
    cmd("outacl4 add 1 " + proto(10, "deny", 17).v4());
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.99.1.1")), 3);
    // Label: one label entry, bottom of stack, the new TTL.
    cmd("pbr4lab add 1 0 200 16 " + toNet.v4());
    Bytes lab = inject(0, udp4(rx(), "10.0.0.1", "10.99.1.1"))[0].bytes;
    Bytes want = Frame().eth(kN2Dmac, kN2Smac, 0x8847).mpls(16, 63).payload(udp4(Frame(), "10.0.0.1", "10.99.1.1", 1000, 2000, 63));
    EXPECT_EQ(hex(lab), hex(want));
    // A normal rule in front exempts its flows: no route in VRF 1, so punted.
    cmd("pbr4norm add 1 0 0 " + Rule{.seq = 5, .act = "permit", .proto = 17, .protoMask = 255, .sport = 7, .sportMask = 65535}.v4());
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.99.1.1", 7, 2000)), 3);
    // An unknown kind drops, and so does a missing neighbour.
    cmd("pbr4hop add 1 0 999 " + toNet.v4());
    EXPECT_EQ(where(udp4(rx(), "10.0.0.1", "10.99.1.1")), -1);
    // Fragments go to the controller within the budget.
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    punts = 0;
    EXPECT_EQ(where(rx().ipv4(frag).udp(1, 2)), 3);
    EXPECT_EQ(where(rx().ipv4(frag).udp(1, 2)), -1);
}

TEST_F(Services, Ipv6PolicyRouting) {
    Rule any6{.seq = 10, .act = "permit", .dst = "2001:db8:99::", .dstMask = "ffff:ffff:ffff::"};
    cmds({"route6 add 2001:db8:99::/48 201 :: 7", "pbr6vrf add 1 7 0 " + any6.v6()});
    EXPECT_EQ(hex(inject(0, udp6(rx(), "2001:db8::1", "2001:db8:99::1"))[0].bytes),
              hex(udp6(tx2(), "2001:db8::1", "2001:db8:99::1", 63)));
    EXPECT_EQ(vrf6(7)->pack, 1);
    cmd("pbr6lab add 1 0 101 17 " + any6.v6());
    Bytes want = Frame().eth(kN1Dmac, kN1Smac, 0x8847).mpls(17, 63).payload(udp6(Frame(), "2001:db8::1", "2001:db8:99::1", 63));
    EXPECT_EQ(hex(inject(0, udp6(rx(), "2001:db8::1", "2001:db8:99::1"))[0].bytes), hex(want));
}

// ---- control-plane policing -------------------------------------------------

TEST_F(Services, ControlPlanePolicing) {
    cmds({"myaddr4 add 10.0.0.254/32 0.0.0.0 1"});
    Bytes ping = rx().ipv4("10.0.0.1", "10.0.0.254").icmpEcho(1, 1);
    Bytes dns = udp4(rx(), "10.0.0.1", "10.0.0.254", 1000, 9999);
    punts = -1;  // none of these punts spends the budget
    EXPECT_EQ(where(dns), 3);  // no rules yet: everything goes up
    cmds({"copp4 add 1 " + proto(10, "permit", 1).v4(), "copp4 add 1 " + proto(20, "punt", 17).v4()});
    EXPECT_EQ(where(ping), 3);
    EXPECT_EQ(where(dns), -1);  // a "punt" rule drops
    EXPECT_EQ(where(tcp4(rx(), "10.0.0.1", "10.0.0.254", 1, 22)), -1);
    EXPECT_EQ(packets(vrf4(1)->coppacl, 10), 1);
    EXPECT_EQ(packets(vrf4(1)->coppacl, 20), 1);
    // Emptied, the list drops everything.
    cmds({"copp4 del 1 10", "copp4 del 1 20"});
    EXPECT_EQ(where(ping), -1);

    cmds({"myaddr6 add 2001:db8::fe/128 :: 1", "copp6 add 1 " + proto(10, "permit", 58).v6()});
    EXPECT_EQ(where(rx().ipv6("2001:db8::1", "2001:db8::fe").icmpEcho(1, 1)), 3);
    EXPECT_EQ(where(udp6(rx(), "2001:db8::1", "2001:db8::fe")), -1);
}

}  // namespace
}  // namespace zt

namespace zt {
namespace {

// IP frames on a bridging port pass the port's ingress list before they are
// switched, without inspection sessions: only a permit rule lets them on.
class BridgedList : public Dataplane {
protected:
    zelko::next check(const Bytes& in) {
        unsigned char* buf = pkt.bufs[4];
        std::memcpy(buf + 512, in.data(), in.size());
        zelko::frame f{};
        f.ctx = &pkt;
        f.buf = buf;
        f.frameLen = int(in.size());
        f.ethPos = f.entryPos = 524;
        f.curEthertype = int32_t(zelko::get16(buf, 524));
        f.portEntry = zelko::findPort(0);
        return zelko::bridgedIp(f).what();
    }
};

TEST_F(BridgedList, OnlyAPermitRuleBridges) {
    cmds({"portbridge add 0 5", "inacl4 add 0 " + toPort(10, "permit", 6, 80).v4(),
          "inacl4 add 0 " + toPort(20, "punt", 6, 22).v4(), "inspect4 add 0 17 10.0.0.1 1 10.0.0.2 2"});
    Frame eth = Frame().eth("02:00:00:00:00:0b", "02:00:00:00:00:0a");
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.0.2", .frag = 0x2000};
    struct Case {
        const char* name;
        Bytes in;
        zelko::next what;
    } cases[] = {
        {"permit", Frame(eth).ipv4("10.0.0.1", "10.0.0.2").tcp({.dport = 80}), zelko::next::proceed},
        {"punt rule: within the budget", Frame(eth).ipv4("10.0.0.1", "10.0.0.2").tcp({.dport = 22}),
         zelko::next::puntLimited},
        {"no match, a session notwithstanding", Frame(eth).ipv4("10.0.0.1", "10.0.0.2").udp(1, 2),
         zelko::next::puntLimited},
        {"fragment", Frame(eth).ipv4(frag).tcp({.dport = 80}), zelko::next::puntLimited},
        {"ipv6 without a list", Frame(eth).ipv6("2001:db8::1", "2001:db8::2").udp(1, 2), zelko::next::proceed},
    };
    for (const Case& c : cases) EXPECT_EQ(int(check(c.in)), int(c.what)) << c.name;
    int32_t seq = 10;
    EXPECT_EQ(static_cast<const acl4_rule*>(zelko::lookupIn(zelko::findPort(0)->inacl4, &seq))->pack, 1);
}

}  // namespace
}  // namespace zt
