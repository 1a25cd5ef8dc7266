// OpenVPN data packets of the static-key mode: HMAC, IV, and the CBC
// ciphertext of packet id, time word and the packet, padded as PKCS#7.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "ip/forward.h"
#include "tunnels/crypto.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"

namespace zelko {

namespace {

// Bounds the configured block size as well, so the IV arrays hold it and a pad length of at most
// 64 fits the byte that repeats it.
constexpr int kMaxIv = 64;

// The sender overwrites the ethertype slot, so the receiver recovers the type from the packet's
// version nibble: a first byte of 0x45 gives 0x0800, 0x60 gives 0x86DD, and 0 stands for anything
// else.
uint32_t versionEthertype(uint32_t first) {
    switch (first >> 4) {
    case 4: return 0x0800;
    case 6: return 0x86DD;
    default: return 0;
    }
}

}  // namespace

bool encap_openvpn(encap& e, const neigh_entry& n) {
    const EVP_CIPHER* c = rd(n.cipher);
    const EVP_MD* md = rd(n.digest);
    const int bs = rd(n.blockSize), hashLen = rd(n.hashLen);
    // A block size below 1 would break the modulo below, and a hash length above the digest's size
    // would copy bytes the HMAC never wrote.
    if (!c || bs < 1 || bs > kMaxIv || hashLen < 0 || (hashLen > 0 && (!md || hashLen > EVP_MD_get_size(md))))
        return false;
    unsigned char* buf = e.buf;
    // Packet id and time word take the ethertype slot and the 6 bytes before.
    const int P = *e.ethPos - 6;
    const int end = kFrameStart + *e.frameLen;
    const int len = end - P;
    // From 1 to bs, never 0: with bs 16, a len of 92 gets 4 pad bytes and a len of 96 gets a whole
    // block of 16.
    const int p = bs - len % bs;
    if (!tailroom(e, p) || !headroom(e, 6 + bs + hashLen)) return false;
    uint32_t seq;
    // Taken after the room checks, so a frame refused for its size uses up no packet id.
    if (!takeSeq(const_cast<uint32_t&>(n.seq), &seq)) return exhausted(n, *e.frameLen);
    put32(buf, P, seq);
    put32(buf, P + 4, rd(n.session));
    std::memset(buf + end, p, size_t(p));
    const int ivAt = P - bs;
    if (RAND_bytes(buf + ivAt, bs) != 1) return false;
    unsigned char iv[kMaxIv] = {};
    std::memcpy(iv, buf + ivAt, size_t(bs));
    int out = 0;
    EVP_CIPHER_CTX* ctx = e.ctx->encr;
    if (!cipherStart(ctx, c, n.encrKey, iv, bs, true)) return false;
    // No final call follows, so output the cipher held back would be lost; a short count refuses
    // the frame.
    if (EVP_EncryptUpdate(ctx, buf + P, &out, buf + P, len + p) != 1 || out != len + p) return false;
    *e.frameLen += p;
    // The HMAC covers IV and ciphertext, so it has to come after the encryption. frameLen counts
    // from kFrameStart and grew by the padding alone; what goes in front shows only in ethPos.
    if (hashLen > 0) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        if (!hmacOf(e.ctx->dgst, md, n.hashKey, rd(n.hashKeyLen), buf + ivAt, end + p - ivAt, mac)) return false;
        std::memcpy(buf + ivAt - hashLen, mac, size_t(hashLen));
    }
    *e.ethPos = ivAt - hashLen - 2;
    return true;
}

verdict decapOpenvpn(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port) {
    unsigned char* buf = f.buf;
    const EVP_CIPHER* c = k.cipher;
    const int bs = k.blockSize, hashLen = k.hashLen;
    if (!c || bs < 1 || bs > kMaxIv || hashLen < 0) return undeliverable(L);
    // L is the UDP header; its 8 bytes are followed by the HMAC, the IV at H and the ciphertext.
    // With bs 16 and 112 bytes from H on, plain is 96.
    const int H = L + 8 + hashLen;
    const int r = f.end() - H;
    const int plain = r - bs;
    // Packet id, time word and at least the first byte of the packet.
    if (plain < 9 || !f.has(L, 8 + hashLen + bs)) return truncated(L);
    if (hashLen > 0) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        if (!k.digest || hashLen > EVP_MD_get_size(k.digest)) return undeliverable(L);
        // Has to run before the decryption, which works in place and destroys the ciphertext the
        // HMAC covers.
        if (!hmacOf(f.ctx->dgst, k.digest, k.hashKey, k.hashKeyLen, buf + H, r, mac) ||
            !sameTag(mac, buf + L + 8, hashLen))
            return drop(L, reason::decrypt);
    }
    // The cipher's own block size, which need not equal the configured one that sizes the IV; 1
    // means a stream mode, where any length will do.
    const int cb = EVP_CIPHER_get_block_size(c);
    if (cb > 1 && plain % cb != 0) return truncated(L);
    unsigned char iv[kMaxIv] = {};
    std::memcpy(iv, buf + H, size_t(bs));
    int out = 0;
    EVP_CIPHER_CTX* ctx = f.ctx->encr;
    if (!cipherStart(ctx, c, k.encrKey, iv, bs, false)) return drop(L, reason::decrypt);
    if (EVP_DecryptUpdate(ctx, buf + H + bs, &out, buf + H + bs, plain) != 1 || out != plain)
        return drop(L, reason::decrypt);
    const int pkt = H + bs + 8;
    const uint32_t ethertype = versionEthertype(buf[pkt]);
    // Anything else (the peer's keepalive pings among them) is not a packet.
    if (!ethertype) return undeliverable(L);
    return inner(f, port, pkt - 2, ethertype);
}

}  // namespace zelko
