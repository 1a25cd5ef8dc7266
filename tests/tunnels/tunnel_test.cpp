// Routed and UDP tunnels: what each kind puts on the wire in front of a
// routed packet, and what a received packet of each kind becomes once the
// tunnel head has taken it apart; the edge cases of each header.
#include <gtest/gtest.h>

#include <functional>
#include <string>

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
const std::string kOutMac = "02:00:00:00:0e:01";
constexpr int kFarPort = 2;
constexpr int kTunIf = 90;
constexpr int kCpu = 3;

struct Family {
    const char* name;
    bool v6;
    std::string local, far, other;  // other: a third address of the family
};
const Family kV4{"IPv4 outer", false, "192.0.2.1", "198.51.100.1", "203.0.113.9"};
const Family kV6{"IPv6 outer", true, "2001:db8:f::1", "2001:db8:e::1", "2001:db8:d::9"};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes from(const Bytes& b, size_t off) { return Bytes(b.begin() + long(off), b.end()); }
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
    Frame f;
    if (v6) f.ipv6("2001:db8:5::1", dst, ttl);
    else f.ipv4("10.5.0.1", dst, ttl);
    return from(f.udp(4000, 5000).payload(Bytes(11, 0x5a)).bytes(), 0);
}

uint32_t word(const Bytes& b, int i) {
    return uint32_t(b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
}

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
        Frame f = Frame().eth("02:00:00:00:0e:01", kPeerMac, fam.v6 ? 0x86DD : 0x0800);
        Bytes ip = outer(fam, src.empty() ? fam.far : src, fam.local, proto).payload(payload).bytes();
        return cat({f.payload({}).bytes(), ip});
    }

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
    int proto;          // outer IP protocol
    int lport, fport;   // UDP ports, 0 for the kinds carried in IP
    // The kind's header in front of an inner packet of this ethertype and
    // length (the inner packet follows it).
    std::function<Bytes(int ethertype, int len)> header;
};

const KindCase kKinds[] = {
    {"GRE", "gre", "", 47, 0, 0, [](int type, int) { return cat({unhex("00 00"), be16(type)}); }},
    {"IP in IP", "ipip", "", -1, 0, 0, [](int, int) { return Bytes{}; }},
    {"L3TP, session 7", "l3tp", " 7", 115, 0, 0,
     [](int type, int) { return unhex(type == 0x0800 ? "00 00 00 07 00 21" : "00 00 00 07 00 57"); }},
    {"TMux", "tmux", " 3", 18, 0, 0,
     [](int type, int len) {
         int total = len + 4, proto = type == 0x0800 ? 4 : 41;
         return Bytes{uint8_t(total >> 8), uint8_t(total), uint8_t(proto),
                      uint8_t((total >> 8) ^ (total & 0xFF) ^ proto)};
     }},
    {"L2TP, tunnel 1 session 2", "l2tp", " 1701 1701 65538", 17, 1701, 1701,
     [](int type, int) {
         return unhex(type == 0x0800 ? "02 02 00 01 00 02 00 00 ff 03 00 21" : "02 02 00 01 00 02 00 00 ff 03 00 57");
     }},
    {"AMT", "amt", " 2268 3000", 17, 2268, 3000, [](int, int) { return unhex("06 00"); }},
    {"GTP, TEID 5", "gtp", " 2152 2153 5", 17, 2152, 2153,
     [](int, int len) { return cat({unhex("30 ff"), be16(len), unhex("00 00 00 05")}); }},
};

TEST_F(Tunnel, EachKindWrapsARoutedPacket) {
    for (const Family& fam : {kV4, kV6}) {
        for (const KindCase& k : kKinds) {
            for (bool innerV6 : {false, true}) {
                SCOPED_TRACE(std::string(k.name) + ", " + fam.name + (innerV6 ? ", IPv6 inside" : ", IPv4 inside"));
                ASSERT_EQ(cmd(head(k.word, fam) + k.extra), 0);
                const std::string dst = innerV6 ? "2001:db8:9::2" : "10.9.0.2";
                Bytes in = cat({Frame().eth(zt::kOurMac, zt::kRxMac, innerV6 ? 0x86DD : 0x0800).bytes(),
                                innerPacket(innerV6, dst, 64)});
                Bytes routed = innerPacket(innerV6, dst, 63);
                const int type = innerV6 ? 0x86DD : 0x0800;
                const int proto = k.proto > 0 ? k.proto : (innerV6 ? 41 : 4);
                Frame want = Frame().eth(kPeerMac, kOutMac, fam.v6 ? 0x86DD : 0x0800);
                Bytes body = cat({k.header(type, int(routed.size())), routed});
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
                Bytes l4 = k.lport ? Frame().udp(k.fport, k.lport).payload(body).bytes() : body;
                Bytes rx = received(fam, k.lport ? 17 : proto, l4);
                auto sent = inject(kFarPort, rx);
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].port, 1);
                // Routed on the tunnel interface in its VRF, to neighbour 100 / 101.
                EXPECT_EQ(hex(sent[0].bytes),
                          hex(cat({zt::IpNet::tx1(type).payload({}).bytes(), innerPacket(innerV6, dst, 63)})));
                EXPECT_EQ(tunnelPacks(fam, k.lport ? 17 : proto, k.fport, k.lport), 1);
            }
        }
    }
}

}  // namespace
