// IPv4 specifics of the IP pass: the header checks and trim and the parse.
#include "core/port.h"
#include "ip/forward.h"
#include "ip/pass.h"
#include "tables/tree.h"
#include "tunnels/neigh.h"

namespace zelko {

bool header4(frame& f, int p, ip_packet& ip) {
    if (!f.has(p, 20)) return false;
    const unsigned char* b = f.buf;
    const int hlen = (b[p] & 0x0F) * 4;
    const int total = int(get16(b, p + 2));
    // The datagram must hold its own header and fit in the frame; what
    // follows it (Ethernet padding) is cut off.
    if (hlen < 20 || total < hlen || p + total - kFrameStart > f.frameLen) return false;
    f.frameLen = p + total - kFrameStart;
    ip.v6 = 0;
    ip.p = p;
    ip.q = p + hlen;
    ip.ipLen = total;
    return true;
}

void parse4(frame& f, ip_packet& ip) {
    const unsigned char* b = f.buf;
    const int p = ip.p;
    ip.tos = int(b[p + 1]);
    uint32_t fragWord = get16(b, p + 6);
    ip.frag = (fragWord & 0x2000) || (fragWord & 0x1FFF);
    ip.l4 = (fragWord & 0x1FFF) == 0;
    ip.proto = int(b[p + 9]);
    ip.src[0] = get32(b, p + 12);
    ip.dst[0] = get32(b, p + 16);
    ip.flow = 0;
    ip.sport = ip.dport = 0;
    uint32_t h = ip.src[0] ^ ip.dst[0] ^ uint32_t(ip.proto);
    hashPorts(f, ip, h);
}

ip_step ipv4_pass(frame& f, int vrf, int pos) { return ippass::pass<ippass::family4>(f, vrf, pos); }

}  // namespace zelko
