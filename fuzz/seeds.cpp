// Writes the fuzzers' seed corpora: one input per feature, each a small
// controller script and a frame that reaches that feature's stage, into
// DIR/packet (encoded for fuzz_packet) and DIR/command (the script as text,
// for fuzz_command). With -v it also runs every seed once and says what
// left, so a seed that no longer reaches its stage shows up.
//
//   fuzz_seeds DIR [-v]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/script.h"
#include "tests/fixture/frame.h"

namespace {

using zt::Bytes;
using zt::Frame;

// Port 0 receives; neighbour 100 is behind port 1, 200 behind port 2, in
// VRF 1; port 3 is the CPU port.
const std::string kOur = "02:00:00:00:00:01", kPeer = "02:00:00:00:00:aa";
// Destination and source address of frames towards neighbour 100, in the order Frame::eth takes
// them. These texts are also in kPool, so each costs one byte in an encoded script and a mutation
// can swap it for another pool value.
const std::string kN1d = "02:00:00:00:01:02", kN1s = "02:00:00:00:01:01";
// The same pair for neighbour 200. kBase does not create that neighbour, so a seed that routes to
// it has to add it itself, as the hairpin seed does.
const std::string kN2d = "02:00:00:00:02:02", kN2s = "02:00:00:00:02:01";
// These lines come before a seed's own, so a seed can repeat one with other values; vlan-out, for
// instance, issues neigh4 for 100 again with 201 as its last argument. They take four of the
// sixteen lines a script may have, which leaves twelve. The strings are built from the addresses
// above, and objects at this level are initialised in the order they are defined, so this has to
// stay below them.
const std::vector<std::string> kBase = {
    "portvrf add 0 1",
    "portvrf add 1 1",
    "neigh4 add 100 10.0.1.2 " + kN1d + " 1 " + kN1s + " 1",
    "neigh6 add 101 2001:db8:1::2 " + kN1d + " 1 " + kN1s + " 1",
};

// One entry of the corpus. The table fills the fields by position, so their order matters and a
// new field belongs at the end with a default, as bare has.
struct Seed {
    // Used as the file name in both output directories, so two seeds with the same name would
    // overwrite each other, and a slash would point into another directory.
    std::string name;
    std::vector<std::string> lines;  // after kBase unless bare
    // Stored as a single byte that fuzz_packet takes modulo 4, while the verbose run passes it to
    // the harness as it is. Values from 0 to 3 mean the same port in both.
    int port;
    Bytes frame;
    // When true, the script is made of the seed's own lines alone, and all sixteen lines are
    // available to it. Entries that give only four values get false.
    bool bare = false;
};

// The Ethernet start of a frame that the peer sends to our own address. Each call makes a new
// Frame, so a seed can chain further layers onto it without affecting another seed.
Frame rx() { return Frame().eth(kOur, kPeer); }
Bytes v4(const std::string& dst = "10.9.0.1", int ttl = 64) {
    return rx().ipv4("10.0.0.1", dst, ttl).udp(1000, 2000).payload(Bytes(18, 1));
}
// The IPv6 counterpart, aimed into 2001:db8:9::/48. Its length is 14 + 40 + 8 + 10 = 72 bytes,
// already above the Ethernet minimum.
Bytes v6(const std::string& dst = "2001:db8:9::1") {
    return rx().ipv6("2001:db8::1", dst).udp(1000, 2000).payload(Bytes(10, 1));
}
// Gives the bytes as one unbroken run of hex digits. A space inside it would split it into several
// tokens, because encodeScript and the command lines separate tokens by spaces.
std::string hexText(const Bytes& b) {
    std::string s = zt::hex(b);
    // std::remove only moves the kept characters to the front and returns where they end; the
    // erase then drops the leftover tail.
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

std::vector<Seed> seeds() {
    const std::string r4 = " 10.9.0.0 16 100 0.0.0.0 1", r6 = " 2001:db8:9:: 48 101 :: 1";
    // Input for the packet-out seed, which arrives on the CPU port: four bytes in front of a
    // complete Ethernet frame. With the 60 bytes of v4() appended it is 64 bytes long.
    Bytes out = zt::unhex("00000001");
    // Kept in a variable because the insert needs both iterators from the same vector; two calls
    // of v4() would give iterators into two different ones.
    Bytes routed = v4();
    out.insert(out.end(), routed.begin(), routed.end());
    // The frame that the packout and neighout seeds carry as text inside the command itself. It
    // has 14 bytes of header and 46 of payload, 60 in all.
    Bytes outFrame = Frame().eth(kN1d, kN1s, 0x88b5).payload(Bytes(46, 7));
    // The length argument is taken from the frame, so it stays in step with the hex text if the
    // frame changes: now 60 and 120 digits. The digits are not in kPool, so they are encoded as a
    // raw literal, which must stay below 256 characters; a frame of up to 127 bytes would fit.
    std::string outHex = hexText(outFrame), outLen = std::to_string(outFrame.size());
    // Rules for a new entry: at most twelve lines beside kBase, a known command word at the start
    // of each, at most 31 arguments, and single spaces between them. Numbers up to 31 and texts
    // from kPool take one byte each; anything else is spelled out and is less likely to mutate
    // into another sensible value. A packout or neighout count above 4 would be lowered on
    // decoding, and the round trip in main would then report the seed.
    return {
        {"ipv4-route", {"route4 add" + r4}, 0, v4()},
        {"ipv6-route", {"route6 add" + r6}, 0, v6()},
        {"ipv4-ttl-expired", {"route4 add" + r4}, 0, v4("10.9.0.1", 1)},
        {"ipv4-options", {"route4 add" + r4}, 0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.9.0.1", .options = zt::unhex("94040000")}).udp(1, 2)},
        {"ipv4-fragment", {"route4 add" + r4}, 0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.9.0.1", .frag = 0x2000}).udp(1, 2)},
        {"ipv4-myaddr", {"myaddr4 add 10.9.0.1 32 0.0.0.0 1"}, 0, v4()},
        {"ipv6-myaddr", {"myaddr6 add 2001:db8:9::1 128 :: 1"}, 0, v6()},
        {"ipv4-droproute", {"droproute4 add 10.9.0.0 16 1"}, 0, v4()},
        {"ipv4-labroute", {"labroute4 add" + r4 + " 555"}, 0, v4()},
        {"ipv4-vpnroute", {"vpnroute4 add" + r4 + " 555 666"}, 0, v4()},
        {"ipv6-labroute", {"labroute6 add" + r6 + " 16"}, 0, v6()},
        {"ipv4-srvroute", {"srvroute4 add" + r4 + " 2001:db8::99"}, 0, v4()},
        {"ipv4-polroute", {"polroute4 add" + r4 + " 00112233445566778899aabbccddeeff"}, 0, v4()},
        {"ipv4-mpolroute", {"mpolroute4 add" + r4 + " 0102"}, 0, v4()},
        {"ipv6-srv-decap", {"mysrv4 add 1 2001:db8:9::1 1", "route4 add" + r4}, 0,
         rx().ipv6(zt::Ip6{.src = "2001:db8::1", .dst = "2001:db8:9::1", .next = 4})
             .ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"ipv4-sampler", {"sampler4 add 1 1", "route4 add" + r4}, 0, v4()},
        {"ipv4-mss", {"tcpmss4in add 0 1400", "route4 add" + r4}, 0,
         rx().ipv4("10.0.0.1", "10.9.0.1").tcp(zt::Tcp{.mss = 1460})},
        {"ipv6-mss-out", {"tcpmss6out add 1 1300", "route6 add" + r6}, 0,
         rx().ipv6("2001:db8::1", "2001:db8:9::1").tcp(zt::Tcp{.mss = 1460})},
        {"ipv4-ttlset", {"ttlset4in add 0 9", "route4 add" + r4}, 0, v4()},
        {"ipv4-pmtud", {"pmtud4in add 0 60", "route4 add" + r4}, 0,
         rx().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).payload(Bytes(200, 3))},
        {"ipv4-verify", {"verify4 add 0 1", "route4 add" + r4, "route4 add 10.0.0.0 24 100 0.0.0.0 1"}, 0, v4()},
        {"ipv6-verify", {"verify6 add 0 1", "route6 add" + r6, "route6 add 2001:db8:: 64 101 :: 1"}, 0, v6()},
        {"pwhe-neighbour",
         {"pwhenei4 add 9 10.9.0.1 02:00:00:00:00:0d 1 02:00:00:00:00:05 1 40 " + kN1d + " " + kN1s + " 16 17", "portvrf add 40 1"}, 0,
         v4()},
        {"labels-neighbour",
         {"labsnei add 7 " + kN1d + " 1 " + kN1s + " 1 1 3 100 200 300", "route4 add 10.9.0.0 16 7 0.0.0.0 1"}, 0,
         v4()},
        {"vlan-in",
         {"portvlan add 200 0 100", "portvrf add 200 1", "route4 add" + r4}, 0,
         rx().vlan(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).pad()},
        {"vlan-out",
         {"portvlan add 201 1 4095", "portvrf add 201 1", "neigh4 add 100 10.0.1.2 " + kN1d + " 1 " + kN1s + " 201", "route4 add" + r4},
         0, v4()},
        {"qinq-in",
         {"portvlan add 200 0 100", "portqinq add 300 0 200 100 10", "portvrf add 300 1", "route6 add" + r6}, 0,
         rx().vlan(100).vlan(10).ipv6("2001:db8::1", "2001:db8:9::1").udp(1, 2)},
        {"qinq-out",
         {"portvlan add 200 1 100", "portqinq add 300 1 200 100 10", "portvrf add 300 1",
          "neigh4 add 100 10.0.1.2 " + kN1d + " 1 " + kN1s + " 300", "route4 add" + r4},
         0, v4()},
        {"bundle",
         {"portbundle add 20 0 1", "portbundle add 20 1 2", "portvrf add 20 1",
          "neigh4 add 100 10.0.1.2 " + kN1d + " 1 " + kN1s + " 20", "route4 add" + r4},
         0, v4()},
        {"bundle-vlan",
         {"portbundle add 20 0 0", "portvlan add 210 20 100", "bundlevlan add 0 100 210", "portvrf add 210 1",
          "route4 add" + r4},
         0, rx().vlan(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).pad()},
        {"hairpin",
         {"hairpin add 10 11", "hairpin add 11 10", "portvrf add 10 1",
          "neigh4 add 100 10.0.1.2 " + kN1d + " 1 " + kN1s + " 10", "neigh4 add 200 10.0.2.2 " + kN2d + " 2 " +
          kN2s + " 1", "route4 add" + r4, "route4 add 10.9.0.0 16 200 0.0.0.0 2", "portvrf add 11 2"},
         0, v4()},
        {"loconn-port", {"loconnifc add 0 1"}, 0, v4()},
        {"loconn-neighbour", {"loconnnei add 0 100"}, 0, v6()},
        {"punt-arp", {}, 0, Frame().eth("ff:ff:ff:ff:ff:ff", kPeer, 0x0806).payload(Bytes(28, 0)).pad()},
        {"punt-llc", {}, 0, zt::unhex("0180c2000000 02000000000a 0026 424203 0000000000000000000000000000000000000000000000000000000000000000000000")},
        {"punt-limited", {}, 0, Frame().eth(kOur, kPeer, 0x88b5).payload(Bytes(46, 5))},
        {"packet-out", {}, 3, out},
        {"packout-command", {"packout add 2 " + outLen + " 1 0 5 6 " + outHex}, 0, v4()},
        {"neighout-command", {"neighout add 1 " + outLen + " 100 0 0 0 " + outHex}, 0, v4()},
        {"stats-reply", {"stats 1", "xcvrs 2", "state 1 1", "mtu 1 1500"}, 0, v4()},
        // Label switching and the layer-2 services.
        {"mpls-swap", {"mplspack add 0 1", "label4 add 100 100 0 200"}, 0,
         rx().mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"mpls-pop", {"mplspack add 0 1", "mylabel4 add 100 1", "route4 add" + r4}, 0,
         rx().mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"bridge", {"portbridge add 0 5", "portbridge add 1 5", "bridgemac add 5 02:00:00:00:00:0d 1"}, 0,
         Frame().eth("02:00:00:00:00:0d", kPeer).ipv4().udp(1, 2)},
        {"pppoe", {"pppoe add 50 0 300 1 7 " + kPeer + " " + kOur, "portvrf add 50 1", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x8864).payload(zt::unhex("1100 0007 0016 0021"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"mpls-vpn", {"mplspack add 0 1", "vpnlabel4 add 100 100 0 200 300"}, 0,
         rx().mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"mpls-stack", {"mplspack add 0 1", "mylabel4 add 100 1", "unlabel4 add 101 100", "label6 add 102 100 0 7"},
         0, rx().mpls(100).mpls(101).mpls(102).ipv6("2001:db8::1", "2001:db8:9::1").udp(1, 2)},
        {"mpls-pw-receive", {"mplspack add 0 1", "pwhelab add 100 40", "portvrf add 40 1", "route4 add" + r4}, 0,
         rx().mpls(100).eth(kOur, kPeer).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"mpls-punt", {"mplspack add 0 1", "cpulabel add 100"}, 0, rx().mpls(100).ipv4().udp(1, 2)},
        // Source routing, service chains and replication.
        {"polka", {"polkapoly add 0 4129", "polkaidx add 7 1 100", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x8842).payload(zt::unhex("00400800 00000000000000000000000000000000"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"mpolka", {"mpolkapoly add 0 4129", "mpolkaidx add 1 1 100", "mpolkaidx add 2 1 101", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x8842).payload(zt::unhex("01400800 00000000000000000000000000000007"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"nsh", {"nshpack add 0 1", "nshloc add 10 255 1", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x894F).payload(zt::unhex("0fc20201 00000aff"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"nshconn", {"nshconn add 0 10 255", "nshnei add 10 255 100 11 254"}, 0, v4()},
        {"mcast-flood",
         {"myaddr4 add 232.0.0.0 8 0.0.0.0 1", "mroute4 add 1 0 232.1.1.1 10.0.0.1 0 0 1 " + kOur + " 01:00:5e:01:01:01",
          "mlabroute4 add 1 0 232.1.1.1 10.0.0.1 0 0 100 500", "mneiroute4 add 1 0 232.1.1.1 10.0.0.1 0 0 100",
          "mbierroute4 add 1 0 232.1.1.1 10.0.0.1 0 0 100 600 0 1 0 0 0 0 0 0 0 0 5",
          "mbiervpnrou4 add 1 0 232.1.1.1 10.0.0.1 0 0 100 600 700 0 1 1 0 0 0 0 0 0 0 6",
          "mlocal4 add 1 0 232.1.1.1 10.0.0.1 0"},
         0, rx().ipv4("10.0.0.1", "232.1.1.1").udp(1, 2)},
        {"mpls-dup", {"mplspack add 0 1", "duplabel4 add 1 0 100 0 0 100 200", "duplabloc4 add 1 0 100",
                      "route4 add" + r4}, 0, rx().mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2)},
        {"mpls-bier", {"mplspack add 0 1", "bierlabel4 add 1 0 100 0 0 100 200 0 0 0 0 0 0 0 3",
                       "bierlabloc4 add 1 0 100 0 0 0 0 0 0 0 4", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x8847).payload(zt::unhex("00064140 50300000 00040001"))
             .payload(Bytes(28, 0)).payload(zt::unhex("00000007"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"bridge-vpls",
         {"portbridge add 0 5", "bridgemac add 5 " + kPeer + " 0", "bridgevpls add 5 02:00:00:00:00:0d 0 100 1 2",
          "routedmac add 5 02:00:00:00:00:0e 100"},
         0, Frame().eth("02:00:00:00:00:0d", kPeer, 0x88b5).payload(Bytes(46, 2))},
        {"bridge-inner",
         {"portbridge add 0 5", "bridgemac add 5 " + kPeer + " 0", "bridgemac add 5 " + kOur + " 1",
          "mplspack add 0 1", "bridgelabel add 5 100", "bridgesrv add 5 1 2001:db8:9::1"},
         0, Frame().eth(kOur, kPeer, 0x6558).payload(Frame().eth(kOur, kPeer).ipv6().udp(1, 2).bytes())},
        {"pppwhe", {"pppwhe add 50 1 0 300 1 7 " + kPeer + " " + kOur + " " + kN1d + " " + kN1s + " 16 17",
                    "portvrf add 50 1", "route4 add" + r4, "route4 add 10.0.0.0 24 300 0.0.0.0 1"}, 0,
         Frame().eth(kOur, kPeer, 0x8864).payload(zt::unhex("1100 0007 0016 0021"))
             .payload(Frame().ipv4("10.9.9.9", "10.0.0.1").udp(1, 2).bytes())},
        {"xconnect", {"xconnect add 0 0 100 16 17 18", "mplspack add 1 1"}, 0, v4()},
        {"monitor-sgt", {"monitor add 0 2 0 0 2 40", "sgttag add 0", "sgtset add 1 9", "sgttag add 1",
                         "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x8909).payload(zt::unhex("01010001 0007 0800")).payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        // Features whose stages land later: their seeds start reaching them then.
        {"gre-decap",
         {"gre4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s, "portvrf add 60 1", "route4 add" + r4,
          "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 47})
             .payload(zt::unhex("00000800")).payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"gre-encap", {"gre4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s,
                       "portvrf add 60 1", "route4 add 10.9.0.0 16 300 0.0.0.0 1"}, 0, v4()},
        // The UDP tunnels and a bridge tunnel, each received from its far end.
        {"l2tp-decap",
         {"l2tp4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 1701 1701 65538", "portvrf add 60 1",
          "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(1701, 1701)
             .payload(zt::unhex("0202 0001 0002 0000 ff03 0021"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"gtp-decap",
         {"gtp4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 2152 2152 5", "portvrf add 60 1",
          "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(2152, 2152)
             .payload(zt::unhex("34ff 0024 0000 0005 0000 0085 0100 0100"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"tmux-decap",
         {"tmux4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 0", "portvrf add 60 1",
          "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 18})
             .payload(zt::unhex("0020 0424"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        // The encrypted kinds with the null cipher and no HMAC, so that
        // mutations reach the trailers and inner headers behind them.
        {"esp-decap",
         {"ipsec4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 8 0 0 none none 0 00 00 7 00 00",
          "portvrf add 60 1", "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 50})
             .payload(zt::unhex("0000 0007 0000 0001 0001 0203 0405 0607"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())
             .payload(zt::unhex("0102 0304"))},
        {"esp-gcm-decap",
         {"ipsec4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 16 16 0 aes128gcm none 0 00 00 7 00 00",
          "portvrf add 60 1", "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 50}).payload(Bytes(60, 0x33))},
        {"esp-encap",
         {"ipsec4 add 100 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 16 0 12 aes128cbc sha1 0 00 00 7 00 00"},
         0, v4()},
        {"openvpn-decap",
         {"openvpn4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 1194 1194 0 8 0 none none 00 00",
          "portvrf add 60 1", "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(1194, 1194)
             .payload(zt::unhex("0001 0203 0405 0607 0000 0001 0000 0000"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"wireguard-decap",
         {"wireguard4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 51820 51820 1 00 00",
          "portvrf add 60 1", "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(51820, 51820)
             .payload(zt::unhex("0400 0000 0000 0001 0000 0000 0000 0000"))
             .payload(Bytes(48, 0x44))},
        {"macsec-rx", {"macsec add 0 35045 1 0 0 0 none none", "route4 add" + r4}, 0,
         Frame().eth(kOur, kPeer, 0x88e5).payload(zt::unhex("0c00 0000 0001 0800"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"macsec-tx", {"macsec add 1 35045 16 12 0 1 aes128cbc sha1", "route4 add" + r4}, 0, v4()},
        {"vxlan-decap",
         {"bridgevxlan4 add 7 02:00:00:00:00:0d 10.0.0.9 10.0.0.1 100 42 1 61 4789 4789", "portbridge add 61 7",
          "bridgemac add 7 02:00:00:00:00:0e 1", "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(4789, 4789)
             .payload(zt::unhex("0800 0000 0000 2a00"))
             .payload(Frame().eth("02:00:00:00:00:0e", "02:00:00:00:00:0d").ipv4().udp(1, 2).bytes())},
        // The other IP-carried tunnels and bridge tunnels, received.
        {"ipip-decap",
         {"ipip4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s, "portvrf add 60 1", "route4 add" + r4,
          "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 4})
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"l3tp-decap",
         {"l3tp4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 7", "portvrf add 60 1",
          "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 115})
             .payload(zt::unhex("0000 0007 0021"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"amt-decap",
         {"amt4 add 300 60 1 10.0.0.9 10.0.0.1 " + kN1d + " 1 " + kN1s + " 2268 2268", "portvrf add 60 1",
          "route4 add" + r4, "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9"}).udp(2268, 2268)
             .payload(zt::unhex("0600"))
             .payload(Frame().ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes())},
        {"eoip-decap",
         {"bridgeeoip4 add 7 02:00:00:00:00:0d 10.0.0.9 10.0.0.1 100 5 1 61", "portbridge add 61 7",
          "bridgemac add 7 02:00:00:00:00:0e 1", "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 47})
             .payload(zt::unhex("2001 6400 002a 0500"))
             .payload(Frame().eth("02:00:00:00:00:0e", "02:00:00:00:00:0d").ipv4().udp(1, 2).bytes())},
        {"etherip-decap",
         {"bridgeetherip4 add 7 02:00:00:00:00:0d 10.0.0.9 10.0.0.1 100 1 61", "portbridge add 61 7",
          "bridgemac add 7 02:00:00:00:00:0e 1", "myaddr4 add 10.0.0.9 32 0.0.0.0 1"},
         0,
         rx().ipv4(zt::Ip4{.src = "10.0.0.1", .dst = "10.0.0.9", .proto = 97})
             .payload(zt::unhex("3000"))
             .payload(Frame().eth("02:00:00:00:00:0e", "02:00:00:00:00:0d").ipv4().udp(1, 2).bytes())},
        // A bridge port switching to remote MACs behind each bridge tunnel kind.
        {"brtunnel-encap",
         {"portbridge add 0 7", "bridgemac add 7 " + kPeer + " 1",
          "bridgevxlan4 add 7 " + kOur + " 10.0.0.9 10.0.0.1 100 42 1 61 4789 4789"},
         0, Frame().eth(kOur, kPeer).ipv4().udp(1, 2).payload(Bytes(20, 3))},
    };
}

// Replaces the file if it exists. fopen creates no directories, so DIR/packet and DIR/command must
// be there before the program starts. A failure is reported with the path and handed back as
// false.
bool write(const std::string& path, const void* data, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    bool ok = f && std::fwrite(data, 1, n, f) == n;
    // Closing flushes what is still buffered, so a full disk may show up only here and the result
    // has to count. The close stands before ok in the condition, so the file is closed even after
    // a short write.
    if (f) ok = std::fclose(f) == 0 && ok;
    if (!ok) std::perror(path.c_str());
    return ok;
}

}  // namespace

// Each seed goes through the same steps: join its lines with kBase, encode them, check the
// encoding by decoding it, append port and frame, write both files, and on request run it. The
// exit status is 2 for a missing directory argument, 1 when a seed failed or a file could not be
// written, and 0 otherwise.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds DIR [-v]\n");
        return 2;
    }
    // Recognised only directly after the directory; any other text in that place is ignored.
    bool verbose = argc > 2 && std::strcmp(argv[2], "-v") == 0;
    // Counts seeds whose script could not be encoded or did not survive the round trip. The loop
    // goes on after such a seed, so one run reports all of them, while a failed write ends the
    // program at once.
    int failed = 0;
    for (const Seed& s : seeds()) {
        std::vector<std::string> lines = s.bare ? std::vector<std::string>{} : kBase;
        lines.insert(lines.end(), s.lines.begin(), s.lines.end());
        // Declared inside the loop because encodeScript appends; bytes left from an earlier seed
        // would end up in front of this script.
        std::vector<uint8_t> bytes;
        std::string error;
        // The text names the seed as well as the reason, since encodeScript knows only the line.
        // Neither file is written for this seed, and a partial encoding is dropped with the
        // vector.
        if (!zf::encodeScript(lines, bytes, error)) {
            std::fprintf(stderr, "%s: %s\n", s.name.c_str(), error.c_str());
            failed++;
            continue;
        }
        // The round trip must give the script back.
        zf::Reader r{bytes.data(), bytes.size()};
        // Catches differences encodeScript can't see, such as a packout count of 5 that comes back
        // as 4 after tameLine. The check must run before port and frame are appended, because
        // growing the vector can move its storage while the reader still points into the old one.
        // A mismatch is counted, and the files are written all the same.
        if (zf::decodeScript(r) != lines) {
            std::fprintf(stderr, "%s: script does not decode to itself\n", s.name.c_str());
            failed++;
        }
        // fuzz_packet reads the port as the first byte after the script and takes whatever follows
        // as the frame, so no length is stored and nothing may come after the frame. For
        // ipv4-route that makes 37 bytes of script, one of port and 60 of frame, 98 in all.
        bytes.push_back(uint8_t(s.port));
        bytes.insert(bytes.end(), s.frame.begin(), s.frame.end());
        std::string text;
        // fuzz_command cuts its input at line ends, so each command gets one. The frame is left
        // out, because that fuzzer sends a fixed set of frames of its own.
        for (const std::string& l : lines) text += l + "\n";
        // The encoded form and the text share a name, which makes it easy to find the script of a
        // packet seed. If the first write fails, the second is not tried.
        if (!write(std::string(argv[1]) + "/packet/" + s.name, bytes.data(), bytes.size()) ||
            !write(std::string(argv[1]) + "/command/" + s.name, text.data(), text.size()))
            return 1;
        if (verbose) {
            // The first call redirects standard output to /dev/null, so the report below has to go
            // to standard error.
            zf::Harness& h = zf::harness();
            // The harness is one object for the whole process, so without this the tables,
            // counters and sent frames of earlier seeds would mix into this one's result.
            h.reset(0);
            h.commands(lines);
            h.frame(s.port, s.frame.data(), s.frame.size(), 0);
            std::fprintf(stderr, "%-18s", s.name.c_str());
            // Lists what the host was asked to send since the reset, by the commands as well as by
            // the frame, so packout and neighout seeds can show output of their own. A seed that
            // sent nothing has no brackets on its line.
            for (const zt::Sent& x : zt::host().sent)
                std::fprintf(stderr, " [port %d, %zu bytes]", x.port, x.bytes.size());
            // The counter of the port that received the frame, read after the run. A forwarding
            // seed with no brackets and a drop count above zero no longer gets as far as it
            // should; for a seed such as ipv4-droproute, sending nothing is no sign of trouble.
            const iface_stat& st = *ifaceStat[s.port];
            std::fprintf(stderr, " drop %ld\n", long(st.drop.pack));
        }
    }
    // Reached only when no write failed, so a 1 from here means at least one seed was reported
    // above, even though the other seeds have their files.
    return failed ? 1 : 0;
}
