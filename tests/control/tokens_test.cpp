// Token value readers: every handler's view of numbers, addresses, MACs and
// key bytes, including what bad text turns into.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/tokens.h"

namespace {

using namespace zelko;

// Both readers go through the same texts. The word column is the low 32 bits of the wide one:
// "2147483648" is 0x80000000, which reads as INT32_MIN, and a value saturated at INT64_MAX ends in
// 32 set bits, so num gives -1. Reading stops at the first character that does not fit, so "0x10"
// gives 0 and "1.5" gives 1.
TEST(TokenValues, Numbers) {
    struct Case {
        const char* text;
        int64_t wide;
        int32_t word;
    };
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"-7", -7, -7},
        {"+7", 7, 7},
        {"\t5", 5, 5},
        {"12abc", 12, 12},
        {"1.5", 1, 1},
        {"0x10", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {"-", 0, 0},
        {"2147483647", 2147483647, 2147483647},
        {"2147483648", 2147483648LL, INT32_MIN},
        {"4294967295", 4294967295LL, -1},  // all 32 bits set
        {"4294967296", 4294967296LL, 0},
        {"9223372036854775807", INT64_MAX, -1},
        {"9223372036854775808", INT64_MAX, -1},  // saturates
        {"99999999999999999999999999", INT64_MAX, -1},
        {"-9223372036854775808", INT64_MIN, 0},
        {"-99999999999999999999999999", INT64_MIN, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(num64(c.text), c.wide) << '"' << c.text << '"';
        EXPECT_EQ(num(c.text), c.word) << '"' << c.text << '"';
    }
    // A full 32-bit unsigned value survives the signed return type, so a caller that needs all the
    // bits can cast num's result back.
    EXPECT_EQ(uint32_t(num("4294967295")), 0xffffffffu);
}

TEST(TokenValues, Ipv4) {
    struct Case {
        const char* text;
        uint32_t word;
    };
    const Case cases[] = {
        {"10.0.0.1", 0x0a000001u},       {"192.168.1.254", 0xc0a801feu},
        {"255.255.255.255", 0xffffffffu}, {"0.0.0.0", 0},
        {"1.2.3", 0},                     {"256.1.1.1", 0},
        {"1.2.3.4.5", 0},                 {"1.2.3.4x", 0},
        {"", 0},                          {"2001:db8::1", 0},
        {"01.2.3.4", 0},                  {"1.2.3.04", 0},
        {"1..2.3", 0},                    {".1.2.3", 0},
        {"1.2.3.4.", 0},                  {" 1.2.3.4", 0},
        {"1.2.3.4 ", 0},                  {"1.2.3.1000", 0},
        {"1.2.3.-4", 0},                  {"0.10.100.200", 0x000a64c8u},
    };
    for (const Case& c : cases) EXPECT_EQ(ipv4(c.text), c.word) << '"' << c.text << '"';
}

// The reader takes exactly what inet_pton takes: random texts of digits and
// dots, and dotted quads with octets up to 299, the odd leading zero and the
// odd character changed, compared with the C library's answer.
TEST(TokenValues, Ipv4AgreesWithInetPton) {
    // Repeated dots make a dot far likelier than any one digit, which gives the random texts a
    // chance to look like addresses. The sizeof minus one used for indexing leaves out the
    // terminating null.
    const char alphabet[] = "0123456789..........25x ";
    // The fixed seed gives the same texts on every run, so a failure can be repeated. It must not
    // be zero, because the shifts and xors below would then yield zero forever.
    uint64_t s = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return s;
    };
    int valid = 0;
    for (int i = 0; i < 200000; i++) {
        std::string text;
        // Odd rounds build 0 to 18 characters of loose text; even rounds build a near-valid quad.
        if (i % 2) {
            for (int n = int(next() % 19); n > 0; n--) text += alphabet[next() % (sizeof alphabet - 1)];
        } else {
            for (int o = 0; o < 4; o++) {
                if (o) text += '.';
                if (next() % 16 == 0) text += '0';
                // Values run from 0 to 299, so 44 of every 300 octets are too large and must make
                // the whole address fail.
                text += std::to_string(next() % 300);
            }
            if (next() % 4 == 0) text[next() % text.size()] = alphabet[next() % (sizeof alphabet - 1)];
        }
        // inet_pton stores the octets in network order. Joining them by shifts gives the word ipv4
        // should return without depending on the machine's byte order.
        unsigned char b[4] = {};
        uint32_t want = inet_pton(AF_INET, text.c_str(), b) == 1
                            ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                            : 0;
        ASSERT_EQ(ipv4(text.c_str()), want) << '"' << text << '"';
        valid += want != 0;
    }
    EXPECT_GT(valid, 10000);  // the texts reach the accepting paths too
}

// An address fills four 32-bit words, first group in the top half of the first word: fe80::1:2:3:4
// expands to fe80:0:0:0:1:2:3:4 and so to fe800000, 0, 00010002, 00030004. Bad text clears all
// four, which looks the same as "::".
TEST(TokenValues, Ipv6) {
    struct Case {
        const char* text;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"2001:db8::1", {0x20010db8u, 0, 0, 1}},
        {"::", {0, 0, 0, 0}},
        {"fe80::1:2:3:4", {0xfe800000u, 0, 0x00010002u, 0x00030004u}},
        {"::ffff:1.2.3.4", {0, 0, 0xffffu, 0x01020304u}},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {~0u, ~0u, ~0u, ~0u}},
        {"1:2:3", {0, 0, 0, 0}},
        {"10.0.0.1", {0, 0, 0, 0}},
        {"2001:db8::1::2", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint32_t w[4] = {7, 7, 7, 7};  // a bad address must overwrite these with zeros
        ipv6(c.text, w);
        EXPECT_EQ(std::vector<uint32_t>(w, w + 4), c.words) << '"' << c.text << '"';
        // The same read into signed words must store the same bits, so they are cast back before
        // comparing; ffff:ffff, for example, is stored as -1.
        int32_t s[4] = {7, 7, 7, 7};
        ipv6(c.text, s);
        for (int i = 0; i < 4; i++) EXPECT_EQ(uint32_t(s[i]), c.words[i]) << '"' << c.text << '"';
    }
}

// Fields are stored one at a time, and reading ends at the first one that fails, so a bad text can
// leave a half-written address. "1:2:zz:4:5:6" changes the first two bytes and never reaches the
// 4.
TEST(TokenValues, Mac) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;  // starting from ee ee ee ee ee ee
    };
    const Case cases[] = {
        {"00:11:22:aa:BB:ff", {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff}},
        {"0:1:2:3:4:5", {0, 1, 2, 3, 4, 5}},
        {"1:2:3", {1, 2, 3, 0xee, 0xee, 0xee}},      // unread bytes unchanged
        {"1:2:zz:4:5:6", {1, 2, 0xee, 0xee, 0xee, 0xee}},
        {"1-2-3-4-5-6", {1, 0xee, 0xee, 0xee, 0xee, 0xee}},
        {"", {0xee, 0xee, 0xee, 0xee, 0xee, 0xee}},
        {"0x1a:2:3:4:5:6", {0x1a, 2, 3, 4, 5, 6}},
        {"100:-1:+f:4:5:6", {0x00, 0xff, 0x0f, 4, 5, 6}},  // cut to the low byte
        {"ffffffffffffffffffffffff:1:2:3:4:5", {0xff, 1, 2, 3, 4, 5}},
        {"1:2:3:4:5:6:7", {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        unsigned char m[6];
        // No text in the table produces 0xee, so a byte that still holds it was not written.
        std::memset(m, 0xee, sizeof m);
        mac(c.text, m);
        EXPECT_EQ(std::vector<uint8_t>(m, m + 6), c.bytes) << '"' << c.text << '"';
    }
}

// MACs of one to three hex digits a field with the odd separator changed,
// read as the pattern "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx" reads them.
TEST(TokenValues, MacAgreesWithTheScanPattern) {
    const char digits[] = "0123456789abcdefABCDEF";
    uint64_t s = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return s;
    };
    for (int i = 0; i < 100000; i++) {
        std::string text;
        for (int f = 0; f < 6; f++) {
            // One separator in fifty becomes a dash, an x or a space, which makes the two readers
            // agree on where to stop as well as on values.
            if (f) text += next() % 50 ? ':' : "-x "[next() % 3];
            // Seven fields in eight have two digits, the rest one to three. A three-digit field
            // such as 1ff checks the cut to the low byte.
            for (int d = next() % 8 ? 2 : 1 + int(next() % 3); d > 0; d--) text += digits[next() % 22];
        }
        // One text in eight gets a trailing character, which may lengthen the last field or simply
        // be left unread.
        if (next() % 8 == 0) text += "0:x"[next() % 3];
        unsigned char want[6], got[6];
        std::memset(want, 0xee, 6);
        std::memset(got, 0xee, 6);
        // The return value is not needed: fields sscanf did not reach keep 0xee in want, and got
        // must show the same gap.
        std::sscanf(text.c_str(), "%hhx:%hhx:%hhx:%hhx:%hhx:%hhx", &want[0], &want[1], &want[2], &want[3], &want[4],
                    &want[5]);
        mac(text.c_str(), got);
        ASSERT_EQ(std::vector<uint8_t>(got, got + 6), std::vector<uint8_t>(want, want + 6)) << '"' << text << '"';
    }
}

// The returned length counts the digit pairs consumed, not the bytes stored. "zz11" returns 2
// although the first byte keeps its old content, so a caller cannot take the length as proof that
// every byte was set.
TEST(TokenValues, HexString) {
    struct Case {
        const char* text;
        // The limit is in bytes, not digits: with 4, the twenty digits of the long text stop after
        // 00112233. It must not exceed the 8 bytes of buf.
        int max;
        std::vector<uint8_t> bytes;  // the whole 8-byte buffer, starting from ee
        int len;
    };
    const uint8_t e = 0xee;
    const Case cases[] = {
        {"0a1b2c", 8, {0x0a, 0x1b, 0x2c, e, e, e, e, e}, 3},
        {"ABcd", 8, {0xab, 0xcd, e, e, e, e, e, e}, 2},
        {"abc", 8, {0xab, 0x0c, e, e, e, e, e, e}, 2},  // odd last digit read alone
        {"", 8, {e, e, e, e, e, e, e, e}, 0},
        {"00112233445566778899", 4, {0x00, 0x11, 0x22, 0x33, e, e, e, e}, 4},  // cut at the field
        {"00112233", 0, {e, e, e, e, e, e, e, e}, 0},
        {"zz11", 8, {e, 0x11, e, e, e, e, e, e}, 2},  // unreadable pair still counts
        {"1z", 8, {0x01, e, e, e, e, e, e, e}, 1},
        {"0x", 8, {0x00, e, e, e, e, e, e, e}, 1},
        {"-1", 8, {0xff, e, e, e, e, e, e, e}, 1},
    };
    for (const Case& c : cases) {
        unsigned char buf[8];
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(hex(c.text, buf, c.max), c.len) << '"' << c.text << '"';
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), c.bytes) << '"' << c.text << '"';
    }
}

// The leading number counts and what follows it is ignored, so a unit has no effect: "100kbps" is
// 100. Text without a number gives 0.
TEST(TokenValues, Real) {
    EXPECT_DOUBLE_EQ(real("1.5"), 1.5);
    EXPECT_DOUBLE_EQ(real("-2e3"), -2000.0);
    EXPECT_DOUBLE_EQ(real("100kbps"), 100.0);
    EXPECT_DOUBLE_EQ(real("abc"), 0.0);
    EXPECT_DOUBLE_EQ(real(""), 0.0);
}

}  // namespace
