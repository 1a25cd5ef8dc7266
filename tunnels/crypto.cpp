// Algorithm names, key text, HMAC on the thread's digest context, and the
// sending counters and replay windows of the encrypted kinds.
#include "tunnels/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

#include "core/drops.h"
#include "tunnels/handles.h"
#include "tunnels/neigh.h"

namespace {

// Turns algorithm names and hex key text into provider handles and prepared key bytes, builds HMAC
// from two plain digest passes, and keeps sending counters and receive windows. A hash key goes
// through keyText and then myHmacSetup, which leaves the two pad blocks that myHmacInit and
// myHmacEnd read for each message. The replay window sits behind those pads in the same buffer, so
// the key has to be prepared before windowReset. Counters and windows are changed by atomic
// operations on plain words, without locks, while cipherStart remembers its last setup per thread.
struct alg_name {
    const char* ours;
    const char* openssl;
};

// The controller's names and what the providers call them.
constexpr alg_name kCiphers[] = {
    {"none", "NULL"},
    {"des", "DES-CBC"},
    {"rc2", "RC2-CBC"},
    {"3des", "DES-EDE3-CBC"},
    {"blowfish", "BF-CBC"},
    {"aes128cbc", "AES-128-CBC"},
    {"aes192cbc", "AES-192-CBC"},
    {"aes256cbc", "AES-256-CBC"},
    {"aes128cfb", "AES-128-CFB"},
    {"aes192cfb", "AES-192-CFB"},
    {"aes256cfb", "AES-256-CFB"},
    {"aes128ecb", "AES-128-ECB"},
    {"aes192ecb", "AES-192-ECB"},
    {"aes256ecb", "AES-256-ECB"},
    {"aes128gcm", "AES-128-GCM"},
    {"aes192gcm", "AES-192-GCM"},
    {"aes256gcm", "AES-256-GCM"},
    {"aes128ctr", "AES-128-CTR"},
    {"aes192ctr", "AES-192-CTR"},
    {"aes256ctr", "AES-256-CTR"},
    {"aes128ofb", "AES-128-OFB"},
    {"aes192ofb", "AES-192-OFB"},
    {"aes256ofb", "AES-256-OFB"},
};

// A digest added here must have a block of at most kMaxDigestBlock (144) bytes: blockOf would
// clamp a wider one, and the pads would no longer give standard HMAC values.
constexpr alg_name kDigests[] = {
    {"none", "NULL"},       {"md5", "MD5"},           {"sha1", "SHA1"},         {"sha224", "SHA224"},
    {"sha256", "SHA256"},   {"sha384", "SHA384"},     {"sha512", "SHA512"},     {"sha3224", "SHA3-224"},
    {"sha3256", "SHA3-256"}, {"sha3384", "SHA3-384"}, {"sha3512", "SHA3-512"},
};

// Exact, case-sensitive match. "none" yields the provider name "NULL", a real string, while an
// unknown or null name yields a null pointer, which makes the ESP and OpenVPN commands stop.
template <size_t N>
const char* providerName(const alg_name (&table)[N], const char* name) {
    if (!name) return nullptr;
    for (const alg_name& a : table)
        if (std::strcmp(a.ours, name) == 0) return a.openssl;
    return nullptr;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Clamped to 0..144 so that both pads end by byte 288, where the replay window begins; a null
// digest gives 0.
int blockOf(const EVP_MD* md) {
    int b = md ? EVP_MD_get_block_size(md) : 0;
    return b < 0 ? 0 : b > zelko::kMaxDigestBlock ? zelko::kMaxDigestBlock : b;
}

}  // namespace

ZELKO_EXPORT const EVP_CIPHER* getEncrAlg(const char* name) {
    const char* p = providerName(kCiphers, name);
    return p ? zelko::cipherHandle(p) : nullptr;
}

ZELKO_EXPORT const EVP_MD* getHashAlg(const char* name) {
    const char* p = providerName(kDigests, name);
    return p ? zelko::digestHandle(p) : nullptr;
}

// "abc" becomes the two bytes AB 0C. A character that is no hex digit counts as 0 here, so keyText
// checks the text first. Bytes past the result are left as they were; the commands pass zeroed
// buffers, which sameKeys needs because it compares encryption keys over all 384 bytes.
ZELKO_EXPORT int str2key(const char* text, unsigned char* buffer) {
    if (!text || !buffer) return 0;
    int n = 0;
    for (const char* p = text; *p && n < zelko::kKeyBytes; p += 2) {
        int hi = hexDigit(p[0]);
        if (!p[1]) {
            buffer[n++] = uint8_t(hi < 0 ? 0 : hi);
            break;
        }
        int lo = hexDigit(p[1]);
        buffer[n++] = uint8_t((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    return n;
}

// With SHA-256 the block is 64: a 20-byte key is zero-filled to 64, the inner pad takes bytes
// 0..63, the outer pad 64..127, and the rest is wiped. Not repeatable on its own output, since a
// second call would treat the pads as a raw key.
ZELKO_EXPORT void myHmacSetup(const EVP_MD* digest, unsigned char* key, int* length) {
    const int b = blockOf(digest);
    int len = *length < 0 ? 0 : *length > zelko::kKeyBytes ? zelko::kKeyBytes : *length;
    if (len > b && b > 0) {
        // RFC 2104: a key longer than the block is replaced by its hash.
        unsigned char h[EVP_MAX_MD_SIZE];
        unsigned int hl = 0;
        if (EVP_Digest(key, size_t(len), h, &hl, digest, nullptr) == 1 && int(hl) <= b) {
            std::memcpy(key, h, hl);
            len = int(hl);
        } else {
            len = b;
        }
        // For a long key this hash is the effective HMAC key, so it must not stay on the stack.
        OPENSSL_cleanse(h, sizeof h);
    }
    if (len > b) len = b;
    std::memset(key + len, 0, size_t(b - len));
    // The copy comes before the XOR because both pads start from the same zero-filled key.
    std::memcpy(key + b, key, size_t(b));
    for (int i = 0; i < b; i++) {
        key[i] ^= 0x36;
        key[b + i] ^= 0x5C;
    }
    // This also clears the window area from byte 288 on, and any state placed there earlier is
    // lost.
    zelko::wipeTail(key, 2 * b);
    *length = b;
}

// length is the block size that myHmacSetup returned, not the raw key's length. The message is fed
// into dgst between this call and myHmacEnd.
ZELKO_EXPORT int myHmacInit(EVP_MD_CTX* dgst, const EVP_MD* digest, const unsigned char* key, int length) {
    if (!dgst || !digest || length < 0 || length > zelko::kMaxDigestBlock) return 0;
    if (EVP_DigestInit_ex2(dgst, digest, nullptr) != 1) return 0;
    return EVP_DigestUpdate(dgst, key, size_t(length)) == 1 ? 1 : 0;
}

ZELKO_EXPORT int myHmacEnd(EVP_MD_CTX* dgst, const EVP_MD* digest, const unsigned char* key, int length,
                           unsigned char* out) {
    if (!dgst || !digest || length < 0 || length > zelko::kMaxDigestBlock) return 0;
    unsigned int l = 0;
    // The inner hash is parked in out and then fed to the outer pass, so out needs room for the
    // whole digest even if the caller sends a shorter tag.
    if (EVP_DigestFinal_ex(dgst, out, &l) != 1) return 0;
    if (EVP_DigestInit_ex2(dgst, digest, nullptr) != 1) return 0;
    if (EVP_DigestUpdate(dgst, key + length, size_t(length)) != 1) return 0;
    if (EVP_DigestUpdate(dgst, out, l) != 1) return 0;
    return EVP_DigestFinal_ex(dgst, out, &l) == 1 ? 1 : 0;
}

namespace zelko {

// Null text is an empty key of length 0. All digits are checked before str2key writes anything,
// which is what leaves buf untouched on failure.
bool keyText(const char* text, unsigned char* buf, int32_t* len) {
    if (!text) text = "";
    size_t n = std::strlen(text);
    if (n > size_t(2 * kKeyBytes)) return false;
    for (size_t i = 0; i < n; i++)
        if (hexDigit(text[i]) < 0) return false;
    *len = str2key(text, buf);
    return true;
}

// With n of 0 or less there is nothing to compare and the result is true.
bool sameTag(const unsigned char* a, const unsigned char* b, int n) {
    return n <= 0 || CRYPTO_memcmp(a, b, size_t(n)) == 0;
}

void wipeTail(unsigned char* buf, int used) {
    if (used < 0) used = 0;
    if (used < kKeyBytes) OPENSSL_cleanse(buf + used, size_t(kKeyBytes - used));
}

// The last value handed out is 0xFFFEFFFF. Relaxed order is enough, because callers need distinct
// values and no other data is published through the counter.
bool takeSeq(uint32_t& counter, uint32_t* out) {
    std::atomic_ref<uint32_t> c(counter);
    uint32_t v = c.fetch_add(1, std::memory_order_relaxed);
    if (v >= kSeqStop) [[unlikely]] {
        // Held in the stopped range, so however many frames keep trying the
        // counter never wraps round to values already sent.
        c.store(kSeqStop, std::memory_order_relaxed);
        return false;
    }
    *out = v;
    return true;
}

bool exhausted(const neigh_entry& n, int frameLen) {
    countDrop(rd(n.port), reason::seq_exhausted, frameLen);
    return false;
}

uint32_t handOverSeq(uint32_t& counter) {
    // Read and stop are one atomic step: a concurrent takeSeq gets either a value below the one
    // returned or a refusal. Refused attempts may have pushed the counter above kSeqStop, hence
    // the clamp.
    uint32_t v = std::atomic_ref<uint32_t>(counter).exchange(kSeqStop, std::memory_order_relaxed);
    return v > kSeqStop ? kSeqStop : v;
}

namespace {

constexpr int kSlots = int(std::size(replay_window{}.slots));

inline uint64_t slotWord(uint32_t block, uint32_t bits) { return uint64_t(block) << 32 | bits; }
// Block numbers are compared as a 32-bit ring: slots only ever hold blocks
// within reach of the top.
inline int32_t blockDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

}  // namespace

// All slots start tagged as block 0, which any later block replaces as older. Bit 0 of slot 0
// stands for number 0.
void windowReset(replay_window& w, bool zeroSeen) {
    std::atomic_ref<uint64_t>(w.top).store(0, std::memory_order_relaxed);
    for (int i = 0; i < kSlots; i++)
        std::atomic_ref<uint64_t>(w.slots[i]).store(i == 0 && zeroSeen ? slotWord(0, 1) : slotWord(0, 0),
                                                    std::memory_order_relaxed);
}

bool windowAccept(replay_window& w, uint64_t n) {
    std::atomic_ref<uint64_t> top(w.top);
    uint64_t t = top.load(std::memory_order_relaxed);
    // With the top at 300, 76 is still considered and 75 is not. Numbers inside the span lie at
    // most 7 blocks behind the top's block, so eight slots cover them.
    if (n + kReplaySpan < t) return false;  // older than the window reaches
    // Block numbers are kept in 32 bits; a number that far ahead of the top
    // (2^35, no peer skips that many) could be mistaken for an old block.
    if (n > t + (uint64_t(1) << 35)) return false;
    // 300 is block 9, bit 12, and lands in slot 1.
    const uint32_t block = uint32_t(n >> 5);
    const uint32_t bit = 1u << (n & 31);
    std::atomic_ref<uint64_t> slot(w.slots[block % kSlots]);
    uint64_t s = slot.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t held = uint32_t(s >> 32);
        uint64_t next;
        if (held == block) {
            if (uint32_t(s) & bit) return false;
            next = s | bit;
        } else if (blockDiff(held, block) > 0) {
            return false;  // the slot moved on to a newer block: n is too old
        } else {
            next = slotWord(block, bit);  // an older block leaves the window
        }
        // Tag and bits change as one word. A failed exchange reloads s and the tests run again, so
        // of two threads with the same number just one gets true.
        if (slot.compare_exchange_weak(s, next, std::memory_order_relaxed)) break;
    }
    while (t < n && !top.compare_exchange_weak(t, n, std::memory_order_relaxed)) {
    }
    return true;
}

// A block has the same slot index in both windows, so slots merge pairwise. Merging twice does no
// harm, and storeHead relies on that to catch frames accepted during the replacement.
void windowMerge(replay_window& to, const replay_window& from) {
    for (int i = 0; i < kSlots; i++) {
        const uint64_t f = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(from.slots[i])).load(std::memory_order_relaxed);
        std::atomic_ref<uint64_t> slot(to.slots[i]);
        uint64_t s = slot.load(std::memory_order_relaxed);
        for (;;) {
            const int32_t d = blockDiff(uint32_t(f >> 32), uint32_t(s >> 32));
            // The newer block wins, equal blocks join their bits, and an older one adds nothing.
            const uint64_t next = d > 0 ? f : d == 0 ? (s | uint32_t(f)) : s;
            if (next == s || slot.compare_exchange_weak(s, next, std::memory_order_relaxed)) break;
        }
    }
    const uint64_t ft = std::atomic_ref<uint64_t>(const_cast<uint64_t&>(from.top)).load(std::memory_order_relaxed);
    std::atomic_ref<uint64_t> top(to.top);
    uint64_t t = top.load(std::memory_order_relaxed);
    while (t < ft && !top.compare_exchange_weak(t, ft, std::memory_order_relaxed)) {
    }
}

bool cipherStart(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv,
                 int ivLen, bool encrypt) {
    if (!ctx || !c) return false;
    const int enc = encrypt ? 1 : 0;
    // The context keeps the cipher, IV length and padding of its last frame;
    // when they are the same only the key and IV are new, so the per-frame
    // init neither fetches, allocates nor queries parameters.
    thread_local struct {
        EVP_CIPHER_CTX* ctx;
        const EVP_CIPHER* cipher;
        int ivLen;
    } last{};
    // ivLen matters for AEAD ciphers alone; others keep their own IV length, so differing values
    // do not force a new setup.
    const bool aead = EVP_CIPHER_get_flags(c) & EVP_CIPH_FLAG_AEAD_CIPHER;
    const int wantIv = aead && ivLen > 0 ? ivLen : 0;
    // The context is asked for its cipher too, since it may have been reset or set up elsewhere
    // since the last call.
    if (last.ctx != ctx || last.cipher != c || last.ivLen != wantIv || EVP_CIPHER_CTX_get0_cipher(ctx) != c) {
        // Forgotten first, so that a setup failing halfway is not taken for a finished one next
        // time.
        last.ctx = nullptr;
        if (EVP_CipherInit_ex2(ctx, c, nullptr, nullptr, enc, nullptr) != 1) return false;
        if (wantIv && wantIv != EVP_CIPHER_CTX_get_iv_length(ctx) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, wantIv, nullptr) != 1)
            return false;
        if (EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) return false;
        last = {ctx, c, wantIv};
    }
    // The direction is passed on each call, so one context can switch between sending and
    // receiving without a full setup.
    return EVP_CipherInit_ex2(ctx, nullptr, key, iv, enc, nullptr) == 1;
}

bool hmacOf(EVP_MD_CTX* dgst, const EVP_MD* md, const unsigned char* key, int keyLen, const unsigned char* p,
            int n, unsigned char* out) {
    return myHmacInit(dgst, md, key, keyLen) && EVP_DigestUpdate(dgst, p, size_t(n)) == 1 &&
           myHmacEnd(dgst, md, key, keyLen, out);
}

}  // namespace zelko
