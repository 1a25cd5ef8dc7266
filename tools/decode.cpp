// Frame summaries. Every field is read only after its bytes are known to be
// there: punts are whatever the data plane or the wire put in them.
#include "tools/decode.h"

#include <arpa/inet.h>

#include <cstdio>

namespace zctl {

namespace {

unsigned be16(const unsigned char* p) { return unsigned(p[0]) << 8 | p[1]; }
// Each byte is widened before its shift: as a plain int, p[0] << 24 would overflow for a first
// byte of 0x80 or more.
uint32_t be32(const unsigned char* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Text past 255 characters is cut. The arguments go through C varargs, so a std::string has to be
// passed as its c_str().
std::string fmt(const char* f, auto... a) {
    char b[256];
    std::snprintf(b, sizeof b, f, a...);
    return b;
}

std::string ip4(const unsigned char* p) {
    char b[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, b, sizeof b);
    return b;
}

std::string ip6(const unsigned char* p) {
    char b[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, p, b, sizeof b);
    return b;
}

// len is what is left of the frame, not a length from the IP header. It may be 0, so a branch that
// reads p checks it first.
std::string l4(int proto, const unsigned char* p, int len, bool v6) {
    if ((proto == 1 && !v6) || (proto == 58 && v6)) {
        if (len < 2) return v6 ? "ICMPv6 (truncated)" : "ICMP (truncated)";
        int type = p[0], code = p[1];
        const char* name = nullptr;
        if (!v6) {
            if (type == 8) name = "echo request";
            else if (type == 0) name = "echo reply";
            else if (type == 3) name = "unreachable";
            else if (type == 11) name = "time exceeded";
        } else {
            if (type == 128) name = "echo request";
            else if (type == 129) name = "echo reply";
            else if (type == 133) name = "router solicitation";
            else if (type == 134) name = "router advertisement";
            else if (type == 135) name = "neighbor solicitation";
            else if (type == 136) name = "neighbor advertisement";
            else if (type == 143) name = "MLDv2 report";
        }
        std::string s = v6 ? "ICMPv6 " : "ICMP ";
        return name ? s + name : s + fmt("type %d code %d", type, code);
    }
    if (proto == 6 || proto == 17) {
        const char* n = proto == 6 ? "TCP" : "UDP";
        if (len < 4) return std::string(n) + " (truncated)";
        return fmt("%s %u > %u", n, be16(p), be16(p + 2));
    }
    return fmt("proto %d", proto);
}

std::string ipv4(const unsigned char* p, int len) {
    if (len < 20 || (p[0] >> 4) != 4) return "IPv4 (truncated or bad header)";
    int ihl = (p[0] & 15) * 4;
    std::string s = "IPv4 " + ip4(p + 12) + " > " + ip4(p + 16) + " ttl " + std::to_string(p[8]) + " ";
    // The mask drops the flag bits and leaves the fragment offset. 0x2000, a first fragment with
    // more to come, gives 0 and is still decoded.
    bool later = (be16(p + 6) & 0x1fff) != 0;
    // A later fragment starts in mid-payload, so its first bytes are no ports. The ihl tests keep
    // l4 from starting inside the fixed header or getting a negative length.
    if (later || ihl < 20 || ihl > len) return s + fmt("proto %d fragment", p[9]);
    return s + l4(p[9], p + ihl, len - ihl, false);
}

std::string ipv6(const unsigned char* p, int len) {
    if (len < 40 || (p[0] >> 4) != 6) return "IPv6 (truncated or bad header)";
    // The next header byte is taken as the payload protocol; extension headers are not walked, so
    // a hop-by-hop header reads as "proto 0".
    return "IPv6 " + ip6(p + 8) + " > " + ip6(p + 24) + " hlim " + std::to_string(p[7]) + " " +
           l4(p[6], p + 40, len - 40, true);
}

std::string arp(const unsigned char* p, int len) {
    // 28 bytes are ARP for Ethernet and IPv4: 8 fixed, then sender MAC at 8 and address at 14,
    // target MAC at 18 and address at 24.
    if (len < 28) return "ARP (truncated)";
    unsigned op = be16(p + 6);
    if (op == 1) return "ARP who-has " + ip4(p + 24) + " tell " + ip4(p + 14);
    if (op == 2) return "ARP " + ip4(p + 14) + " is-at " + macText(p + 8);
    return fmt("ARP op %u", op);
}

}  // namespace

std::string macText(const unsigned char* m) {
    return fmt("%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
}

std::string summarize(const unsigned char* data, int len) {
    std::string prefix;
    // Each tag uses up a round: seven tags and a packet still decode, eight end in the text after
    // the loop.
    for (int depth = 0; depth < 8; depth++) {
        if (len < 2) return prefix + "(no ethertype)";
        unsigned et = be16(data);
        const unsigned char* p = data + 2;
        int rest = len - 2;
        switch (et) {
        case 0x8100:
        case 0x88A8:
            if (rest < 4) return prefix + "VLAN (truncated)";
            prefix += fmt("vlan %u ", be16(p) & 0xfff);
            data = p + 2;
            // The outer ethertype and the tag word take 4 bytes, 2 of them already off rest: len
            // 50 becomes 46.
            len = rest - 2;
            continue;
        case 0x0800: return prefix + ipv4(p, rest);
        case 0x86DD: return prefix + ipv6(p, rest);
        case 0x0806: return prefix + arp(p, rest);
        case 0x8847:
            if (rest < 4) return prefix + "MPLS (truncated)";
            // Only the top entry is shown. Bytes 00 06 41 40 give label 0x64 = 100, bottom from
            // the low bit of 0x41, ttl 64.
            return prefix + fmt("MPLS label %u%s ttl %u", be32(p) >> 12, (p[2] & 1) ? " bottom" : "", p[3]);
        case 0x88CC: return prefix + "LLDP";
        case 0x8809: return prefix + "slow protocols (LACP)";
        case 0x8863: return prefix + "PPPoE discovery";
        case 0x8864: return prefix + "PPPoE session";
        default:
            if (et < 0x05DC) return prefix + fmt("802.3 length %u", et);
            return prefix + fmt("ethertype 0x%04x", et);
        }
    }
    return prefix + "(too many tags)";
}

bool splitCpuFrame(const unsigned char* data, int len, CpuFrame& out) {
    if (len < 4 + 14) return false;
    uint32_t w = be32(data);
    out.sampled = (w & 0x80000000u) != 0;
    out.port = w & 0x7fffffffu;
    // out borrows data, which must outlive it. summarize wants the ethertype, 12 bytes past eth,
    // with ethLen less 12.
    out.eth = data + 4;
    out.ethLen = len - 4;
    return true;
}

}  // namespace zctl
