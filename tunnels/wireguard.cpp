// WireGuard transport messages (type 4): receiver index, 64-bit counter,
// the packet zero-padded to 16 bytes under ChaCha20-Poly1305. The handshake
// is the controller's; it hands the transport keys over.
#include <openssl/evp.h>

#include <cstring>

#include "ip/forward.h"
#include "tunnels/crypto.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"
#include "tunnels/handles.h"

namespace zelko {

namespace {

constexpr int kTag = 16;
constexpr int kHeader = 16;

// Fetched on first use on the command thread (the commands call it), so
// the packet path finds it ready.
const EVP_CIPHER* chacha() {
    static const EVP_CIPHER* c = cipherHandle("ChaCha20-Poly1305");
    return c;
}

void nonceOf(unsigned char nonce[12], const unsigned char* counterLe) {
    std::memset(nonce, 0, 4);
    std::memcpy(nonce + 4, counterLe, 8);
}

}  // namespace

// The command side fetches the cipher before any record names it.
const EVP_CIPHER* wireguardCipher() { return chacha(); }

bool encap_wireguard(encap& e, const neigh_entry& n) {
    const EVP_CIPHER* c = chacha();
    if (!c) return false;
    unsigned char* buf = e.buf;
    const int pos = *e.ethPos + 2;
    const int end = kFrameStart + *e.frameLen;
    const int len = end - pos;
    const int p = 16 - len % 16;
    if (!tailroom(e, p + kTag) || !headroom(e, kHeader)) return false;
    uint32_t seq;
    if (!takeSeq(const_cast<uint32_t&>(n.seq), &seq)) return exhausted(n, *e.frameLen);
    std::memset(buf + end, 0, size_t(p));
    const int h = pos - kHeader;
    put32(buf, h, 0x04000000u);
    put32(buf, h + 4, rd(n.session));
    for (int i = 0; i < 8; i++) buf[h + 8 + i] = i < 4 ? uint8_t(seq >> (8 * i)) : 0;
    unsigned char nonce[12];
    nonceOf(nonce, buf + h + 8);
    int out = 0;
    EVP_CIPHER_CTX* ctx = e.ctx->encr;
    const int m = len + p;
    if (!cipherStart(ctx, c, n.encrKey, nonce, 12, true)) return false;
    if (EVP_EncryptUpdate(ctx, buf + pos, &out, buf + pos, m) != 1 || out != m) return false;
    if (EVP_EncryptFinal_ex(ctx, buf + pos + m, &out) != 1 || out != 0) return false;
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, buf + pos + m) != 1) return false;
    *e.frameLen += p + kTag;
    *e.ethPos = h - 2;
    return true;
}

verdict decapWireguard(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port) {
    unsigned char* buf = f.buf;
    const int msg = L + 8;
    if (!f.has(msg, 4)) return truncated(L);
    // Type 4 with the reserved bytes zero, read little-endian: transport data.
    if (get32(buf, msg) != 0x04000000u) return punt();
    const int len = f.end() - msg;
    if (len < 32) return truncated(L);
    const EVP_CIPHER* c = chacha();
    if (!c) return undeliverable(L);
    const int k0 = len - 32;
    const int D = msg + kHeader;
    unsigned char nonce[12];
    nonceOf(nonce, buf + msg + 8);
    int out = 0;
    EVP_CIPHER_CTX* ctx = f.ctx->encr;
    if (!cipherStart(ctx, c, k.encrKey, nonce, 12, false)) return drop(L, reason::decrypt);
    if (EVP_DecryptUpdate(ctx, buf + D, &out, buf + D, k0) != 1 || out != k0) return drop(L, reason::decrypt);
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, buf + D + k0) != 1) return drop(L, reason::decrypt);
    if (EVP_DecryptFinal_ex(ctx, buf + D + k0, &out) != 1) return drop(L, reason::decrypt);
    uint64_t counter = 0;
    for (int i = 7; i >= 0; i--) counter = counter << 8 | buf[msg + 8 + i];
    if (!windowAccept(windowOf(k.hashKey), counter)) return drop(L, reason::replay);
    f.frameLen -= kTag;
    // An empty message is the peer's keepalive: authentic, and nothing to
    // deliver, so it is consumed rather than counted as a drop.
    if (k0 < 1) return done();
    const uint32_t ethertype = buf[D] >> 4 == 4 ? 0x0800 : buf[D] >> 4 == 6 ? 0x86DD : 0;
    if (!ethertype) return undeliverable(L);
    return inner(f, port, D - 2, ethertype);
}

}  // namespace zelko
