#include "control/tokens.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace zelko {

namespace {

// The blanks scanf and strtol skip, without the locale (and without
// isspace's undefined behaviour on negative chars).
constexpr bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One "%hhx" conversion over at most n characters of s (n < 0: up to the
// NUL). Returns characters consumed, 0 when nothing converted.
int scanHexByte(const char* s, int n, unsigned char& out) {
    auto at = [&](int i) -> char { return (n < 0 || i < n) ? s[i] : '\0'; };
    int i = 0;
    while (at(i) && blank(at(i))) i++;
    bool neg = false;
    if (at(i) == '+' || at(i) == '-') neg = at(i++) == '-';
    // A 0x prefix counts only when a hex digit follows; "0x" alone is 0.
    if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && hexval(at(i + 2)) >= 0) i += 2;
    if (hexval(at(i)) < 0) return 0;
    uint64_t v = 0;
    bool over = false;
    for (int d; (d = hexval(at(i))) >= 0; i++) {
        if (v > (UINT64_MAX >> 4)) over = true;
        v = (v << 4) | uint64_t(d);
    }
    // strtoul semantics: an overflow reads as all ones, a sign negates.
    if (over) v = UINT64_MAX;
    else if (neg) v = 0 - v;
    out = uint8_t(v);
    return i;
}

uint32_t word(const unsigned char* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

int64_t num64(const char* t) {
    while (blank(*t)) t++;
    bool neg = false;
    if (*t == '+' || *t == '-') neg = *t++ == '-';
    // Accumulate the magnitude without overflow; the limit for a negative
    // number is one larger.
    const uint64_t limit = neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; digit(*t); t++) {
        uint64_t d = uint64_t(*t - '0');
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    if (!neg) return int64_t(v);
    return v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
}

// The dotted form inet_pton accepts, read in one pass (route loads parse
// one per line): exactly four decimal octets up to 255, no leading zeros,
// nothing before, between or after them but the three dots.
uint32_t ipv4(const char* t) {
    uint32_t addr = 0;
    for (int octet = 0; octet < 4; octet++) {
        if (octet > 0 && *t++ != '.') return 0;
        if (!digit(*t)) return 0;
        uint32_t v = uint32_t(*t++ - '0');
        if (v == 0 && digit(*t)) return 0;
        while (digit(*t)) {
            v = v * 10 + uint32_t(*t++ - '0');
            if (v > 255) return 0;
        }
        addr = addr << 8 | v;
    }
    return *t ? 0 : addr;
}

void ipv6(const char* t, uint32_t words[4]) {
    unsigned char b[16] = {};
    if (inet_pton(AF_INET6, t, b) != 1) std::memset(b, 0, sizeof b);
    for (int i = 0; i < 4; i++) words[i] = word(b + 4 * i);
}

void ipv6(const char* t, int32_t words[4]) {
    uint32_t w[4];
    ipv6(t, w);
    for (int i = 0; i < 4; i++) words[i] = int32_t(w[i]);
}

void mac(const char* t, unsigned char bytes[6]) {
    // The form every controller sends, six pairs of hex digits and five
    // colons, read directly; a last pair followed by a further hex digit,
    // or any other text, goes the general way. Checked from the start, so
    // nothing past the token's end is read.
    bool plain = true;
    for (int i = 0; i < 6 && plain; i++)
        plain = hexval(t[3 * i]) >= 0 && hexval(t[3 * i + 1]) >= 0 && (i == 5 || t[3 * i + 2] == ':');
    if (plain && hexval(t[17]) < 0) {
        for (int i = 0; i < 6; i++) bytes[i] = uint8_t(hexval(t[3 * i]) << 4 | hexval(t[3 * i + 1]));
        return;
    }
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*t != ':') return;
            t++;
        }
        int used = scanHexByte(t, -1, bytes[i]);
        if (used == 0) return;
        t += used;
    }
}

int hex(const char* t, unsigned char* buf, int max) {
    int n = 0;
    while (n < max && t[0] != '\0') {
        int width = t[1] != '\0' ? 2 : 1;
        scanHexByte(t, width, buf[n]);
        n++;
        t += width;
    }
    return n;
}

double real(const char* t) { return std::strtod(t, nullptr); }

}  // namespace zelko
