// ESP (RFC 4303) in tunnel mode: AES-GCM and the other AEAD ciphers
// (RFC 4106: 4-byte salt and 8-byte IV), or a cipher followed by an HMAC
// over header, IV and ciphertext (encrypt-then-MAC).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "ip/forward.h"
#include "tunnels/crypto.h"
#include "tunnels/decap.h"
#include "tunnels/encap.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

// Bounds the fixed iv arrays in the cipher-with-HMAC branches; a larger block size is refused
// before anything is copied into them.
constexpr int kMaxIv = 64;

// The ESP trailer: pad bytes 1, 2, ..., p, the pad length and the next
// header, written at the frame end.
void trailer(unsigned char* buf, int end, int p, uint32_t next) {
    for (int i = 0; i < p; i++) buf[end + i] = uint8_t(i + 1);
    buf[end + p] = uint8_t(p);
    buf[end + p + 1] = uint8_t(next);
}

// The flag test keeps a plain cipher out of the tag branches, whose tag controls need an AEAD
// cipher.
bool isAead(const EVP_CIPHER* c, int tagLen) {
    return tagLen > 0 && (EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER);
}

}  // namespace

// Works in place: room is checked first, then a sequence number is taken, then the frame is
// written. *e.frameLen and *e.ethPos move last, once every step has succeeded.
bool encap_esp(encap& e, const neigh_entry& n) {
    // Read before the slot is overwritten. Zero means no IP protocol number stands for this
    // ethertype, so the trailer could not announce the payload.
    const uint32_t next = ipProto(uint32_t(*e.ethertype));
    const EVP_CIPHER* c = rd(n.cipher);
    if (!next || !c) return false;
    const int tagLen = rd(n.tagLen);
    unsigned char* buf = e.buf;
    const int pos = *e.ethPos + 2;  // the payload, once the ethertype is dropped
    const int end = kFrameStart + *e.frameLen;
    const int len = end - pos;
    EVP_CIPHER_CTX* ctx = e.ctx->encr;
    uint32_t seq;

    if (tagLen > 0) {
        if (!isAead(c, tagLen) || tagLen > 16) return false;
        // Gives 1 to 4 pad bytes and makes m a multiple of 4: len 60 gives p 2 and m 64, len 62
        // gives p 4 and m 68.
        const int p = 4 - (len + 2) % 4;
        const int m = len + p + 2;
        if (!tailroom(e, p + 2 + tagLen) || !headroom(e, 16)) return false;
        // Taken after the room checks, so a frame that does not fit uses up no number. A later
        // failure leaves a gap in the sequence rather than a reused number.
        if (!takeSeq(const_cast<uint32_t&>(n.seq), &seq)) return exhausted(n, *e.frameLen);
        trailer(buf, end, p, next);
        // Nonce: salt, then the 8-byte IV: a word the command drew at random
        // for this record and the sequence number. It never repeats under
        // one key, as 64 random bits would in time (the birthday bound).
        unsigned char nonce[12];
        for (int i = 0; i < 4; i++) nonce[i] = rd(n.hashKey[i]);
        for (int i = 0; i < 4; i++) nonce[4 + i] = rd(n.hashKey[kIvWordAt + i]);
        put32(nonce, 8, seq);
        // From h: session, sequence number, 8-byte IV, then ciphertext at pos and the tag at pos +
        // m. The salt is not sent; the receiver takes it from its own key record.
        const int h = pos - 16;
        put32(buf, h, rd(n.session));
        put32(buf, h + 4, seq);
        std::memcpy(buf + h + 8, nonce + 4, 8);
        int out = 0;
        if (!cipherStart(ctx, c, n.encrKey, nonce, 12, true)) return false;
        // With a null output these 8 bytes are authenticated but stay readable. The IV needs no
        // such pass because it is part of the nonce.
        if (EVP_EncryptUpdate(ctx, nullptr, &out, buf + h, 8) != 1) return false;
        if (EVP_EncryptUpdate(ctx, buf + pos, &out, buf + pos, m) != 1 || out != m) return false;
        if (EVP_EncryptFinal_ex(ctx, buf + pos + m, &out) != 1 || out != 0) return false;
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tagLen, buf + pos + m) != 1) return false;
        *e.frameLen += p + 2 + tagLen;
        *e.ethPos = h - 2;
        e.proto = 50;
        return true;
    }

    const int bs = rd(n.blockSize);
    const int hashLen = rd(n.hashLen);
    const EVP_MD* md = rd(n.digest);
    if (bs < 1 || bs > kMaxIv || hashLen < 0 || (hashLen > 0 && (!md || hashLen > EVP_MD_get_size(md))))
        return false;
    // Gives 1 to bs pad bytes: with bs 16, len 60 gives p 2 and m 64, len 62 gives p 16 and m 80.
    // The limit on bs also keeps p within its one-byte field.
    const int p = bs - (len + 2) % bs;
    const int m = len + p + 2;
    if (!tailroom(e, p + 2 + hashLen) || !headroom(e, 8 + bs)) return false;
    if (!takeSeq(const_cast<uint32_t&>(n.seq), &seq)) return exhausted(n, *e.frameLen);
    trailer(buf, end, p, next);
    const int ivAt = pos - bs;
    // The IV's last two bytes take the ethertype slot.
    if (RAND_bytes(buf + ivAt, bs) != 1) return false;
    unsigned char iv[kMaxIv] = {};
    std::memcpy(iv, buf + ivAt, size_t(bs));
    int out = 0;
    if (!cipherStart(ctx, c, n.encrKey, iv, bs, true)) return false;
    if (EVP_EncryptUpdate(ctx, buf + pos, &out, buf + pos, m) != 1 || out != m) return false;
    const int h = ivAt - 8;
    put32(buf, h, rd(n.session));
    put32(buf, h + 4, seq);
    if (hashLen > 0) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        // Must follow the encryption and both header words, since it covers 8 + bs + m bytes from
        // h. Only the first hashLen bytes of mac are sent.
        if (!hmacOf(e.ctx->dgst, md, n.hashKey, rd(n.hashKeyLen), buf + h, pos + m - h, mac)) return false;
        std::memcpy(buf + pos + m, mac, size_t(hashLen));
    }
    *e.frameLen += p + 2 + hashLen;
    *e.ethPos = h - 2;
    e.proto = 50;
    return true;
}

// L is where the ESP header starts. Each branch leaves the plaintext at D with length plain; the
// shared tail then checks for replay and strips the trailer.
verdict decapEsp(frame& f, const crypto_head& k, const ip_packet& ip, int L, int32_t port) {
    unsigned char* buf = f.buf;
    const EVP_CIPHER* c = k.cipher;
    if (!c) return undeliverable(L);
    EVP_CIPHER_CTX* ctx = f.ctx->encr;
    const int end = f.end();
    int D, plain;  // plaintext position and length

    if (k.tagLen > 0) {
        if (!isAead(c, k.tagLen) || k.tagLen > 16) return undeliverable(L);
        D = L + 16;
        plain = end - D - k.tagLen;
        // The pad length and next header need two bytes. A frame too short for its header and tag
        // makes plain smaller or negative and also stops here.
        if (plain < 2 || !f.has(L, 16)) return truncated(L);
        unsigned char nonce[12];
        std::memcpy(nonce, k.hashKey, 4);
        std::memcpy(nonce + 4, buf + L + 8, 8);
        int out = 0;
        if (!cipherStart(ctx, c, k.encrKey, nonce, 12, false)) return drop(L, reason::decrypt);
        if (EVP_DecryptUpdate(ctx, nullptr, &out, buf + L, 8) != 1) return drop(L, reason::decrypt);
        if (EVP_DecryptUpdate(ctx, buf + D, &out, buf + D, plain) != 1 || out != plain)
            return drop(L, reason::decrypt);
        // The expected tag must be set before the final call, which compares it. Until that
        // succeeds, the plaintext in buf is unverified.
        if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, k.tagLen, buf + D + plain) != 1)
            return drop(L, reason::decrypt);
        if (EVP_DecryptFinal_ex(ctx, buf + D + plain, &out) != 1) return drop(L, reason::decrypt);
    } else {
        const int bs = k.blockSize, hashLen = k.hashLen;
        if (bs < 1 || bs > kMaxIv || hashLen < 0) return undeliverable(L);
        // The bytes the HMAC covers: with 100 bytes from L, hashLen 12 and bs 16, r is 88 and
        // plain 64.
        const int r = end - L - hashLen;
        D = L + 8 + bs;
        plain = r - 8 - bs;
        if (plain < 2 || !f.has(L, 8 + bs)) return truncated(L);
        if (hashLen > 0) {
            unsigned char mac[EVP_MAX_MD_SIZE];
            if (!k.digest || hashLen > EVP_MD_get_size(k.digest)) return undeliverable(L);
            // Compared before decryption, so a forged packet never reaches the cipher.
            if (!hmacOf(f.ctx->dgst, k.digest, k.hashKey, k.hashKeyLen, buf + L, r, mac) ||
                !sameTag(mac, buf + L + r, hashLen))
                return drop(L, reason::decrypt);
        }
        // Stream-like modes report a block size of 1 and take any length.
        const int cb = EVP_CIPHER_get_block_size(c);
        if (cb > 1 && plain % cb != 0) return truncated(L);
        unsigned char iv[kMaxIv] = {};
        std::memcpy(iv, buf + L + 8, size_t(bs));
        int out = 0;
        if (!cipherStart(ctx, c, k.encrKey, iv, bs, false)) return drop(L, reason::decrypt);
        if (EVP_DecryptUpdate(ctx, buf + D, &out, buf + D, plain) != 1 || out != plain)
            return drop(L, reason::decrypt);
    }

    // Authentic: now the number may move the window. Without integrity
    // there is no anti-replay (RFC 4303): a forged number far ahead would
    // otherwise shut out every genuine packet behind it.
    const bool authentic = k.tagLen > 0 || k.hashLen > 0;
    if (authentic && !windowAccept(windowOf(k.hashKey), get32(buf, L + 4))) return drop(L, reason::replay);
    const int padLen = buf[D + plain - 2];
    const uint32_t next = buf[D + plain - 1];
    // padLen comes from the packet; this keeps the new frame end from falling before D. With plain
    // 64 and padLen 2, 60 bytes remain.
    if (padLen + 2 > plain) return undeliverable(L);
    f.frameLen = D + plain - padLen - 2 - kFrameStart;
    const uint32_t ethertype = ipProtoEthertype(next);
    if (!ethertype) return undeliverable(L);
    // The inner ethertype goes in the two bytes before the plaintext, the end of the IV, which is
    // no longer needed.
    return inner(f, port, D - 2, ethertype);
}

}  // namespace zelko
