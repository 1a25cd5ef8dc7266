// Address and MAC text of reports and displays.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"

namespace {

// The word is in host order and its top byte prints first, so 0x0a010203 gives 10, 1, 2, 3.
TEST(AddressText, Ipv4FromHostOrderWord) {
    struct {
        uint32_t addr;
        const char* text;
    } cases[] = {
        {0x00000000, "0.0.0.0"},
        {0x0a010203, "10.1.2.3"},
        {0xc0a80001, "192.168.0.1"},
        {0xffffffff, "255.255.255.255"},
    };
    for (auto& c : cases) EXPECT_EQ(std::string(zelko::ip4text(c.addr).s), c.text) << c.text;
}

// Each word holds two 16-bit groups, high half first, so 0x00010002 prints as 1:2. The rows also
// cover a zero run at the start, in the middle and over the whole address, and a mapped IPv4
// address with its dotted tail.
TEST(AddressText, Ipv6InStandardForm) {
    struct {
        uint32_t w[4];
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "::"},
        {{0, 0, 0, 1}, "::1"},
        {{0x20010db8, 0, 0, 1}, "2001:db8::1"},
        {{0xfe800000, 0, 0x00010002, 0x00030004}, "fe80::1:2:3:4"},
        {{0x20010db8, 0x00010000, 0, 0x00000001}, "2001:db8:1::1"},
        {{0, 0, 0x0000ffff, 0x01020304}, "::ffff:1.2.3.4"},
        {{0x20010db8, 0x12345678, 0x9abcdef0, 0xffffffff}, "2001:db8:1234:5678:9abc:def0:ffff:ffff"},
    };
    for (auto& c : cases) EXPECT_EQ(std::string(zelko::ip6text(c.w).s), c.text) << c.text;
}

TEST(AddressText, MacLowerCaseWithColons) {
    const unsigned char mac[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0d};
    EXPECT_EQ(std::string(zelko::mactext(mac).s), "00:1b:21:0a:0b:0d");
    // A bridge key splits the address after its second byte.
    EXPECT_EQ(std::string(zelko::mactext(0x001b, 0x210a0b0d).s), "00:1b:21:0a:0b:0d");
    // Both halves have their top bit set, so a sign extension on the way to hex digits would show.
    EXPECT_EQ(std::string(zelko::mactext(0xfeff, 0xabcdef01u).s), "fe:ff:ab:cd:ef:01");
}

}  // namespace
