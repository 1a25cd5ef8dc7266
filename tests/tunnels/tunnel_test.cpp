// Routed and UDP tunnels: what each kind puts on the wire in front of a
// routed packet, and what a received packet of each kind becomes once the
// tunnel head has taken it apart; the edge cases of each header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "control/stats.h"
#include "core/drops.h"
#include "tables/table.h"
#include "tests/ip/ip_fixture.h"
#include "tunnels/tunnel.h"

namespace {

using zt::Bytes;
using zt::Frame;
using zt::hex;
using zt::unhex;

// The far end is behind port 2; its next hop has these MACs.
const std::string kPeerMac = "02:00:00:00:0e:0e";
// Source MAC of what the router sends to the far end, and the destination MAC of what arrives from
// it, so both directions use the same pair swapped.
const std::string kOutMac = "02:00:00:00:0e:01";
constexpr int kFarPort = 2;
constexpr int kTunIf = 90;
// Punted packets show up in the list of sent frames as frames to this port, so a punt is told from
// a delivery by the port alone.
constexpr int kCpu = 3;

struct Family {
    const char* name;
    bool v6;
    std::string local, far, other;  // other: a third address of the family
};
const Family kV4{"IPv4 outer", false, "192.0.2.1", "198.51.100.1", "203.0.113.9"};
const Family kV6{"IPv6 outer", true, "2001:db8:f::1", "2001:db8:e::1", "2001:db8:d::9"};

// Joins the parts in order. Temporaries and braced byte lists can be mixed in one call, and an
// empty part adds nothing.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Copies the bytes from off to the end. The offset must not be larger than the size, or the
// iterator would lie past the end.
Bytes from(const Bytes& b, size_t off) { return Bytes(b.begin() + long(off), b.end()); }
// Big-endian 16 bits, as headers carry them: 0x86DD gives 86 dd. Higher bits are cut off without
// notice.
Bytes be16(int v) { return {uint8_t(v >> 8), uint8_t(v)}; }

// An outer IP header of the family around payload, as the router sends it
// (TTL 255, identification 0) or as a far end sends it to us.
Frame outer(const Family& fam, const std::string& src, const std::string& dst, int proto) {
    Frame f;
    if (fam.v6) f.ipv6(zt::Ip6{.src = src, .dst = dst, .hlim = 255, .next = proto});
    else f.ipv4(zt::Ip4{.src = src, .dst = dst, .ttl = 255, .proto = proto});
    return f;
}

// The packets the tests route: into the tunnel (destination 10.9.0.2 or
// 2001:db8:9::2) and out of it (to neighbour 100 / 101 on port 1).
Bytes innerPacket(bool v6, const std::string& dst, int ttl) {
    // There is no Ethernet header in this frame, so the bytes start at the IP header and can be
    // placed behind a tunnel header or behind an Ethernet header built elsewhere. An IPv4 packet
    // is 20 + 8 + 11 = 39 bytes long, an IPv6 packet 40 + 8 + 11 = 59.
    Frame f;
    if (v6) f.ipv6("2001:db8:5::1", dst, ttl);
    else f.ipv4("10.5.0.1", dst, ttl);
    return from(f.udp(4000, 5000).payload(Bytes(11, 0x5a)).bytes(), 0);
}

// Reads four bytes in network order into a host integer: c0 00 02 01 becomes 0xc0000201. The
// caller must make sure that b holds at least i + 4 bytes.
uint32_t word(const Bytes& b, int i) {
    return uint32_t(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

// Finds the head that received IPv4 packets are matched against. The key is written from the
// receiver's side: source is the far end, target is our address, and sport is the far end's port.
// Empty src or dst stand for the family's own pair. Null means that VRF 1 has no entry or that no
// head has this key.
tunnel4_entry* head4(const Family& fam, int proto, int sport = 0, int dport = 0, const std::string& src = "",
                     const std::string& dst = "") {
    vrf2rib_entry* v = zelko::findVrf(vrf2rib4_table, 1);
    if (!v) return nullptr;
    tunnel4_entry k{};
    k.srcPort = sport;
    k.trgPort = dport;
    k.srcAddr = word(zt::ip4Bytes(src.empty() ? fam.far : src), 0);
    k.trgAddr = word(zt::ip4Bytes(dst.empty() ? fam.local : dst), 0);
    k.proto = proto;
    return zelko::find(v->tunnels, k);
}

// The same lookup for IPv6, where each address is four 32-bit words: word i is read from byte 4 *
// i.
tunnel6_entry* head6(const Family& fam, int proto, int sport = 0, int dport = 0, const std::string& src = "",
                     const std::string& dst = "") {
    vrf2rib_entry* v = zelko::findVrf(vrf2rib6_table, 1);
    if (!v) return nullptr;
    tunnel6_entry k{};
    k.srcPort = sport;
    k.trgPort = dport;
    Bytes s = zt::ip6Bytes(src.empty() ? fam.far : src), d = zt::ip6Bytes(dst.empty() ? fam.local : dst);
    for (int i = 0; i < 4; i++) {
        k.srcAddr[i] = word(s, 4 * i);
        k.trgAddr[i] = word(d, 4 * i);
    }
    k.proto = proto;
    return zelko::find(v->tunnels, k);
}

class Tunnel : public zt::IpNet {
protected:
    void SetUp() override {
        IpNet::SetUp();
        // The two routes and the labelled route all lead to neighbour 10, which is filled in by
        // the tunnel command that a test sends later. The tests can therefore change the kind of
        // tunnel without touching the routes. The /32 and /128 make the local tunnel addresses our
        // own.
        cmds({"portvrf add 90 1", "myaddr4 add 192.0.2.1/32 0 1", "myaddr6 add 2001:db8:f::1/128 0 1",
              "route4 add 10.9.0.0/16 10 0.0.0.0 1", "route6 add 2001:db8:9::/48 10 :: 1",
              "labroute4 add 10.8.0.0/16 10 0.0.0.0 1 55"});
    }

    // The head of every tunnel command: neighbour 10, tunnel interface 90,
    // port 2, local and far address, next-hop MAC, VRF 1, source MAC.
    static std::string head(const std::string& word, const Family& fam) {
        return word + (fam.v6 ? "6" : "4") + " add 10 90 2 " + fam.local + " " + fam.far + " " + kPeerMac + " 1 " +
               kOutMac;
    }

    // A packet from the far end to us, as received on port 2.
    static Bytes received(const Family& fam, int proto, const Bytes& payload, const std::string& src = "") {
        // Only the Ethernet header is taken from this frame. The IP packet is built on its own and
        // appended, because outer() starts at the IP header.
        Frame f = Frame().eth("02:00:00:00:0e:01", kPeerMac, fam.v6 ? 0x86DD : 0x0800);
        Bytes ip = outer(fam, src.empty() ? fam.far : src, fam.local, proto).payload(payload).bytes();
        return cat({f.payload({}).bytes(), ip});
    }

    // Packets counted by the head, or -1 if there is no head, so that a missing head cannot pass
    // for one that has counted nothing. Ports are in the order of the received packet: far end
    // first, then ours.
    int64_t tunnelPacks(const Family& fam, int proto, int sport = 0, int dport = 0) {
        if (fam.v6) {
            auto* t = head6(fam, proto, sport, dport);
            return t ? t->pack : -1;
        }
        auto* t = head4(fam, proto, sport, dport);
        return t ? t->pack : -1;
    }
};

// ---- each kind, both directions, both outer families -------------------------

struct KindCase {
    const char* name;
    std::string word;   // command word without the family digit
    std::string extra;  // tokens after the head
    // -1 means that the number follows from the inner packet: 4 for IPv4 and 41 for IPv6.
    int proto;          // outer IP protocol
    // lport is ours and fport the far end's: a sent packet goes from lport to fport, a received
    // one from fport to lport. A nonzero lport also tells the tests to put a UDP header in front
    // of the kind's own.
    int lport, fport;   // UDP ports, 0 for the kinds carried in IP
    // The kind's header in front of an inner packet of this ethertype and
    // length (the inner packet follows it).
    std::function<Bytes(int ethertype, int len)> header;
};

// The header functions spell out the expected bytes by hand, so the expectation does not depend on
// the code under test. L3TP and L2TP name the inner packet by its PPP protocol, 0x0021 for IPv4
// and 0x0057 for IPv6, where GRE uses the ethertype. AMT and GTP headers here do not name it at
// all. The GTP length leaves out the 8 header bytes: 39 bytes inside give 00 27.
const KindCase kKinds[] = {
    {"GRE", "gre", "", 47, 0, 0, [](int type, int) { return cat({unhex("00 00"), be16(type)}); }},
    {"IP in IP", "ipip", "", -1, 0, 0, [](int, int) { return Bytes{}; }},
    {"L3TP, session 7", "l3tp", " 7", 115, 0, 0,
     [](int type, int) { return unhex(type == 0x0800 ? "00 00 00 07 00 21" : "00 00 00 07 00 57"); }},
    {"TMux", "tmux", " 3", 18, 0, 0,
     [](int type, int len) {
         // The length includes the 4 bytes of this header, and the last byte is the XOR of the
         // three before it. For a 39-byte IPv4 packet: total 43, so 00 2b 04 and 00 ^ 2b ^ 04 =
         // 2f.
         int total = len + 4, proto = type == 0x0800 ? 4 : 41;
         return Bytes{uint8_t(total >> 8), uint8_t(total), uint8_t(proto),
                      uint8_t((total >> 8) ^ (total & 0xFF) ^ proto)};
     }},
    {"L2TP, tunnel 1 session 2", "l2tp", " 1701 1701 65538", 17, 1701, 1701,
     [](int type, int) {
         // The command's token 65538 is 0x00010002, the tunnel in the upper 16 bits and the
         // session in the lower. The flag word 0x0202 is version 2 with the offset bit, hence the
         // 00 00 offset field before ff 03 and the PPP protocol.
         return unhex(type == 0x0800 ? "02 02 00 01 00 02 00 00 ff 03 00 21" : "02 02 00 01 00 02 00 00 ff 03 00 57");
     }},
    {"AMT", "amt", " 2268 3000", 17, 2268, 3000, [](int, int) { return unhex("06 00"); }},
    {"GTP, TEID 5", "gtp", " 2152 2153 5", 17, 2152, 2153,
     [](int, int len) { return cat({unhex("30 ff"), be16(len), unhex("00 00 00 05")}); }},
};

// Every pass sends the command for the same neighbour 10 again, so the routes from SetUp lead into
// the kind and family under test.
TEST_F(Tunnel, EachKindWrapsARoutedPacket) {
    for (const Family& fam : {kV4, kV6}) {
        for (const KindCase& k : kKinds) {
            for (bool innerV6 : {false, true}) {
                SCOPED_TRACE(std::string(k.name) + ", " + fam.name + (innerV6 ? ", IPv6 inside" : ", IPv4 inside"));
                ASSERT_EQ(cmd(head(k.word, fam) + k.extra), 0);
                const std::string dst = innerV6 ? "2001:db8:9::2" : "10.9.0.2";
                Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, innerV6 ? 0x86DD : 0x0800).bytes(),
                                innerPacket(innerV6, dst, 64)});
                // The expected inner packet has hop limit 63: routing into the tunnel lowers the
                // inner value of 64 once, while the outer header starts at 255.
                Bytes routed = innerPacket(innerV6, dst, 63);
                const int type = innerV6 ? 0x86DD : 0x0800;
                const int proto = k.proto > 0 ? k.proto : (innerV6 ? 41 : 4);
                Frame want = Frame().eth(kPeerMac, kOutMac, fam.v6 ? 0x86DD : 0x0800);
                Bytes body = cat({k.header(type, int(routed.size())), routed});
                // UDP kinds get protocol 17 and the UDP header between the outer IP header and the
                // kind's header. The others put their header directly behind IP.
                Bytes ip = k.lport ? outer(fam, fam.local, fam.far, 17).udp(k.lport, k.fport, true).payload(body).bytes()
                                   : outer(fam, fam.local, fam.far, proto).payload(body).bytes();
                auto sent = inject(0, in);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].port, kFarPort);
                EXPECT_EQ(hex(sent[0].bytes), hex(cat({want.payload({}).bytes(), ip})));
            }
        }
    }
}

TEST_F(Tunnel, EachKindDeliversWhatTheFarEndSent) {
    for (const Family& fam : {kV4, kV6}) {
        for (const KindCase& k : kKinds) {
            for (bool innerV6 : {false, true}) {
                SCOPED_TRACE(std::string(k.name) + ", " + fam.name + (innerV6 ? ", IPv6 inside" : ", IPv4 inside"));
                ASSERT_EQ(cmd(head(k.word, fam) + k.extra), 0);
                const std::string dst = innerV6 ? "2001:db8:1::2" : "10.0.1.2";
                Bytes packet = innerPacket(innerV6, dst, 64);
                const int type = innerV6 ? 0x86DD : 0x0800;
                const int proto = k.proto > 0 ? k.proto : (innerV6 ? 41 : 4);
                Bytes body = cat({k.header(type, int(packet.size())), packet});
                // The ports are swapped against the sending test, since here the far end is the
                // source.
                Bytes l4 = k.lport ? Frame().udp(k.fport, k.lport).payload(body).bytes() : body;
                Bytes rx = received(fam, k.lport ? 17 : proto, l4);
                auto sent = inject(kFarPort, rx);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].port, 1);
                // Routed on the tunnel interface in its VRF, to neighbour 100 / 101.
                EXPECT_EQ(hex(sent[0].bytes),
                          hex(cat({zt::IpNet::tx1(type).payload({}).bytes(), innerPacket(innerV6, dst, 63)})));
                // The count is 1 in each pass, not a running total, because the command sent at
                // the top of the pass restarted the head's counter.
                EXPECT_EQ(tunnelPacks(fam, k.lport ? 17 : proto, k.fport, k.lport), 1);
            }
        }
    }
}

}  // namespace

namespace {

// ---- edge cases ------------------------------------------------------------

// A received IPv4 packet to 10.0.1.2 (neighbour 100 on port 1).
Bytes innerTo100() { return innerPacket(false, "10.0.1.2", 64); }
// What innerTo100() must look like on port 1 after delivery: no trace of the tunnel, the
// neighbour's MACs in front, and the TTL down from 64 to 63.
Bytes innerFrom100Routed() {
    return cat({Frame().eth(zt::kN1Dmac, zt::kN1Smac, 0x0800).payload({}).bytes(), innerPacket(false, "10.0.1.2", 63)});
}

TEST_F(Tunnel, IpInIpCarriesEachProtocolBehindTheOuterHeader) {
    ASSERT_EQ(cmd(head("ipip", kV4)), 0);
    // Seven heads, one per protocol the tunnel can carry.
    for (int proto : {4, 41, 143, 137, 145, 57, 53}) EXPECT_NE(head4(kV4, proto), nullptr) << proto;

    // MPLS (a labelled route into the tunnel): protocol 137, then the label.
    Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), innerPacket(false, "10.8.0.2", 64)});
    auto sent = inject(0, in);
    ASSERT_EQ(sent.size(), 1u);
    // The label entry is 55 << 12 = 0x37000, plus 0x100 for the bottom of the stack, plus the TTL
    // 63 = 0x3f, together 0x0003713f. 55 is the label of the labelled route in SetUp.
    Bytes labelled = cat({unhex("00 03 71 3f"), innerPacket(false, "10.8.0.2", 63)});
    EXPECT_EQ(hex(sent[0].bytes), hex(cat({Frame().eth(kPeerMac, kOutMac, 0x0800).payload({}).bytes(),
                                           outer(kV4, kV4.local, kV4.far, 137).payload(labelled).bytes()})));

    // An ARP frame has no IP protocol: the neighbour counts it, nothing leaves.
    Bytes arp = unhex("ff ff ff ff ff ff 02 00 00 00 00 09 08 06 00 01 08 00 06 04 00 01");
    // Empties the record first, so that the check below sees nothing but what this command sends.
    zt::host().sent.clear();
    ASSERT_EQ(cmd("neighout add 1 " + std::to_string(arp.size()) + " 10 0 0 0 " + [&] {
                  std::string h;
                  for (uint8_t b : arp) h += "0123456789abcdef"[b >> 4], h += "0123456789abcdef"[b & 15];
                  return h;
              }()),
              0);
    EXPECT_TRUE(zt::host().sent.empty());
    neigh_entry key{};
    key.id = 10;
    // Two packets: the labelled one that left and the ARP frame that did not. The neighbour counts
    // before the tunnel finds that it has no protocol number for the frame.
    EXPECT_EQ(zelko::find(neigh_table, key)->pack, 2);
}

TEST_F(Tunnel, MultipointGreSendsAndMatchesItsOwnAddresses) {
    // Token 5 local, 6 the neighbour's far end, 7 the head's source.
    ASSERT_EQ(cmd("mgre4 add 10 90 2 192.0.2.1 198.51.100.1 203.0.113.9 " + kPeerMac + " 1 " + kOutMac), 0);
    Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), innerPacket(false, "10.9.0.2", 64)});
    auto sent = inject(0, in);
    ASSERT_EQ(sent.size(), 1u);
    Bytes body = cat({unhex("00 00 08 00"), innerPacket(false, "10.9.0.2", 63)});
    // Sending uses tokens 5 and 6 as outer source and destination. Token 7 does not appear on the
    // wire.
    EXPECT_EQ(hex(sent[0].bytes), hex(cat({Frame().eth(kPeerMac, kOutMac, 0x0800).payload({}).bytes(),
                                           outer(kV4, "192.0.2.1", "198.51.100.1", 47).payload(body).bytes()})));
    ASSERT_NE(head4(kV4, 47, 0, 0, "203.0.113.9", "198.51.100.1"), nullptr);
    EXPECT_EQ(head4(kV4, 47), nullptr);
}

TEST_F(Tunnel, OnlyThePacketsOfATunnelAreTakenApart) {
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    Bytes gre = cat({unhex("00 00 08 00"), innerTo100()});
    // From an address without a tunnel: ordinary traffic to our address,
    // punted (the VRF has no control-plane rules).
    Bytes stranger = received(kV4, 47, gre, "203.0.113.9");
    auto sent = inject(kFarPort, stranger);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    // The packet as routed so far (its TTL already lowered), GRE and all.
    EXPECT_EQ(sent[0].bytes.size(), stranger.size() + 4);
    // The offset into the punted frame is 4 bytes of port number, 14 of Ethernet and 20 of IPv4.
    // The comparison starts behind the IP header because the lowered TTL also changes the header
    // checksum.
    EXPECT_EQ(hex(from(sent[0].bytes, 16 + 2 + 20)), hex(from(stranger, 14 + 20)));
    // A fragment of the tunnel: punted within the budget, not counted.
    Bytes frag = cat({Frame().eth("02:00:00:00:0e:01", kPeerMac, 0x0800).payload({}).bytes(),
                      Frame().ipv4(zt::Ip4{.src = kV4.far, .dst = kV4.local, .proto = 47, .frag = 0x2000})
                          .payload(gre)
                          .bytes()});
    // With the budget at 0 the first fragment is still punted and the second is dropped, so two
    // injections show both sides of the limit. The 0x2000 in the fragment is the more-fragments
    // flag at offset 0: the GRE header is there, yet the packet must not be taken apart.
    zelko::wr(punts, 0);
    sent = inject(kFarPort, frag);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    sent = inject(kFarPort, frag);  // budget spent: dropped
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tunnelPacks(kV4, 47), 0);
    // The IPv6 fragment header marks a fragment too.
    ASSERT_EQ(cmd(head("gre", kV6)), 0);
    // The budget was used up above. Without a refill the IPv6 fragment would be dropped for that
    // reason and the punt would not be seen.
    zelko::wr(punts, 10);
    // Next header 44 is the fragment header. In it 2f is GRE (47), 00 01 is offset 0 with more
    // fragments to come, and the last four bytes are the identification.
    Bytes frag6 = cat({Frame().eth("02:00:00:00:0e:01", kPeerMac, 0x86DD).payload({}).bytes(),
                       Frame().ipv6(zt::Ip6{.src = kV6.far, .dst = kV6.local, .next = 44})
                           .payload(cat({unhex("2f 00 00 01 00 00 00 07"), gre}))
                           .bytes()});
    sent = inject(kFarPort, frag6);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].port, kCpu);
    EXPECT_EQ(tunnelPacks(kV6, 47), 0);
}

TEST_F(Tunnel, ReceivedHeadersDecideDeliveryPuntOrDrop) {
    // dropped: a header that ends too early; refused: a layout or inner
    // protocol the tunnel cannot deliver.
    enum outcome { delivered, punted, dropped, refused };
    // One received packet and its expected fate. The payload starts at the tunnel's own header;
    // the loop adds UDP and the outer headers.
    struct Row {
        const char* name;
        std::string cmd;
        int proto;  // outer protocol; 17: UDP with ports 1701 -> 1701
        Bytes payload;
        outcome want;
    };
    const Bytes v4 = innerTo100();
    const Bytes v6 = innerPacket(true, "2001:db8:1::2", 64);
    const std::string l2tp = " 1701 1701 65538";
    // Some rows worked out. GRE flags b0 are checksum, key and sequence, 4 bytes each, so the
    // inner packet starts at 16. TMux length 3 is less than its own header, and its check byte 00
    // ^ 03 ^ 04 = 07 is right, so the length alone is at fault. L2TP 48 02 carries length and
    // sequence fields, 16 bytes up to the packet with the PPP bytes. The GTP extension's length 01
    // counts units of 4 bytes, and the GTP length covers the optional fields too, hence size + 8.
    const Row rows[] = {
        // GRE: optional fields are stepped over, not read as the payload.
        {"GRE with key", "gre", 47, cat({unhex("20 00 08 00 00 00 00 2a"), v4}), delivered},
        {"GRE with checksum, key and sequence", "gre", 47,
         cat({unhex("b0 00 08 00 00 00 00 00 00 00 00 2a 00 00 00 01"), v4}), delivered},
        {"GRE version 1", "gre", 47, cat({unhex("00 01 08 00"), v4}), refused},
        {"GRE cut inside its header", "gre", 47, unhex("00 00 08"), dropped},
        {"GRE key flag without the key", "gre", 47, unhex("20 00 08 00 00 00"), dropped},
        // L3TP.
        {"L3TP PPP LCP (0xC021)", "l3tp", 115, unhex("00 00 00 07 c0 21 01 01 00 04"), punted},
        {"L3TP session 0 is a control message", "l3tp", 115, unhex("00 00 00 00 c8 03 00 0c 00 00 00 01 00 00 00 00"), punted},
        {"L3TP unknown PPP protocol", "l3tp", 115, cat({unhex("00 00 00 07 00 3d"), v4}), refused},
        {"L3TP cut before the protocol", "l3tp", 115, unhex("00 00 00 07 00"), dropped},
        {"L3TP IPv6", "l3tp", 115, cat({unhex("00 00 00 07 00 57"), v6}), delivered},
        // TMux.
        {"TMux length 3", "tmux", 18, cat({unhex("00 03 04 07"), v4}), refused},
        {"TMux length beyond the packet", "tmux", 18,
         cat({be16(int(v4.size()) + 5), unhex("04"), {uint8_t(((v4.size() + 5) >> 8) ^ ((v4.size() + 5) & 255) ^ 4)},
              v4}),
         refused},
        {"TMux protocol outside the table", "tmux", 18,
         cat({be16(int(v4.size()) + 4), unhex("11 00"), v4}), refused},
        // L2TP.
        {"L2TP control message (T bit)", "l2tp", 17, unhex("c8 02 00 0c 00 01 00 00 00 00 00 00"), punted},
        {"L2TP PPP LCP", "l2tp", 17, unhex("02 02 00 01 00 02 00 00 ff 03 c0 21 01 01 00 04"), punted},
        {"L2TP header without offset, address and control (Linux)", "l2tp", 17,
         cat({unhex("00 02 00 01 00 02 00 21"), v4}), delivered},
        {"L2TP with length and sequence numbers", "l2tp", 17,
         cat({unhex("48 02"), be16(int(v4.size()) + 16), unhex("00 01 00 02 00 05 00 00 ff 03 00 21"), v4}),
         delivered},
        {"L2TP protocol compressed to one byte (PFC)", "l2tp", 17, cat({unhex("00 02 00 01 00 02 ff 03 21"), v4}),
         delivered},
        {"L2TP version 3 over UDP", "l2tp", 17, cat({unhex("02 03 00 01 00 02 00 00 ff 03 00 21"), v4}), refused},
        {"L2TP offset beyond the packet", "l2tp", 17, unhex("02 02 00 01 00 02 00 40 ff 03"), dropped},
        {"L2TP cut before the PPP protocol", "l2tp", 17, unhex("02 02 00 01 00 02 00 00 ff 03"), dropped},
        // AMT.
        {"AMT request (type 3)", "amt", 17, unhex("03 00 00 00 00 00 00 01"), punted},
        {"AMT data of IP version 5", "amt", 17, cat({unhex("06 00 50"), Bytes(30, 0)}), refused},
        {"AMT data without a packet", "amt", 17, unhex("06 00"), dropped},
        {"AMT IPv6", "amt", 17, cat({unhex("06 00"), v6}), delivered},
        // GTP.
        {"GTP inner version 5", "gtp", 17, cat({unhex("30 ff 00 20 00 00 00 05 50"), Bytes(31, 0)}), refused},
        {"GTP echo request", "gtp", 17, unhex("32 01 00 04 00 00 00 00 00 01 00 00"), punted},
        {"GTP with a sequence number", "gtp", 17,
         cat({unhex("32 ff"), be16(int(v4.size()) + 4), unhex("00 00 00 05 12 34 00 00"), v4}), delivered},
        {"GTP with a PDU session container", "gtp", 17,
         cat({unhex("34 ff"), be16(int(v4.size()) + 8), unhex("00 00 00 05 00 00 00 85 01 00 01 00"), v4}),
         delivered},
        {"GTP extension of length 0", "gtp", 17, cat({unhex("34 ff 00 08 00 00 00 05 00 00 00 85 00 00 01 00"), v4}),
         refused},
        {"GTP extension beyond the packet", "gtp", 17, unhex("34 ff 00 08 00 00 00 05 00 00 00 85 04 00"), dropped},
        {"GTP cut inside its header", "gtp", 17, unhex("30 ff 00 00 00 00"), dropped},
        {"GTP version 0", "gtp", 17, cat({unhex("10 ff 00 20 00 00 00 05"), v4}), refused},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // AMT and GTP borrow the L2TP tokens to get ports 1701 on both sides. For GTP that makes
        // 65538 the TEID, while the rows arrive with TEID 5 and are still delivered: the head is
        // found by addresses and ports, not by the received TEID.
        const std::string ports = r.cmd == "amt" || r.cmd == "gtp" || r.cmd == "l2tp" ? l2tp : "";
        ASSERT_EQ(cmd(head(r.cmd, kV4) + (r.cmd == "l3tp" || r.cmd == "tmux" ? " 7" : ports)), 0);
        Bytes l4 = r.proto == 17 ? Frame().udp(1701, 1701).payload(r.payload).bytes() : r.payload;
        // Refilled for each row, so that the number of punted rows before it cannot turn a punt
        // into a drop.
        zelko::wr(punts, 10);
        const int64_t drops = stat(kFarPort).drop.pack;
        // The drop counters run on from row to row, so only differences can be checked. Index 0 is
        // the tunnel reason and index 1 the truncated reason, which is why r.want == dropped
        // serves as the index below.
        const int64_t whyBefore[2] = {zelko::dropCount(kFarPort, zelko::reason::tunnel).pack,
                                      zelko::dropCount(kFarPort, zelko::reason::truncated).pack};
        auto sent = inject(kFarPort, received(kV4, r.proto, l4));
        switch (r.want) {
        case delivered:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, 1);
            break;
        case punted:
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].port, kCpu);
            // The punt names the tunnel's receiving port and carries the packet.
            EXPECT_EQ(zelko::get32(sent[0].bytes.data(), 0), uint32_t(kFarPort));
            break;
        case dropped:
        case refused: {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(stat(kFarPort).drop.pack, drops + 1);
            // Both outcomes add one to the port's drops and differ only in the reason, so a row
            // that is discarded for the wrong cause still fails.
            const zelko::reason why = r.want == dropped ? zelko::reason::truncated : zelko::reason::tunnel;
            EXPECT_EQ(zelko::dropCount(kFarPort, why).pack - whyBefore[r.want == dropped], 1);
            break;
        }
        }
        // The head counted the packet whatever became of it.
        EXPECT_EQ(tunnelPacks(kV4, r.proto, r.proto == 17 ? 1701 : 0, r.proto == 17 ? 1701 : 0), 1);
    }
}

TEST_F(Tunnel, TmuxDeliversOneSegmentCutToItsLength) {
    ASSERT_EQ(cmd(head("tmux", kV4) + " 0"), 0);
    Bytes v4 = innerTo100();
    // 39 + 4 = 43, so the segment header is 00 2b 04 2f. With two segments the outer payload is 86
    // bytes, and only the 39 of the first inner packet may come out.
    int len = int(v4.size()) + 4;
    Bytes seg = cat({be16(len), unhex("04"), {uint8_t((len >> 8) ^ (len & 255) ^ 4)}, v4});
    // A second segment follows in the same packet: it is not delivered.
    auto sent = inject(kFarPort, received(kV4, 18, cat({seg, seg})));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hex(sent[0].bytes), hex(innerFrom100Routed()));
}

TEST_F(Tunnel, ResendingATunnelRestartsItsCounters) {
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    Bytes gre = received(kV4, 47, cat({unhex("00 00 08 00"), innerTo100()}));
    ASSERT_EQ(inject(kFarPort, gre).size(), 1u);
    Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), innerPacket(false, "10.9.0.2", 64)});
    ASSERT_EQ(inject(0, in).size(), 1u);
    neigh_entry key{};
    key.id = 10;
    // One packet was sent in each direction: the head counts what was received, the neighbour what
    // was routed into the tunnel. Both must be 1 before the command is repeated, or the zeros
    // afterwards would prove nothing.
    EXPECT_EQ(tunnelPacks(kV4, 47), 1);
    EXPECT_EQ(zelko::find(neigh_table, key)->pack, 1);
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    EXPECT_EQ(tunnelPacks(kV4, 47), 0);
    EXPECT_EQ(zelko::find(neigh_table, key)->pack, 0);
    // Delete takes both away.
    ASSERT_EQ(cmd("gre4 del 10 90 2 192.0.2.1 198.51.100.1 " + kPeerMac + " 1 " + kOutMac), 0);
    EXPECT_EQ(head4(kV4, 47), nullptr);
    EXPECT_EQ(zelko::find(neigh_table, key), nullptr);
    ASSERT_EQ(cmd(head("ipip", kV6)), 0);
    // The delete is accepted without the source MAC token, and one command removes the heads of
    // all seven protocols.
    ASSERT_EQ(cmd("ipip6 del 10 90 2 " + kV6.local + " " + kV6.far + " " + kPeerMac + " 1"), 0);
    for (int proto : {4, 41, 143, 137, 145, 57, 53}) EXPECT_EQ(head6(kV6, proto), nullptr) << proto;
}

TEST_F(Tunnel, TunnelsOfOneFlowShareOneHead) {
    // GRE and EoIP between the same addresses: the later command's head wins.
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    ASSERT_EQ(cmd("bridgeeoip4 add 7 00:00:00:00:00:02 192.0.2.1 198.51.100.1 5 33 1 91"), 0);
    ASSERT_NE(head4(kV4, 47), nullptr);
    // Both kinds use protocol 47, so their keys are equal and the entry is overwritten. The
    // command kind and the interface, 91 instead of 90, show whose entry it is.
    EXPECT_EQ(head4(kV4, 47)->cmd, zelko::kTunEoip);
    EXPECT_EQ(head4(kV4, 47)->aclport, 91);
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    EXPECT_EQ(head4(kV4, 47)->cmd, zelko::kTunGre);
    // IP in IP and Ethernet over IP protocol 143.
    ASSERT_EQ(cmd(head("ipip", kV4)), 0);
    ASSERT_EQ(cmd("bridgesreth4 add 7 00:00:00:00:00:02 192.0.2.1 198.51.100.1 5 1 91"), 0);
    // Only the head for protocol 143 changes hands. IP in IP keeps its other heads, as the one for
    // protocol 4 shows.
    EXPECT_EQ(head4(kV4, 143)->cmd, zelko::kTunSreth);
    EXPECT_EQ(head4(kV4, 4)->cmd, zelko::kTunIpip);
}

TEST_F(Tunnel, FramesTooLongForTheOuterLengthAreDiscarded) {
    // 65,530 bytes behind the ethertype: the outer IPv4 length would wrap.
    ASSERT_EQ(cmd(head("gre", kV4)), 0);
    std::string text = "02000000000902000000000888b5";
    // Two hex digits per byte: 65,530 zero bytes behind the 14 bytes of Ethernet header make the
    // 65,544 given in the command. Over IPv4 the length would be 20 + 4 + 65,530 = 65,554, above
    // the limit of 65,535.
    text.append(2 * 65530, '0');
    zt::host().sent.clear();
    ASSERT_EQ(cmd("neighout add 1 65544 10 0 0 0 " + text), 0);
    EXPECT_TRUE(zt::host().sent.empty());
    // An IPv6 outer header counts its payload only: 65,530 + 4 fits.
    ASSERT_EQ(cmd(head("gre", kV6)), 0);
    ASSERT_EQ(cmd("neighout add 1 65544 10 0 0 0 " + text), 0);
    ASSERT_EQ(zt::host().sent.size(), 1u);
    // Offset 18 is the payload length field: 14 bytes of Ethernet, then 4 bytes into the IPv6
    // header.
    EXPECT_EQ(zelko::get16(zt::host().sent[0].bytes.data(), 18), 65534u);
}

}  // namespace

namespace {

std::string longReport() {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    zelko::statLong(out);
    // The stream must be closed before buf and len are read, since open_memstream only guarantees
    // them after a flush or close. The buffer then belongs to the caller: it is copied into the
    // string and freed.
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The lines of the report that start with one of the words.
std::string linesOf(const std::string& report, std::initializer_list<std::string> words) {
    std::string out;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find("\r\n", at);
        // A last line without an ending is kept as well. Stepping by 2 then puts at beyond the
        // size, which ends the loop.
        if (end == std::string::npos) end = report.size();
        std::string line = report.substr(at, end - at);
        for (const std::string& w : words)
            if (line.rfind(w + " ", 0) == 0) out += line + "\n";
        at = end + 2;
    }
    return out;
}

TEST_F(Tunnel, TheExportShowsEachHeadAndItsInterface) {
    ASSERT_EQ(cmd(head("ipip", kV4)), 0);
    Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, 0x0800).bytes(), innerPacket(false, "10.9.0.2", 64)});
    ASSERT_EQ(inject(0, in).size(), 1u);
    Bytes rx = received(kV4, 4, innerTo100());
    ASSERT_EQ(inject(kFarPort, rx).size(), 1u);
    // The interface's sent bytes are those of the frame before the tunnel header was added: 14 +
    // 39 = 53, so " 1 53 0 0". The received side counts the outer headers too, 14 + 20 + 39 = 73.
    const std::string tx = " 1 " + std::to_string(in.size()) + " 0 0";
    const std::string rxLen = std::to_string(rx.size());  // frameLen: the whole frame
    std::string want;
    // Seven heads, each with its interface line (the order is the table's).
    std::string report = linesOf(longReport(), {"tunnel4_cnt", "counter"});
    for (int proto : {4, 41, 143, 137, 145, 57, 53}) {
        std::string line = "tunnel4_cnt 1 " + std::to_string(proto) + " 198.51.100.1 192.0.2.1 0 0 " +
                           (proto == 4 ? "1 " + rxLen : "0 0") + "\n";
        EXPECT_NE(report.find(line + "counter 90 " + (proto == 4 ? "1 " + rxLen : "0 0") + tx + "\n"),
                  std::string::npos)
            << line << report;
    }
    // Sent again: every counter starts over.
    ASSERT_EQ(cmd(head("ipip", kV4)), 0);
    report = linesOf(longReport(), {"tunnel4_cnt", "counter"});
    EXPECT_EQ(report.find(" 1 " + rxLen), std::string::npos) << report;
    EXPECT_NE(report.find("tunnel4_cnt 1 4 198.51.100.1 192.0.2.1 0 0 0 0\ncounter 90 0 0 0 0 0 0\n"),
              std::string::npos)
        << report;
}

}  // namespace
