// Bridge tunnels: a bridge's frames to a remote MAC leave in the tunnel's
// headers towards its neighbour, and what the far end sends back is bridged
// again from the tunnel interface.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/drops.h"
#include "l2/bridge.h"
#include "tables/table.h"
#include "tests/ip/ip_fixture.h"
#include "tunnels/tunnel.h"

namespace {

using zt::Bytes;
using zt::Frame;
using zt::hex;
using zt::unhex;

const std::string kPeerMac = "02:00:00:00:0e:0e";  // next hop towards the far end, port 2
const std::string kOutMac = "02:00:00:00:0e:01";
const std::string kHostA = "02:00:00:00:00:0a";  // behind bridge port 0
const std::string kRemote = "00:00:00:00:00:02";  // behind the tunnel
constexpr int kFarPort = 2;
constexpr int kTunIf = 91;

struct Family {
    const char* name;
    bool v6;
    std::string local, far;
};
const Family kV4{"IPv4 outer", false, "10.0.0.1", "10.0.0.2"};
const Family kV6{"IPv6 outer", true, "2001:db8:f::1", "2001:db8:e::1"};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
int records(const hash_table& t) {
    int n = 0;
    for (const sorted_table& b : t.bucket) n += b.count;
    return n;
}
Bytes be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }

Frame outer(const Family& fam, const std::string& src, const std::string& dst, int proto) {
    Frame f;
    if (fam.v6) f.ipv6(zt::Ip6{.src = src, .dst = dst, .hlim = 255, .next = proto});
    else f.ipv4(zt::Ip4{.src = src, .dst = dst, .ttl = 255, .proto = proto});
    return f;
}

// The Ethernet frames of the bridge: from host A to the remote MAC, and back.
Bytes toRemote() { return Frame().eth(kRemote, kHostA).ipv4("10.7.0.1", "10.7.0.2").udp(10, 20).payload(Bytes(9, 7)); }
Bytes fromRemote() { return Frame().eth(kHostA, kRemote).ipv4("10.7.0.2", "10.7.0.1").udp(20, 10).payload(Bytes(9, 8)); }

class BridgeTunnel : public zt::IpNet {
protected:
    void SetUp() override {
        IpNet::SetUp();
        cmds({"portbridge add 0 7", "portbridge add 91 7", "bridgemac add 7 " + kHostA + " 0",
              "neigh4 add 5 10.0.0.2 " + kPeerMac + " 1 " + kOutMac + " 2",
              "neigh6 add 5 2001:db8:e::1 " + kPeerMac + " 1 " + kOutMac + " 2", "myaddr4 add 10.0.0.1/32 0 1",
              "myaddr6 add 2001:db8:f::1/128 0 1"});
    }
    static Bytes ethOut(const Family& fam) {
        return Frame().eth(kPeerMac, kOutMac, fam.v6 ? 0x86DD : 0x0800).payload({}).bytes();
    }
    static Bytes received(const Family& fam, int proto, const Bytes& l4) {
        return cat({Frame().eth(kOutMac, kPeerMac, fam.v6 ? 0x86DD : 0x0800).payload({}).bytes(),
                    outer(fam, fam.far, fam.local, proto).payload(l4).bytes()});
    }
    static bridge_entry* entry(const std::string& mac) {
        Bytes m = zt::macBytes(mac);
        bridge_entry k{};
        k.bridge = 7;
        k.macHigh = m[0] << 8 | m[1];
        k.macLow = uint32_t(m[2] << 24 | m[3] << 16 | m[4] << 8 | m[5]);
        return zelko::find(bridge_table, k);
    }
};

struct KindCase {
    const char* name;
    std::string word;
    // Tokens after bridge and MAC, with the family's addresses.
    std::function<std::string(const Family&)> tokens;
    int proto;
    int lport, fport;  // UDP kinds
    // The kind's header in front of the Ethernet frame of len bytes.
    std::function<Bytes(int len)> header;
};

const KindCase kKinds[] = {
    {"VXLAN, network identifier 100", "bridgevxlan",
     [](const Family& f) { return f.local + " " + f.far + " 5 100 1 91 300 400"; }, 17, 300, 400,
     [](int) { return unhex("08 00 00 00 00 00 64 00"); }},
    {"Ethernet in UDP", "bridgepckoudp", [](const Family& f) { return f.local + " " + f.far + " 300 400 5 1 91"; },
     17, 300, 400, [](int) { return Bytes{}; }},
    {"EtherIP", "bridgeetherip", [](const Family& f) { return f.local + " " + f.far + " 5 1 91"; }, 97, 0, 0,
     [](int) { return unhex("30 00"); }},
    {"EoIP, tunnel id 0x1234", "bridgeeoip", [](const Family& f) { return f.local + " " + f.far + " 5 4660 1 91"; },
     47, 0, 0, [](int len) { return cat({unhex("20 01 64 00"), be16(len), unhex("34 12")}); }},
    {"Ethernet in IP protocol 143", "bridgesreth", [](const Family& f) { return f.local + " " + f.far + " 5 1 91"; },
     143, 0, 0, [](int) { return Bytes{}; }},
};

TEST_F(BridgeTunnel, EachKindCarriesTheBridgeBothWays) {
    for (const Family& fam : {kV4, kV6}) {
        for (const KindCase& k : kKinds) {
            SCOPED_TRACE(std::string(k.name) + ", " + fam.name);
            ASSERT_EQ(cmd(k.word + (fam.v6 ? "6" : "4") + " add 7 " + kRemote + " " + k.tokens(fam)), 0);
            // Out: the Ethernet frame behind the kind's header, UDP, outer IP.
            Bytes eth = toRemote();
            Bytes body = cat({k.header(int(eth.size())), eth});
            Bytes ip = k.lport ? outer(fam, fam.local, fam.far, 17).udp(k.lport, k.fport, true).payload(body).bytes()
                               : outer(fam, fam.local, fam.far, k.proto).payload(body).bytes();
            auto sent = inject(0, eth);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, kFarPort);
            EXPECT_EQ(hex(sent[0].bytes), hex(cat({ethOut(fam), ip})));
            EXPECT_EQ(entry(kRemote)->txPack, 1);

            // Back: bridged from the tunnel interface to host A, unchanged.
            Bytes back = fromRemote();
            Bytes rbody = cat({k.header(int(back.size())), back});
            Bytes l4 = k.lport ? Frame().udp(k.fport, k.lport).payload(rbody).bytes() : rbody;
            sent = inject(kFarPort, received(fam, k.lport ? 17 : k.proto, l4));
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, 0);
            EXPECT_EQ(hex(sent[0].bytes), hex(back));
            EXPECT_EQ(entry(kRemote)->rxPack, 1);
        }
    }
}

TEST_F(BridgeTunnel, ReceivedHeadersTheTunnelRefuses) {
    ASSERT_EQ(cmd("bridgeeoip4 add 7 " + kRemote + " 10.0.0.1 10.0.0.2 5 4660 1 91"), 0);
    Bytes back = fromRemote();
    const int len = int(back.size());
    struct Row {
        const char* name;
        Bytes l4;
        bool delivered;
        zelko::reason why;
    };
    const Row rows[] = {
        {"EoIP length beyond the packet", cat({unhex("20 01 64 00"), be16(len + 1), unhex("34 12"), back}), false,
         zelko::reason::tunnel},
        {"EoIP of another GRE protocol", cat({unhex("20 01 88 be"), be16(len), unhex("34 12"), back}), false,
         zelko::reason::tunnel},
        {"EoIP cut inside its header", unhex("20 01 64 00 00"), false, zelko::reason::truncated},
        {"EoIP of another tunnel id is taken all the same", cat({unhex("20 01 64 00"), be16(len), unhex("99 99"), back}),
         true, zelko::reason::internal},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const int64_t before = zelko::dropCount(kFarPort, r.why).pack;
        auto sent = inject(kFarPort, received(kV4, 47, r.l4));
        if (r.delivered) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(hex(sent[0].bytes), hex(back));
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(zelko::dropCount(kFarPort, r.why).pack, before + 1);
        }
    }
    // A shorter length trims the inner frame: the bytes after it stay behind.
    Bytes trailing = cat({back, unhex("de ad be ef")});
    auto sent = inject(kFarPort, received(kV4, 47, cat({unhex("20 01 64 00"), be16(len), unhex("34 12"), trailing})));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].bytes), hex(back));

    // VXLAN: another network identifier between the same ends is accepted;
    // a header cut short is not.
    ASSERT_EQ(cmd("bridgevxlan4 add 7 " + kRemote + " 10.0.0.1 10.0.0.2 5 100 1 91 300 400"), 0);
    sent = inject(kFarPort, received(kV4, 17, Frame().udp(400, 300).payload(cat({unhex("08 00 00 00 00 00 65 00"), back})).bytes()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].bytes), hex(back));
    const int64_t cut = zelko::dropCount(kFarPort, zelko::reason::truncated).pack;
    sent = inject(kFarPort, received(kV4, 17, Frame().udp(400, 300).payload(unhex("08 00 00 00 00 00")).bytes()));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(zelko::dropCount(kFarPort, zelko::reason::truncated).pack, cut + 1);
}

TEST_F(BridgeTunnel, TheTunnelInterfaceMustBeABridgePort) {
    // On a routed tunnel interface the Ethernet frame has nowhere to go.
    ASSERT_EQ(cmd("bridgeetherip4 add 7 " + kRemote + " 10.0.0.1 10.0.0.2 5 1 90"), 0);
    ASSERT_EQ(cmd("portvrf add 90 1"), 0);
    const int64_t drops = stat(kFarPort).drop.pack;
    auto sent = inject(kFarPort, received(kV4, 97, cat({unhex("30 00"), fromRemote()})));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(stat(kFarPort).drop.pack, drops + 1);
}

TEST_F(BridgeTunnel, SegmentRoutingVariantSendsToItsOneAddress) {
    ASSERT_EQ(cmd("bridgesrv6 add 7 " + kRemote + " 0 5 2001:db8:e::1"), 0);
    Bytes eth = toRemote();
    auto sent = inject(0, eth);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].bytes),
              hex(cat({ethOut(kV6), outer(kV6, "2001:db8:e::1", "2001:db8:e::1", 143).payload(eth).bytes()})));
    // No tunnel head: the receive side is the bridge-service route.
    vrf2rib_entry* v = zelko::findVrf(vrf2rib6_table, 0);
    EXPECT_TRUE(v == nullptr || records(v->tunnels) == 0);
    // Delete removes the bridge entry and the tunnel head of the others.
    ASSERT_EQ(cmd("bridgesrv6 del 7 " + kRemote + " 0 5 2001:db8:e::1"), 0);
    EXPECT_EQ(entry(kRemote), nullptr);
    ASSERT_EQ(cmd("bridgevxlan4 add 7 " + kRemote + " 10.0.0.1 10.0.0.2 5 100 1 91 300 400"), 0);
    ASSERT_EQ(cmd("bridgevxlan4 del 7 " + kRemote + " 10.0.0.1 10.0.0.2 5 100 1 91 300 400"), 0);
    EXPECT_EQ(entry(kRemote), nullptr);
    EXPECT_EQ(records(zelko::findVrf(vrf2rib4_table, 1)->tunnels), 0);
}

}  // namespace

namespace {

// Routed tunnels carry bridged Ethernet (0x6558) too: a routed-MAC entry
// hands the bridge's frame to the tunnel's neighbour, and the tunnel
// interface, a bridge port, bridges what comes back.
TEST_F(BridgeTunnel, RoutedTunnelsCarryBridgedFrames) {
    struct Row {
        const char* name;
        std::string word, extra;
        int proto;
        int ports;   // UDP port both ways, 0 for the kinds carried in IP
        Bytes head;  // in front of the Ethernet frame
    };
    const Row rows[] = {
        {"GRE", "gre4", "", 47, 0, unhex("00 00 65 58")},
        {"IP in IP (protocol 143)", "ipip4", "", 143, 0, {}},
        {"L3TP", "l3tp4", " 7", 115, 0, unhex("00 00 00 07 00 31 00 01")},
        {"L2TP", "l2tp4", " 1701 1701 65538", 17, 1701, unhex("02 02 00 01 00 02 00 00 ff 03 00 31 00 01")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(cmd(r.word + " add 10 91 2 10.0.0.1 10.0.0.2 " + kPeerMac + " 1 " + kOutMac + r.extra), 0);
        ASSERT_EQ(cmd("routedmac add 7 " + kRemote + " 10"), 0);
        Bytes eth = toRemote();
        Bytes body = cat({r.head, eth});
        Bytes ip = r.ports ? outer(kV4, "10.0.0.1", "10.0.0.2", 17).udp(r.ports, r.ports, true).payload(body).bytes()
                           : outer(kV4, "10.0.0.1", "10.0.0.2", r.proto).payload(body).bytes();
        auto sent = inject(0, eth);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, kFarPort);
        EXPECT_EQ(hex(sent[0].bytes), hex(cat({ethOut(kV4), ip})));

        Bytes back = fromRemote();
        Bytes rbody = cat({r.head, back});
        Bytes l4 = r.ports ? Frame().udp(r.ports, r.ports).payload(rbody).bytes() : rbody;
        sent = inject(kFarPort, received(kV4, r.ports ? 17 : r.proto, l4));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].port, 0);
        EXPECT_EQ(hex(sent[0].bytes), hex(back));
        ASSERT_EQ(cmd(r.word + " del 10 91 2 10.0.0.1 10.0.0.2 " + kPeerMac + " 1 " + kOutMac + r.extra), 0);
    }
}

}  // namespace
