// Packet context set-up, refill and the shift/unshift of nested work.
#include "core/context.h"

#include <openssl/evp.h>

using zelko::obtain;

// Non-zero means failure; whatever was obtained before it stays recorded in ctx.
ZELKO_EXPORT int initContext(packet_context* ctx) {
    if (!(ctx->encr = EVP_CIPHER_CTX_new())) return 1;
    if (!(ctx->dgst = EVP_MD_CTX_new())) return 1;
    for (int k = 0; k < 5; k++) {
        if (!obtain(*ctx, ctx->bufs[k], ctx->bufHnds[k], ZELKO_BUF_SIZE)) return 1;
    }
    if (!obtain(*ctx, ctx->macs, ctx->macsHnd, ZELKO_MACS_SIZE)) return 1;
    return 0;
}

// Refills the empty spares. The frame buffer bufs[4] is the host's to supply.
ZELKO_EXPORT int refillContext(packet_context* ctx) {
    for (int k = 0; k < 4; k++) {
        // A slot that is still filled keeps its buffer, so only the slots that sends or nested
        // work emptied cost a host call.
        if (ctx->bufs[k]) continue;
        if (!obtain(*ctx, ctx->bufs[k], ctx->bufHnds[k], ZELKO_BUF_SIZE)) return 1;
    }
    return 0;
}

ZELKO_EXPORT int shiftContext(packet_context* inner, packet_context* outer) {
    if (!zelko::readySpare(*outer)) return 1;
    inner->stat = outer->stat;
    inner->hash = outer->hash;
    inner->sgt = outer->sgt;
    inner->macs = outer->macs;
    inner->macsHnd = outer->macsHnd;
    inner->scar = outer->scar;
    inner->encr = outer->encr;
    inner->dgst = outer->dgst;
    // Outer bufs[3] becomes the inner frame buffer bufs[4]; the outer frame in bufs[4] is not
    // handed over.
    for (int k = 0; k < 4; k++) {
        inner->bufs[k + 1] = outer->bufs[k];
        inner->bufHnds[k + 1] = outer->bufHnds[k];
    }
    // Each level loses one spare: after three shifts bufs[0..2] are null, so readySpare refuses a
    // fourth.
    inner->bufs[0] = nullptr;
    inner->bufHnds[0] = nullptr;
    return 0;
}

// Null slots are copied back too, so a buffer the host took is not used again.
ZELKO_EXPORT void unshiftContext(packet_context* inner, packet_context* outer) {
    for (int k = 0; k < 4; k++) {
        outer->bufs[k] = inner->bufs[k + 1];
        outer->bufHnds[k] = inner->bufHnds[k + 1];
    }
}
