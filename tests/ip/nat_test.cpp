// NAT: translated frames compared with frames whose checksums the builder
// computes from scratch, the same frames read back by Wireshark with every
// checksum verified, and the selection rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ip/nat.h"
#include "tests/ip/ip_fixture.h"
#include "tests/ip/rules.h"

namespace zt {
namespace {

Bytes data(uint8_t v = 0x5a) { return Bytes(12, v); }

class Nat : public IpNet {
protected:
    void SetUp() override {
        IpNet::SetUp();
        cmds({"natcfg4 add 1 " + any(10, "permit").v4(), "natcfg6 add 1 " + any(10, "permit").v6()});
    }

    // Injects on port 0; the one frame that left, or nothing.
    Bytes out(const Bytes& in, int* port = nullptr) {
        auto o = inject(0, in);
        if (o.size() != 1) return {};
        if (port) *port = o[0].port;
        left.push_back(o[0].bytes);
        return o[0].bytes;
    }

    std::vector<Bytes> left;  // every frame that left, for Wireshark
};

// The frames a translation must produce, each compared byte for byte with
// an expectation whose checksums the frame builder computes itself.
TEST_F(Nat, TranslatedFramesCarryValidChecksums) {
    struct Case {
        const char* name;
        std::string trns;
        Bytes in, want;
    } cases[] = {
        {"tcp, source address and port",
         "nattrns4 add 1 6 10.0.0.1 1234 10.0.1.2 80 192.0.2.1 40000 10.0.1.2 80",
         rx().ipv4("10.0.0.1", "10.0.1.2").tcp({.sport = 1234, .dport = 80, .flags = 0x18}).payload(data()),
         tx1().ipv4("192.0.2.1", "10.0.1.2", 63).tcp({.sport = 40000, .dport = 80, .flags = 0x18}).payload(data())},
        {"tcp, destination address and port",
         "nattrns4 add 1 6 10.0.0.1 1234 198.51.100.7 443 10.0.0.1 1234 10.0.1.2 8443",
         rx().ipv4("10.0.0.1", "198.51.100.7").tcp({.sport = 1234, .dport = 443, .flags = 0x02}),
         tx1().ipv4("10.0.0.1", "10.0.1.2", 63).tcp({.sport = 1234, .dport = 8443, .flags = 0x02})},
        {"udp", "nattrns4 add 1 17 10.0.0.1 41000 10.0.1.2 42000 192.0.2.1 41001 10.0.1.2 42002",
         rx().ipv4("10.0.0.1", "10.0.1.2").udp(41000, 42000).payload(data()),
         tx1().ipv4("192.0.2.1", "10.0.1.2", 63).udp(41001, 42002).payload(data())},
        {"udp without checksum keeps none",
         "nattrns4 add 1 17 10.0.0.1 41000 10.0.1.2 42000 192.0.2.1 41001 10.0.1.2 42002",
         rx().ipv4("10.0.0.1", "10.0.1.2").udp(41000, 42000, true).payload(data(1)),
         tx1().ipv4("192.0.2.1", "10.0.1.2", 63).udp(41001, 42002, true).payload(data(1))},
        {"icmp identifier", "nattrns4 add 1 1 10.0.0.1 5 10.0.1.2 5 192.0.2.1 9 10.0.1.2 9",
         rx().ipv4("10.0.0.1", "10.0.1.2").icmpEcho(5, 3),
         tx1().ipv4("192.0.2.1", "10.0.1.2", 63).icmpEcho(9, 3)},
        {"other protocol: addresses only", "nattrns4 add 1 253 10.0.0.1 0 10.0.1.2 0 192.0.2.1 0 10.0.1.2 0",
         rx().ipv4(Ip4{.src = "10.0.0.1", .dst = "10.0.1.2", .proto = 253}).payload(data()),
         tx1().ipv4(Ip4{.src = "192.0.2.1", .dst = "10.0.1.2", .ttl = 63, .proto = 253}).payload(data())},
        {"ipv6 tcp",
         "nattrns6 add 1 6 2001:db8::1 1234 2001:db8:1::2 80 2001:db8:aa::1 40000 2001:db8:1::2 80",
         rx().ipv6("2001:db8::1", "2001:db8:1::2").tcp({.sport = 1234, .dport = 80, .flags = 0x10}).payload(data()),
         tx1().ipv6("2001:db8:aa::1", "2001:db8:1::2", 63).tcp({.sport = 40000, .dport = 80, .flags = 0x10}).payload(data())},
        {"ipv6 udp", "nattrns6 add 1 17 2001:db8::1 41000 2001:db8:1::2 42000 2001:db8::77 41000 2001:db8:1::2 43000",
         rx().ipv6("2001:db8::1", "2001:db8:1::2").udp(41000, 42000).payload(data()),
         tx1().ipv6("2001:db8::77", "2001:db8:1::2", 63).udp(41000, 43000).payload(data())},
        // The identifier changes as well as the address, and the controller
        // names the new identifier as both ports: the adjustment must follow
        // the rewrite, which writes the identifier once.
        {"ipv6 icmp, identifier changed",
         "nattrns6 add 1 58 2001:db8::1 5 2001:db8:1::2 5 2001:db8::77 9 2001:db8:1::2 9",
         rx().ipv6("2001:db8::1", "2001:db8:1::2").icmpEcho(5, 3),
         tx1().ipv6("2001:db8::77", "2001:db8:1::2", 63).icmpEcho(9, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmd(c.trns);
        EXPECT_EQ(hex(out(c.in)), hex(c.want));
    }
    // A checksum that comes out as 0 leaves as 0xffff: find a payload for
    // which the translated datagram sums to exactly that.
    cmd("nattrns4 add 1 17 10.0.0.1 41000 10.0.1.2 42000 192.0.2.1 41001 10.0.1.2 42002");
    bool found = false;
    for (int v = 0; v < 0x10000 && !found; v++) {
        Bytes p = {uint8_t(v >> 8), uint8_t(v)};
        Bytes want = tx1().ipv4("192.0.2.1", "10.0.1.2", 63).udp(41001, 42002).payload(p);
        if (want[14 + 20 + 6] != 0xff || want[14 + 20 + 7] != 0xff) continue;
        SCOPED_TRACE("udp sum of zero");
        Bytes in = rx().ipv4("10.0.0.1", "10.0.1.2").udp(41000, 42000).payload(p);
        EXPECT_EQ(hex(out(in)), hex(want));
        found = true;
    }
    EXPECT_TRUE(found);

    // Wireshark verifies every checksum of what left.
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark missing";
    char path[] = "/tmp/zelko-nat-XXXXXX.pcap";
    int fd = mkstemps(path, 5);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream f(path, std::ios::binary);
        auto le32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
        le32(0xa1b2c3d4);
        le32(0x00040002);
        le32(0);
        le32(0);
        le32(65535);
        le32(1);
        for (const Bytes& b : left) {
            le32(0), le32(0), le32(uint32_t(b.size())), le32(uint32_t(b.size()));
            f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        }
    }
    std::string cmdline = std::string("tshark -r ") + path +
                          " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
                          " -T fields -e ip.checksum.status -e tcp.checksum.status -e udp.checksum.status"
                          " -e icmp.checksum.status -e icmpv6.checksum.status -e _ws.malformed 2>/dev/null";
    FILE* p = popen(cmdline.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string all;
    char line[512];
    int frames = 0;
    while (fgets(line, sizeof line, p)) {
        frames++;
        all += line;
        std::istringstream fields(line);
        std::string v;
        // Every status present is 1 (good); 3 is the zero UDP checksum, which
        // is not there to verify. A malformed frame shows its flag field.
        while (fields >> v) EXPECT_TRUE(v == "1" || v == "3") << "frame " << frames << ": " << line;
    }
    pclose(p);
    unlink(path);
    EXPECT_EQ(frames, int(left.size())) << all;
}

TEST_F(Nat, SelectionRulesAndTheController) {
    Bytes flow = rx().ipv4("10.0.0.1", "10.0.1.2").udp(1000, 2000).payload(data());
    // Selected, no translation yet: to the controller, whatever the budget.
    punts = -1;
    int port = -1;
    out(flow, &port);
    EXPECT_EQ(port, 3);
    cmd("nattrns4 add 1 17 10.0.0.1 1000 10.0.1.2 2000 192.0.2.1 1000 10.0.1.2 2000");
    EXPECT_EQ(hex(out(flow, &port)), hex(tx1().ipv4("192.0.2.1", "10.0.1.2", 63).udp(1000, 2000).payload(data())));
    EXPECT_EQ(port, 1);
    int32_t key[5] = {1000, 2000, int32_t(0x0a000001), int32_t(0x0a000102), 17};
    auto* e = static_cast<nat4_entry*>(hasht_find(&vrf4(1)->natTrns, key));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pack, 1);
    EXPECT_EQ(e->byte, 54);
    // A fragment of the flow passes untranslated.
    Ip4 frag{.src = "10.0.0.1", .dst = "10.0.1.2", .frag = 0x2000};
    Ip4 fragOut = frag;
    fragOut.ttl = 63;
    EXPECT_EQ(hex(out(rx().ipv4(frag).udp(1000, 2000).payload(data()))),
              hex(tx1().ipv4(fragOut).udp(1000, 2000).payload(data())));
    // Later lists see the translated packet: an egress list for the new source.
    cmds({"outacl4 add 1 " + Rule{.seq = 10, .act = "deny", .src = "192.0.2.1", .srcMask = "255.255.255.255"}.v4(),
          "outacl4 add 1 " + any(20, "permit").v4()});
    punts = 10;
    out(flow, &port);
    EXPECT_EQ(port, 3);
    // A deny rule of the selection list lets its flows by untranslated.
    cmd("natcfg4 add 1 " + Rule{.seq = 5, .act = "deny", .proto = 6, .protoMask = 255}.v4());
    EXPECT_EQ(hex(out(rx().ipv4("10.0.0.1", "10.0.1.2").tcp({.sport = 1, .dport = 2}))),
              hex(tx1().ipv4("10.0.0.1", "10.0.1.2", 63).tcp({.sport = 1, .dport = 2})));
}

TEST_F(Nat, TranslationsWithoutSelectionListAreNotApplied) {
    cmds({"natcfg4 del 1 10", "nattrns4 add 3 17 10.0.0.1 1000 10.0.1.2 2000 192.0.2.1 1000 10.0.1.2 2000",
          "portvrf add 0 3", "route4 add 10.0.1.0/24 100 0.0.0.0 3"});
    Bytes flow = rx().ipv4("10.0.0.1", "10.0.1.2").udp(1000, 2000).payload(data());
    EXPECT_EQ(hex(out(flow)), hex(tx1().ipv4("10.0.0.1", "10.0.1.2", 63).udp(1000, 2000).payload(data())));
}

// A translation whose layer-4 header is not all in the frame would write or
// read past the frame's end: such a packet is dropped.
TEST_F(Nat, TruncatedLayerFourHeaderDrops) {
    cmd("nattrns4 add 1 6 10.0.0.1 1234 10.0.1.2 80 192.0.2.1 40000 10.0.1.2 80");
    Bytes in = rx().ipv4(Ip4{.src = "10.0.0.1", .dst = "10.0.1.2", .proto = 6}).payload({0x04, 0xd2, 0x00, 0x50, 0, 0, 0, 1});
    int64_t drops = stat(0).drop.pack;
    EXPECT_TRUE(inject(0, in).empty());
    EXPECT_EQ(stat(0).drop.pack, drops + 1);
}

TEST_F(Nat, ChecksumArithmetic) {
    // Folding a negative difference borrows around; applying subtracts in
    // ones' complement.
    EXPECT_EQ(zelko::natFold(-5), 0xfffa);
    EXPECT_EQ(zelko::natFold(0x1ffff), 1);
    EXPECT_EQ(zelko::natApply(0x1234, 0x0034), 0x1200u);
    EXPECT_EQ(zelko::natApply(0x0000, 0x0001), 0xfffeu);
    EXPECT_EQ(zelko::natApply(0x0005, 0x0005), 0x0000u);
}

}  // namespace
}  // namespace zt
