/*
 * Translates between the fuzzers' byte strings and lines of controller commands. decodeScript
 * reads a line count, then for each line a word index, a token count and the tokens, and it
 * accepts whatever bytes it gets by wrapping each value into range. encodeScript does the reverse
 * for seed text and refuses lines it can't express. Both directions index the same two tables, so
 * the order of the tables is part of the input format. Decoded lines pass through tameLine, which
 * encodeScript does not apply.
 */
#include "fuzz/script.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace zf {

// Every command word of the protocol, in the interpreter's order.
const char* const kWords[] = {
    "quit", "xcvrs", "stats", "state", "mtu", "mylabel4", "mylabel6", "unlabel4", "unlabel6", "label4",
    "label6", "vpnlabel4", "vpnlabel6", "pwhelab", "cpulabel", "sampler4", "sampler6", "polkaidx",
    "polkapoly", "mpolkaidx", "mpolkapoly", "nshifc", "nshnei", "nshloc", "portvrf", "tcpmss4in", "tcpmss6in",
    "ttlset4in", "ttlset6in", "tcpmss4out", "tcpmss6out", "ttlset4out", "ttlset6out", "verify4", "verify6",
    "pmtud4in", "pmtud6in", "pmtud4out", "pmtud6out", "mplsttl4", "mplsttl6", "flowdis4", "flowdis6",
    "mplspack", "nshpack", "loconnifc", "loconnnei", "nshconn", "xconnect", "bridgevpls", "bridgelabel",
    "portbridge", "bridgemac", "routedmac", "bridgevxlan4", "bridgevxlan6", "bridgeetherip4",
    "bridgeetherip6", "bridgeeoip4", "bridgeeoip6", "bridgesreth4", "bridgesreth6", "bridgepckoudp4",
    "bridgepckoudp6", "bridgesrv4", "bridgesrv6", "portvlan", "portqinq", "myaddr4", "route4", "labroute4",
    "vpnroute4", "srvroute4", "polroute4", "mpolroute4", "droproute4", "neigh4", "pwhenei4", "myaddr6",
    "route6", "labroute6", "vpnroute6", "srvroute6", "polroute6", "mpolroute6", "droproute6", "neigh6",
    "pwhenei6", "labsnei", "mysrv4", "mysrv6", "bridgesrv", "inacl4", "inacl6", "outacl4", "outacl6",
    "ratein", "rateout", "inqos4", "inqos6", "outqos4", "outqos6", "natcfg4", "natcfg6", "copp4", "copp6",
    "nattrns4", "nattrns6", "inspect4", "inspect6", "inqos", "outqos", "flowspec4", "flowspec6", "pbr4norm",
    "pbr6norm", "pbr4vrf", "pbr6vrf", "pbr4hop", "pbr6hop", "pbr4lab", "pbr6lab", "hairpin", "portbundle",
    "bundlevlan", "bundleqinq", "pppoe", "pppwhe", "gre4", "gre6", "mgre4", "mgre6", "ipip4", "ipip6",
    "tmux4", "tmux6", "l3tp4", "l3tp6", "l2tp4", "l2tp6", "amt4", "amt6", "gtp4", "gtp6", "sgttag", "sgtset",
    "macsec", "ipsec4", "ipsec6", "openvpn4", "openvpn6", "wireguard4", "wireguard6", "monitor", "mlocal4",
    "mlocal6", "mroute4", "mroute6", "duplabloc4", "duplabloc6", "duplabel4", "duplabel6", "mlabroute4",
    "mlabroute6", "bierlabel4", "bierlabel6", "bierlabloc4", "bierlabloc6", "mbierroute4", "mbierroute6",
    "mbiervpnrou4", "mbiervpnrou6", "mneiroute4", "mneiroute6", "packout", "neighout",
};
const int kWordCount = int(sizeof kWords / sizeof kWords[0]);
// The word byte is taken modulo this count, so bytes 176 to 255 wrap to the first 80 words.
// Inserting a word in the middle shifts the meaning of saved inputs; appending one changes only
// what the wrapped bytes select.
static_assert(sizeof kWords / sizeof kWords[0] == 176);

// Values that fit: the addresses, MACs and identifiers the seeds' frames
// and neighbours use, the sizes and masks the commands take, and the
// algorithm and rule words. New values go at the end, so the codes of
// existing regression inputs keep their meaning.
const char* const kPool[] = {
    // verbs and rule words
    "add", "mod", "del", "permit", "deny", "punt",
    // numbers beyond the inline 0..31
    "32", "40", "48", "56", "64", "96", "100", "101", "128", "200", "201", "255", "256", "300",
    "1000", "1400", "1500", "4094", "4095", "4096", "4097", "65535", "1048575", "2147483647",
    "4294967295", "-1", "-2147483648", "99999999999",
    // IPv4
    "0.0.0.0", "10.0.0.1", "10.0.0.2", "10.0.1.2", "10.0.2.2", "10.9.0.0", "10.9.0.1", "10.0.0.254",
    "10.0.0.0", "224.1.1.1", "255.255.255.255", "255.255.255.0", "255.0.0.0",
    // IPv6
    "::", "2001:db8::1", "2001:db8::2", "2001:db8:1::2", "2001:db8:2::2", "2001:db8:9::", "2001:db8:9::1",
    "2001:db8::fe", "fe80::1", "ff02::1", "ff0e::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "ffff:ffff:ffff:ffff::", "::ffff:10.0.0.1",
    // MACs
    "02:00:00:00:00:0d", "02:00:00:00:00:05", "02:00:00:00:00:01", "02:00:00:00:00:aa",
    "02:00:00:00:01:02", "02:00:00:00:01:01", "02:00:00:00:02:02", "02:00:00:00:02:01",
    "ff:ff:ff:ff:ff:ff", "01:00:5e:01:01:01", "33:33:00:00:00:01", "00:00:00:00:00:00",
    // hex texts: keys, payloads, PolKA routes
    "00112233445566778899aabbccddeeff", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
    "0102", "0123456789abcdef0123", "ffffffffffffffffffffffffffffffff", "abc",
    "ffffffffffffffff0000000000000000ffffffffffffffff",
    // cipher and digest names
    "none", "des", "rc2", "3des", "blowfish", "aes128cbc", "aes256cbc", "aes128cfb", "aes128ecb",
    "aes128gcm", "aes256gcm", "aes128ctr", "aes128ofb", "md5", "sha1", "sha256", "sha384", "sha512",
    "sha3256",
    // rates and fractions
    "0.5", "1e9", "inf", "nan",
    // empty and odd texts
    "", "x", "-", "0x10",
};
const int kPoolCount = int(sizeof kPool / sizeof kPool[0]);
// Codes 32 to 0xF9 leave room for 218 entries. Within that limit each entry has a code of its own,
// and the code encodeScript computes can't run into the markers from 0xFA up.
static_assert(sizeof kPool / sizeof kPool[0] <= 0xFA - 32);

namespace {

constexpr uint8_t kMac = 0xFA, kIp6 = 0xFB, kIp4 = 0xFC, kHex = 0xFD, kNum = 0xFE, kRaw = 0xFF;
constexpr int kInline = 32;

// Turns one code, plus the bytes it asks for, into the text of one token. Code 38, for example,
// gives kPool[6], which is "32". At the end of the input the code reads as 0, so the token is "0".
std::string token(Reader& r) {
    uint8_t c = r.byte();
    char buf[64];
    if (c < kInline) return std::to_string(c);
    if (c < kMac) return kPool[(c - kInline) % kPoolCount];
    switch (c) {
        case kMac: {
            auto b = r.take(6);
            // take() returns fewer bytes when the input runs out; the resize pads with zeros so
            // the indexing below stays in bounds. An input that ends after 02 gives
            // 02:00:00:00:00:00. The other fixed-size kinds do the same.
            b.resize(6);
            std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
            return buf;
        }
        case kIp6: {
            auto b = r.take(16);
            b.resize(16);
            inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
            return buf;
        }
        case kIp4: {
            auto b = r.take(4);
            b.resize(4);
            inet_ntop(AF_INET, b.data(), buf, sizeof buf);
            return buf;
        }
        case kHex: {
            std::string s;
            // The length byte wraps at 64, so a length of 65 takes one byte and yields two hex
            // digits. A length of 0 gives an empty token.
            for (uint8_t v : r.take(r.byte() % 64)) {
                std::snprintf(buf, sizeof buf, "%02x", v);
                s += buf;
            }
            return s;
        }
        case kNum: {
            auto b = r.take(4);
            b.resize(4);
            // The first byte is widened to unsigned before its shift, since it can reach the sign
            // bit. The bytes ff ff ff fe come out as -2.
            return std::to_string(int32_t(uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]));
        }
        default: {
            // Literal bytes may contain spaces, line ends or zeros, so one raw token can read as
            // several, or end the line early, once it is part of a line.
            auto b = r.take(r.byte());
            return std::string(b.begin(), b.end());
        }
    }
}

// Accepts just the spellings that std::to_string would give back for 0 to 31. "07" is refused
// because it would decode as "7", and the length limit keeps std::stoi from overflowing. v has a
// meaning only when the result is true.
bool small(const std::string& t, int& v) {
    if (t.empty() || t.size() > 2 || (t.size() == 2 && t[0] == '0')) return false;
    for (char ch : t)
        if (ch < '0' || ch > '9') return false;
    v = std::stoi(t);
    return v < kInline;
}

}  // namespace

// An empty input gives no lines. If the bytes run out after the count, the remaining lines become
// word 0 without tokens: the single byte 3 decodes to three lines of "quit".
std::vector<std::string> decodeScript(Reader& r) {
    std::vector<std::string> lines;
    int count = r.byte() % (kMaxLines + 1);
    for (int i = 0; i < count; i++) {
        std::string line = kWords[r.byte() % kWordCount];
        int ntok = r.byte() % (kMaxArgs + 1);
        for (int k = 0; k < ntok; k++) line += " " + token(r);
        tameLine(line);
        lines.push_back(line);
    }
    return lines;
}

// Appends to out, so the caller passes an empty vector for a fresh script. On failure error says
// why, and out may already hold part of the encoding.
bool encodeScript(const std::vector<std::string>& lines, std::vector<uint8_t>& out, std::string& error) {
    if (lines.size() > size_t(kMaxLines)) {
        error = "more than " + std::to_string(kMaxLines) + " lines";
        return false;
    }
    std::map<std::string, int> words, pool;
    for (int i = 0; i < kWordCount; i++) words[kWords[i]] = i;
    // Filled from the back, so a text listed twice would map to its first index.
    for (int i = kPoolCount - 1; i >= 0; i--) pool[kPool[i]] = i;
    out.push_back(uint8_t(lines.size()));
    for (const std::string& line : lines) {
        std::vector<std::string> toks;
        size_t at = 0;
        for (;;) {
            size_t sp = line.find(' ', at);
            // Splits at single spaces only. Two spaces in a row give an empty token, which the
            // pool can encode, so the spacing survives the round trip.
            toks.push_back(line.substr(at, sp == std::string::npos ? sp : sp - at));
            if (sp == std::string::npos) break;
            at = sp + 1;
        }
        auto w = words.find(toks[0]);
        if (w == words.end()) {
            error = "unknown word in: " + line;
            return false;
        }
        if (toks.size() - 1 > size_t(kMaxArgs)) {
            error = "too many tokens in: " + line;
            return false;
        }
        out.push_back(uint8_t(w->second));
        out.push_back(uint8_t(toks.size() - 1));
        for (size_t k = 1; k < toks.size(); k++) {
            const std::string& t = toks[k];
            int v;
            // Tried from cheapest to dearest: "5" becomes the byte 05, "add" becomes 0x20, and
            // "555", which is not in the pool, becomes ff 03 35 35 35.
            if (small(t, v)) {
                out.push_back(uint8_t(v));
            } else if (auto p = pool.find(t); p != pool.end()) {
                out.push_back(uint8_t(kInline + p->second));
            } else if (t.size() < 256) {
                out.push_back(kRaw);
                out.push_back(uint8_t(t.size()));
                out.insert(out.end(), t.begin(), t.end());
            } else {
                error = "token too long in: " + line;
                return false;
            }
        }
    }
    return true;
}

void tameLine(std::string& line) {
    // Tokens as the interpreter splits them.
    auto sep = [](char c) { return c == ' ' || c == '/' || c == '_'; };
    auto end = [](char c) { return c == '\0' || c == '\n' || c == '\r'; };
    size_t start[3] = {0, 0, 0}, stop[3] = {0, 0, 0};
    size_t i = 0;
    for (int t = 0; t < 3; t++) {
        start[t] = i;
        while (i < line.size() && !sep(line[i]) && !end(line[i])) i++;
        stop[t] = i;
        if (i >= line.size() || end(line[i])) {
            // The line ended before a third token, so there is no count to cap.
            if (t < 2) return;
            break;
        }
        i++;
    }
    std::string word = line.substr(start[0], stop[0] - start[0]);
    if (word != "packout" && word != "neighout") return;
    const std::string count = line.substr(start[2], stop[2] - start[2]);
    long long v = std::atoll(count.c_str());
    // "packout add 5000" becomes "packout add 4", while a count of 3 stays. The length test also
    // replaces texts such as "004", so the size of the number need not be trusted to atoll alone.
    if (v > 4 || count.size() > 2) line.replace(start[2], stop[2] - start[2], "4");
}

}  // namespace zf
