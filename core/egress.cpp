// Egress through a port or subinterface: the exported entries and the parts
// of the egress that stay out of line (core/egress.h has the rest).
#include "core/egress.h"

namespace zelko {

void hairpin(packet_context& ctx, int port, int ethPos, int frameLen) {
    unsigned char* buf = ctx.bufs[4];
    const int start = ethPos - kEgressMacs;
    // Tags pushed in front lengthen the frame: with ethPos at kFrameStart + 12 len equals
    // frameLen, and one tag moves ethPos down 4 and makes it frameLen + 4.
    const int len = kFrameStart + frameLen - start;
    if (len > kMaxFrameLen) return;
    std::memcpy(buf + start, ctx.macs, kEgressMacs);
    // Without a spare buffer this does not run and the frame is dropped.
    nested(ctx, [&](packet_context& inner) {
        // The copy starts at kFrameStart again, which gives back the headroom the tags used.
        std::memcpy(inner.bufs[4] + kFrameStart, buf + start, size_t(len));
        processDataPacket(&inner, len, port);
    });
}

[[gnu::noinline]] int applyFeatures(packet_context* ctx, port2vrf_entry& e, int* ethPos, int* frameLen,
                                    int* ethertype) {
    // g carries pointers, so each step works on the positions the one before left; the first
    // non-zero result skips the rest.
    egress g{ctx, e, ethPos, frameLen, ethertype};
    if (rd(e.rateout) && police_out(g)) return 1;
    if (rd(e.sgttag) && sgt_push(g)) return 1;
    if (rd(e.macsecEthertype) && macsec_push(g)) return 1;
    return 0;
}

void sendSubif(packet_context* ctx, int port, port2vrf_entry* known, int ethPos, int frameLen, int ethertype) {
    egressSend(ctx, port, known, ethPos, frameLen, ethertype);
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT int macsec_apply(packet_context* ctx, int port, int* ethPos, int* frameLen, int* ethertype) {
    return portLevel(ctx, port, *ethPos, *frameLen, *ethertype);
}

ZELKO_EXPORT void send2subif(packet_context* ctx, int port, int ethPos, int frameLen, int ethertype) {
    countFrame();
    // With no known entry, egressSend looks the port up itself.
    sendSubif(ctx, port, nullptr, ethPos, frameLen, ethertype);
}
