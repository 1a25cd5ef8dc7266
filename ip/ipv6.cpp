// IPv6 specifics of the IP pass: the header checks and trim, the parse
// (fragment header included).
#include "core/port.h"
#include "ip/forward.h"
#include "ip/pass.h"
#include "tables/tree.h"
#include "tunnels/neigh.h"

namespace zelko {

bool header6(frame& f, int p, ip_packet& ip) {
    if (!f.has(p, 40)) return false;
    const int payload = int(get16(f.buf, p + 4));
    // Lengths count from kFrameStart: a header at offset 14 with payload 6 ends at 60, so a
    // 64-byte frame is cut to 60 and a 59-byte one fails.
    if (p + 40 + payload - kFrameStart > f.frameLen) return false;
    f.frameLen = p + 40 + payload - kFrameStart;
    ip.v6 = 1;
    ip.p = p;
    ip.ipLen = 40 + payload;
    return true;
}

// Needs a successful header6 first, since the 40 fixed bytes are read unchecked.
bool parse6(frame& f, ip_packet& ip) {
    const unsigned char* b = f.buf;
    const int p = ip.p;
    uint32_t first = get32(b, p);
    ip.tos = int((first >> 20) & 0xFF);
    ip.flow = int(first & 0xFFFFF);
    for (int i = 0; i < 4; i++) {
        ip.src[i] = get32(b, p + 8 + 4 * i);
        ip.dst[i] = get32(b, p + 24 + 4 * i);
    }
    int next = b[p + 6];
    if (next == 44) {
        if (!f.has(p + 40, 8)) return false;
        ip.frag = true;
        ip.q = p + 48;
        ip.proto = b[p + 40];
        // The offset is the upper 13 bits: 0x0001 gives 0, a first fragment, and 0x00B9 gives 23,
        // a later one.
        ip.l4 = (get16(b, p + 42) >> 3) == 0;
    } else {
        ip.frag = false;
        ip.q = p + 40;
        ip.proto = next;
        ip.l4 = true;
    }
    ip.sport = ip.dport = 0;
    uint32_t h = uint32_t(ip.proto);
    // XOR ignores order, so both directions of a flow fold to the same address hash.
    for (int i = 0; i < 4; i++) h ^= ip.src[i] ^ ip.dst[i];
    hashPorts(f, ip, h);
    return true;
}

ip_step ipv6_pass(frame& f, int vrf, int pos) { return ippass::pass<ippass::family6>(f, vrf, pos); }

}  // namespace zelko
