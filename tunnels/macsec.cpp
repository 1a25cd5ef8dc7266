// MACsec-style protection of a port: a SecTAG (tag ethertype, TCI 0x0C,
// short length, 32-bit packet number) after the MAC addresses, the frame's
// own ethertype and payload encrypted behind it, then the AEAD tag and/or
// an HMAC. The IV is the configured prefix (for 802.1AE the SCI) and the
// packet number.
//
// The `macsec` command builds the port's new entry aside and swaps it in,
// so a frame sees the old keys or the new ones, never a mix of both.
#include <openssl/evp.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "control/command.h"
#include "control/handlers.h"
#include "core/drops.h"
#include "core/pipeline.h"
#include "core/port.h"
#include "core/portcmd.h"
#include "tables/table.h"
#include "tunnels/crypto.h"
#include "tunnels/keyreg.h"

namespace zelko {

namespace {

constexpr int kSecTag = 8;
constexpr int kTci = 0x0C;  // encryption and changed text, AN 0, no SCI
constexpr int kMaxIvPrefix = 60;
constexpr int kMaxBlock = 256;

void secTag(unsigned char tag[kSecTag], uint32_t ethertype, int len, uint32_t pn) {
    put16(tag, 0, ethertype);
    tag[2] = kTci;
    tag[3] = uint8_t(len < 48 ? len : 0);
    put32(tag, 4, pn);
}

// IV prefix followed by the packet number; false when the prefix cannot be
// one.
bool ivOf(unsigned char iv[64], const unsigned char* prefix, int prefixLen, uint32_t pn, int* len) {
    if (prefixLen < 0 || prefixLen > kMaxIvPrefix) return false;
    std::memset(iv, 0, 64);
    std::memcpy(iv, prefix, size_t(prefixLen));
    put32(iv, prefixLen, pn);
    *len = prefixLen + 4;
    return true;
}

// Additional data and a tag only exist for an AEAD cipher; a block cipher
// asked for them would be handed a null output.
bool isAead(const EVP_CIPHER* c) { return EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER; }

}  // namespace

bool macsec_push(egress& g) {
    port2vrf_entry& p = g.port;
    packet_context* ctx = g.ctx;
    unsigned char* buf = ctx->bufs[4];
    if (!buf) return true;
    count(&p, p.macsecTxPack, p.macsecTxByte, *g.frameLen);
    const EVP_CIPHER* c = rd(p.macsecCipher);
    const int bs = rd(p.macsecBlockSize), tagLen = rd(p.macsecTagLen), hashLen = rd(p.macsecHashLen);
    const bool aead = rd(p.macsecAead) != 0, authMacs = rd(p.macsecAuthMacs) != 0;
    const EVP_MD* md = rd(p.macsecDigest);
    if (!c || bs < 1 || bs > kMaxBlock || tagLen < 0 || tagLen > 16 || (!aead && tagLen) || (aead && !isAead(c)) ||
        hashLen < 0 || (hashLen > 0 && (!md || hashLen > EVP_MD_get_size(md)))) {
        countDrop(rd(p.port), reason::macsec, *g.frameLen);
        return true;
    }
    const int pos = *g.ethPos;
    const int end = kFrameStart + *g.frameLen;
    int len = end - pos;
    const int pad = len % bs ? bs - len % bs : 0;
    if (pos - kSecTag - 12 < 0 || end > ZELKO_BUF_SIZE - (pad + tagLen + hashLen)) return true;
    uint32_t pn;
    if (!takeSeq(p.macsecTxSeq, &pn)) {
        countDrop(rd(p.port), reason::seq_exhausted, *g.frameLen);
        return true;
    }
    std::memset(buf + end, 0, size_t(pad));
    len += pad;

    unsigned char iv[64];
    int ivLen;
    if (!ivOf(iv, p.macsecTxIv, rd(p.macsecTxIvLen), pn, &ivLen)) return true;
    EVP_CIPHER_CTX* cc = ctx->encr;
    if (!cipherStart(cc, c, p.macsecTxKey, iv, ivLen, true)) return true;
    unsigned char tag[kSecTag];
    const uint32_t tagType = uint32_t(rd(p.macsecEthertype));
    secTag(tag, tagType, len, pn);
    int out = 0;
    if (aead) {
        if (authMacs && EVP_EncryptUpdate(cc, nullptr, &out, ctx->macs, 12) != 1) return true;
        if (EVP_EncryptUpdate(cc, nullptr, &out, tag, kSecTag) != 1) return true;
    }
    if (EVP_EncryptUpdate(cc, buf + pos, &out, buf + pos, len) != 1 || out != len) return true;
    if (aead) {
        if (EVP_EncryptFinal_ex(cc, buf + pos + len, &out) != 1 || out != 0) return true;
        if (EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_AEAD_GET_TAG, tagLen, buf + pos + len) != 1) return true;
        len += tagLen;
    }
    if (hashLen > 0) {
        EVP_MD_CTX* d = ctx->dgst;
        const int kl = rd(p.macsecTxHashKeyLen);
        unsigned char mac[EVP_MAX_MD_SIZE];
        if (!myHmacInit(d, md, p.macsecTxHashKey, kl)) return true;
        if (authMacs && EVP_DigestUpdate(d, ctx->macs, 12) != 1) return true;
        if (EVP_DigestUpdate(d, tag, kSecTag) != 1 || EVP_DigestUpdate(d, buf + pos, size_t(len)) != 1) return true;
        if (!myHmacEnd(d, md, p.macsecTxHashKey, kl, mac)) return true;
        std::memcpy(buf + pos + len, mac, size_t(hashLen));
    }
    *g.frameLen = pos + len + hashLen - kFrameStart;
    *g.ethPos = pos - kSecTag;
    std::memcpy(buf + pos - kSecTag, tag, kSecTag);
    *g.ethertype = int(tagType);
    return false;
}

verdict macsec_stage(frame& f) {
    port2vrf_entry& p = *f.portEntry;
    unsigned char* buf = f.buf;
    count(&p, p.macsecRxPack, p.macsecRxByte, f.frameLen);
    const uint32_t tagType = uint32_t(rd(p.macsecEthertype));
    // On a MACsec port every frame carries the tag.
    if (uint32_t(f.curEthertype) != tagType) return drop(f, reason::macsec);
    const int pos = f.ethPos;
    if (!f.has(pos, kSecTag)) return drop(f, reason::truncated);
    if (buf[pos + 2] != kTci) return punt();
    const int sl = buf[pos + 3];
    const uint32_t pn = get32(buf, pos + 4);
    wr(p.macsecRxSeq, pn);

    const EVP_CIPHER* c = rd(p.macsecCipher);
    const int bs = rd(p.macsecBlockSize), tagLen = rd(p.macsecTagLen), hashLen = rd(p.macsecHashLen);
    const bool aead = rd(p.macsecAead) != 0, authMacs = rd(p.macsecAuthMacs) != 0;
    const EVP_MD* md = rd(p.macsecDigest);
    if (!c || bs < 1 || bs > kMaxBlock || tagLen < 0 || tagLen > 16 || (!aead && tagLen) || (aead && !isAead(c)) ||
        hashLen < 0 || (hashLen > 0 && (!md || hashLen > EVP_MD_get_size(md))))
        return drop(f, reason::macsec);
    const int D = pos + kSecTag;
    const int avail = f.end() - D - hashLen;
    int k = avail;
    if (sl) {
        k = sl + tagLen;
        if (avail < k) return drop(f, reason::truncated);
    }
    // The inner ethertype at least, and whole blocks without AEAD.
    if (k - (aead ? tagLen : 0) < 2 || (!aead && k % bs)) return drop(f, reason::macsec);

    unsigned char tag[kSecTag];
    std::memcpy(tag, buf + pos, kSecTag);
    const unsigned char* macs = buf + kFrameStart;
    if (hashLen > 0) {
        EVP_MD_CTX* d = f.ctx->dgst;
        const int kl = rd(p.macsecRxHashKeyLen);
        unsigned char mac[EVP_MAX_MD_SIZE];
        if (!myHmacInit(d, md, p.macsecRxHashKey, kl) || (authMacs && EVP_DigestUpdate(d, macs, 12) != 1) ||
            EVP_DigestUpdate(d, tag, kSecTag) != 1 || EVP_DigestUpdate(d, buf + D, size_t(k)) != 1 ||
            !myHmacEnd(d, md, p.macsecRxHashKey, kl, mac) || !sameTag(mac, buf + D + k, hashLen))
            return drop(f, reason::macsec);
    }
    unsigned char iv[64];
    int ivLen;
    if (!ivOf(iv, p.macsecRxIv, rd(p.macsecRxIvLen), pn, &ivLen)) return drop(f, reason::macsec);
    EVP_CIPHER_CTX* cc = f.ctx->encr;
    if (!cipherStart(cc, c, p.macsecRxKey, iv, ivLen, false)) return drop(f, reason::macsec);
    int out = 0;
    if (aead) {
        if (authMacs && EVP_DecryptUpdate(cc, nullptr, &out, macs, 12) != 1) return drop(f, reason::macsec);
        if (EVP_DecryptUpdate(cc, nullptr, &out, tag, kSecTag) != 1) return drop(f, reason::macsec);
        k -= tagLen;
    }
    if (EVP_DecryptUpdate(cc, buf + D, &out, buf + D, k) != 1 || out != k) return drop(f, reason::macsec);
    if (aead) {
        if (EVP_CIPHER_CTX_ctrl(cc, EVP_CTRL_AEAD_SET_TAG, tagLen, buf + D + k) != 1 ||
            EVP_DecryptFinal_ex(cc, buf + D + k, &out) != 1)
            return drop(f, reason::macsec);
    }
    // Only an authenticated packet number may move the window; without
    // integrity a forged one far ahead would shut out the genuine frames.
    if ((aead || hashLen > 0) && !windowAccept(windowOf(p.macsecRxHashKey), pn)) return drop(f, reason::replay);
    f.frameLen = D + k - kFrameStart;
    f.ethPos = D;
    f.curEthertype = int32_t(get16(buf, D));
    count(&p, p.macsecOkPack, p.macsecOkByte, f.frameLen);
    return proceed();
}

namespace {

// Fields of a port entry the packet threads write, copied with relaxed
// loads; the rest only the command thread writes.
void copyPort(port2vrf_entry& to, const port2vrf_entry& from) {
    constexpr size_t mon = offsetof(port2vrf_entry, monitorCount);
    constexpr size_t seq = offsetof(port2vrf_entry, macsecTxSeq);
    constexpr size_t keys = offsetof(port2vrf_entry, macsecCipher);
    constexpr size_t window = offsetof(port2vrf_entry, macsecRxHashKey) + kReplayAt;
    constexpr size_t windowEnd = offsetof(port2vrf_entry, macsecRxHashKey) + kKeyBytes;
    auto* t = reinterpret_cast<unsigned char*>(&to);
    auto* s = reinterpret_cast<const unsigned char*>(&from);
    std::memcpy(t, s, mon);
    to.monitorCount = rd(from.monitorCount);
    std::memcpy(t + mon + sizeof(int32_t), s + mon + sizeof(int32_t), seq - mon - sizeof(int32_t));
    std::memcpy(t + keys, s + keys, window - keys);
    std::memcpy(t + windowEnd, s + windowEnd, sizeof(port2vrf_entry) - windowEnd);
    to.macsecTxSeq = 0;
    to.macsecRxSeq = 0;
    to.macsecRxPack = to.macsecRxByte = to.macsecOkPack = to.macsecOkByte = 0;
    to.macsecTxPack = to.macsecTxByte = 0;
}
static_assert(offsetof(port2vrf_entry, macsecRxHashKey) % 8 == 0, "the replay window needs 8-byte alignment");

bool sameRx(const port2vrf_entry& a, const port2vrf_entry& b) {
    return a.macsecCipher == b.macsecCipher && a.macsecDigest == b.macsecDigest &&
           a.macsecRxKeyLen == b.macsecRxKeyLen && a.macsecRxIvLen == b.macsecRxIvLen &&
           a.macsecRxHashKeyLen == b.macsecRxHashKeyLen &&
           std::memcmp(a.macsecRxKey, b.macsecRxKey, kKeyBytes) == 0 &&
           std::memcmp(a.macsecRxIv, b.macsecRxIv, kKeyBytes) == 0 &&
           std::memcmp(a.macsecRxHashKey, b.macsecRxHashKey, kReplayAt) == 0;
}

// Key text of every key token, all or nothing.
bool readKeys(cmd_args& a, port2vrf_entry& e) {
    struct slot {
        int tok;
        unsigned char* buf;
        int32_t* len;
    };
    unsigned char tmp[6][kKeyBytes] = {};
    int32_t lens[6] = {};
    const slot slots[6] = {{10, e.macsecRxKey, &e.macsecRxKeyLen},         {11, e.macsecTxKey, &e.macsecTxKeyLen},
                           {12, e.macsecRxIv, &e.macsecRxIvLen},           {13, e.macsecTxIv, &e.macsecTxIvLen},
                           {14, e.macsecRxHashKey, &e.macsecRxHashKeyLen}, {15, e.macsecTxHashKey, &e.macsecTxHashKeyLen}};
    for (int i = 0; i < 6; i++)
        if (!keyText(a.at(slots[i].tok), tmp[i], &lens[i])) return false;
    for (int i = 0; i < 6; i++) {
        std::memcpy(slots[i].buf, tmp[i], kKeyBytes);
        *slots[i].len = lens[i];
    }
    return true;
}

}  // namespace

void cmd_macsec(cmd_args& a) {
    const port2vrf_entry* cur = portEntryOf(a.num(2));
    auto next = std::make_unique<port2vrf_entry>();
    port2vrf_entry& e = *next;
    copyPort(e, *cur);
    e.macsecEthertype = a.num(3);
    e.macsecBlockSize = a.num(4);
    e.macsecHashLen = a.num(5);
    e.macsecTagLen = a.num(6);
    const int32_t flags = a.num(7);
    e.macsecAuthMacs = flags & 1;
    e.macsecAead = (flags >> 1) & 1;
    const EVP_CIPHER* c = getEncrAlg(a.at(8));
    const EVP_MD* d = c ? getHashAlg(a.at(9)) : nullptr;
    if (c && d) {
        e.macsecCipher = c;
        e.macsecDigest = d;
        // Bad key text configures nothing at all.
        if (!readKeys(a, e)) return;
        int l = e.macsecRxHashKeyLen;
        myHmacSetup(d, e.macsecRxHashKey, &l);
        e.macsecRxHashKeyLen = l;
        l = e.macsecTxHashKeyLen;
        myHmacSetup(d, e.macsecTxHashKey, &l);
        e.macsecTxHashKeyLen = l;
    }
    if (!c || !d || a.del) e.macsecEthertype = 0;

    // A packet number is a nonce: under a key it goes on where that key
    // stopped, whatever came between; a new key starts at 1 (802.1AE never
    // sends 0).
    replay_window& w = windowOf(e.macsecRxHashKey);
    windowReset(w, true);
    const bool keepRx = sameRx(e, *cur);
    if (keepRx) windowMerge(w, windowOf(cur->macsecRxHashKey));
    retirePortKey(*const_cast<port2vrf_entry*>(cur));
    e.macsecTxSeq = installPortKey(e, 1);
    port2vrf_entry* fresh = add(port2vrf_table, e);
    if (keepRx) windowMerge(windowOf(fresh->macsecRxHashKey), windowOf(cur->macsecRxHashKey));
}

}  // namespace zelko
