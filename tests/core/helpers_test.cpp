// Flow hash, checksum sum, MAC text and rate conversion.
#include <bit>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fixture/frame.h"

namespace {

using zt::Bytes;
using zt::Frame;

const std::string kZero = "00:00:00:00:00:00";

// The hash reads fixed offsets up to byte 65; give it exactly that much so
// that AddressSanitizer sees any read beyond.
unsigned hashOf(const Bytes& frame) {
    Bytes b = frame;
    b.resize(66, 0);
    return hashDataPacket(b.data());
}

TEST(FlowHash, KnownValues) {
    struct {
        const char* name;
        Bytes frame;
        unsigned hash;
    } cases[] = {
        // Words 0x00000000 ^ 0x00010000 ^ 0x00000002, folded: 3.
        {"macs only", Frame().eth("00:00:00:00:00:01", "00:00:00:00:00:02", 0x0806).payload(Bytes(28, 0x5a)),
         0x03},
        // VLAN 0x123 ^ (10.0.0.1 ^ 10.0.0.2) = 0x120 -> 0x01 ^ 0x20.
        {"vlan ipv4", Frame().eth(kZero, kZero).vlan(0x123, 5).ipv4("10.0.0.1", "10.0.0.2").payload({}), 0x21},
        {"ipv6", Frame().eth(kZero, kZero).ipv6("2001:db8::1", "2001:db8::2").payload({}), 0x03},
        // Label 0x12345: 0x0001 ^ 0x2345 = 0x2344 -> 0x23 ^ 0x44.
        {"mpls", Frame().eth(kZero, kZero).mpls(0x12345, 7).mpls(99).payload({}), 0x67},
        // Session 0xabcd -> 0xab ^ 0xcd.
        {"pppoe", Frame().eth(kZero, kZero, 0x8864).payload({0x11, 0x00, 0xab, 0xcd, 0x00, 0x02, 0x00, 0x21}),
         0x66},
        // Behind a security group tag header, the inner type decides.
        {"sgt ipv4",
         Frame().eth(kZero, kZero, 0x8909).payload({1, 1, 0, 1, 0, 0x10, 0x08, 0x00}).ipv4("10.0.0.1",
                                                                                             "10.0.0.2"),
         0x03},
        {"vlan sgt ipv6",
         Frame().eth(kZero, kZero).vlan(0x123, 0, 0x8909).payload({1, 1, 0, 1, 0, 0x10, 0x86, 0xdd})
             .ipv6("2001:db8::1", "2001:db8::2"),
         0x21},
    };
    for (const auto& c : cases) EXPECT_EQ(hashOf(c.frame), c.hash) << c.name;
}

TEST(FlowHash, BothDirectionsOfAFlowHashAlike) {
    const std::string a = "02:00:00:00:00:0a", b = "02:00:00:00:00:0b";
    std::pair<Bytes, Bytes> flows[] = {
        {Frame().eth(a, b).ipv4("192.0.2.1", "198.51.100.7").udp(1, 2),
         Frame().eth(b, a).ipv4("198.51.100.7", "192.0.2.1").udp(2, 1)},
        {Frame().eth(a, b).vlan(42).ipv4("192.0.2.1", "198.51.100.7").udp(1, 2),
         Frame().eth(b, a).vlan(42).ipv4("198.51.100.7", "192.0.2.1").udp(2, 1)},
        {Frame().eth(a, b).ipv6("2001:db8:1::5", "2001:db8:ffff::9").udp(1, 2),
         Frame().eth(b, a).ipv6("2001:db8:ffff::9", "2001:db8:1::5").udp(2, 1)},
    };
    for (const auto& [fwd, rev] : flows) {
        EXPECT_EQ(hashOf(fwd), hashOf(rev)) << zt::hex(fwd);
    }
    // And different address pairs do spread.
    EXPECT_NE(hashOf(Frame().eth(a, b).ipv4("192.0.2.1", "192.0.2.2").udp(1, 2)),
              hashOf(Frame().eth(a, b).ipv4("192.0.2.1", "192.0.2.3").udp(1, 2)));
}

TEST(FlowHash, OtherEthertypesHashOnlyTheMacs) {
    const std::string a = "02:11:22:33:44:55", b = "0a:00:00:00:00:01";
    unsigned macs = hashOf(Frame().eth(a, b, 0x0806).payload({}));
    for (int type : {0x0806, 0x88cc, 0x8848, 0x6558, 0x894f}) {
        EXPECT_EQ(hashOf(Frame().eth(a, b, type).payload(Bytes(48, uint8_t(type)))), macs) << std::hex << type;
    }
    // A VLAN frame of another inner type adds only its VLAN id.
    EXPECT_EQ(hashOf(Frame().eth(kZero, kZero).vlan(0x0ab, 7, 0x0806).payload(Bytes(40, 0xff))), 0xab ^ 0x00);
}

// calcIPsum sums native-order words; these expectations are for the
// little-endian machines the project runs on.
static_assert(std::endian::native == std::endian::little);

TEST(IpSum, FoldsAndOddBytes) {
    struct {
        const char* name;
        Bytes data;
        int start;
        int expect;
    } cases[] = {
        {"no bytes, zero", {}, 0, 0},
        {"no bytes, carry folded", {}, 0x12345, 0x2346},
        {"no bytes, negative start keeps its sign", {}, -1, 0xfffe},
        {"one byte is the low byte", {0x7f}, 0, 0x7f},
        {"odd length", {0x01, 0x02, 0x03}, 0, 0x0201 + 0x03},
        {"carry out of 16 bits", {0xff, 0xff, 0x02, 0x00}, 0, 0x0002},
        // 34500 words of 0xffff overflow 32 bits; the one's-complement sum is 0xffff.
        {"69000 bytes of ones", Bytes(69000, 0xff), 0, 0xffff},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calcIPsum(c.data.data(), 0, int(c.data.size()), c.start), c.expect) << c.name;
    }
}

TEST(IpSum, StartPositionAndHeaderChecksum) {
    // An IPv4 header with options, summed from inside a bigger buffer: the
    // inverted sum stored in native order is the header's own checksum.
    zt::Ip4 ip;
    ip.src = "192.0.2.33";
    ip.dst = "203.0.113.200";
    ip.ttl = 17;
    ip.options = {0x94, 0x04, 0x00, 0x00};
    Bytes hdr = Frame().ipv4(ip).payload({}).bytes();
    ASSERT_EQ(hdr.size(), 24u);
    Bytes buf(100, 0xee);
    std::memcpy(buf.data() + 37, hdr.data(), hdr.size());
    buf[37 + 10] = buf[37 + 11] = 0;
    uint16_t sum = uint16_t(~calcIPsum(buf.data(), 37, 24, 0));
    unsigned char stored[2];
    std::memcpy(stored, &sum, 2);
    EXPECT_EQ(stored[0], hdr[10]);
    EXPECT_EQ(stored[1], hdr[11]);
    // Summed with its checksum in place, a valid header gives all ones.
    EXPECT_EQ(calcIPsum(hdr.data(), 0, 24, 0), 0xffff);
}

TEST(MacText, Format) {
    const unsigned char mac[6] = {0, 1, 2, 10, 11, 255};
    char text[128];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(mac2str(mac, text), 17);
    EXPECT_STREQ(text, "00:01:02:0a:0b:ff");
}

TEST(MacText, Parse) {
    struct {
        const char* text;
        Bytes expect;  // start is ee everywhere
    } cases[] = {
        {"00:11:22:33:44:55", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"AB:cd:Ef:1:2:3", {0xab, 0xcd, 0xef, 0x01, 0x02, 0x03}},
        {"aa:bb", {0xaa, 0xbb, 0xee, 0xee, 0xee, 0xee}},
        {"aa:bb:", {0xaa, 0xbb, 0xee, 0xee, 0xee, 0xee}},
        {"aa-bb-cc-dd-ee-ff", {0xaa, 0xee, 0xee, 0xee, 0xee, 0xee}},
        {"", {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        {"zz:11:22:33:44:55", {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        {"1:2:3:4:5:6:7", {1, 2, 3, 4, 5, 6}},
        {"0x10:2:3:4:5:6", {0x10, 2, 3, 4, 5, 6}},
        // Values that do not fit a byte keep their low 8 bits, as the C library does.
        {"1ff:2:3:4:5:123456789abcdef0123", {0xff, 2, 3, 4, 5, 0xff}},
        // A negative value that overflows reads as all ones, before the cut.
        {"-123456789abcdef0123:-1:2:3:4:5", {0xff, 0xff, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        Bytes mac(6, 0xee);
        str2mac(mac.data(), c.text);
        EXPECT_EQ(zt::hex(mac), zt::hex(c.expect)) << '"' << c.text << '"';
    }
}

TEST(Rate, BytesPerHundredMilliseconds) {
    struct {
        const char* bytes;
        const char* interval;
        int64_t expect;
    } cases[] = {
        {"1000", "1000", 100},
        {"1", "3", 33},
        {"2.5", "1", 250},
        {"1", "0.3", 333},
        {"-50", "100", -50},
        // Rounded to single precision before truncation.
        {"16777217", "100", 16777216},
        // An interval that is zero, negative or not a number: rate 0.
        {"1000", "0", 0},
        {"1000", "-5", 0},
        {"1000", "abc", 0},
        {"1000", "", 0},
        {"1000", "nan", 0},
        {"", "", 0},
        {"abc", "1000", 0},
        {"nan", "1000", 0},
        {"inf", "inf", 0},
        // Past 64 bits the allowance saturates instead of wrapping.
        {"1e30", "1", INT64_MAX},
        {"inf", "1", INT64_MAX},
        {"-1e30", "1", INT64_MIN},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"ratein", "add", "5", c.bytes, c.interval};
        std::vector<char*> tokens(ZELKO_MAX_TOKENS, const_cast<char*>(""));
        for (size_t i = 0; i < words.size(); i++) tokens[i] = words[i].data();
        EXPECT_EQ(readRate(tokens.data()), c.expect) << c.bytes << " / " << c.interval;
    }
}

}  // namespace
