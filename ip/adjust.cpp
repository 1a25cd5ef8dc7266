// Per-port IP adjustments that rewrite packets: the TCP MSS clamp of SYN
// segments and the TTL rewrite with its incremental checksum.
#include "core/pipeline.h"
#include "ip/forward.h"

namespace {

// Sum of the TCP header as big-endian 16-bit words, folded twice.
uint32_t headerSum(const unsigned char* buf, int q, int h) {
    uint32_t s = 0;
    for (int i = 0; i + 1 < h; i += 2) s += zelko::get16(buf, q + i);
    s = (s >> 16) + (s & 0xFFFF);
    s = (s >> 16) + (s & 0xFFFF);
    return s;
}

}  // namespace

// The caller has made sure of a SYN segment, a positive value, and that the
// TCP header (its data offset included) lies inside the frame: the option
// walk stays within that header.
ZELKO_EXPORT void adjustMss(unsigned char* buf, int pos, int mss) {
    using namespace zelko;
    const int q = pos;
    const int h = int(buf[q + 12] >> 4) * 4;
    if (h <= 20) return;
    const int end = q + h;
    int at = -1;
    for (int i = q + 20; i < end;) {
        int kind = buf[i];
        if (kind == 0) break;
        if (kind == 1) {
            i++;
            continue;
        }
        // An option without room for its length byte ends the list.
        if (i + 1 >= end) break;
        int len = buf[i + 1];
        if (len < 3) len = 2;
        // An MSS value past the header's end is not an MSS option we can use.
        if (kind == 2 && i + 4 <= end) at = i + 2;
        i += len;
    }
    if (at < 0) return;
    if (int(get16(buf, at)) <= mss) return;
    uint32_t before = headerSum(buf, q, h);
    put16(buf, at, uint32_t(mss));
    uint32_t after = headerSum(buf, q, h);
    int32_t c = int32_t(get16(buf, q + 16)) + int32_t(before) - int32_t(after);
    c = (c & 0xFFFF) + (c >> 16);
    put16(buf, q + 16, uint32_t(c));
}

namespace zelko {

void clampSyn(frame& f, const ip_packet& ip, int mss) {
    // Only a first fragment (or an unfragmented packet) holds a TCP header;
    // the bytes at the layer-4 position of a later fragment are payload.
    if (!ip.l4 || !f.has(ip.q, 20)) return;
    if (!(f.buf[ip.q + 13] & 0x02)) return;
    int h = int(f.buf[ip.q + 12] >> 4) * 4;
    if (h > 20 && !f.has(ip.q, h)) return;
    adjustMss(f.buf, ip.q, mss);
}

}  // namespace zelko
