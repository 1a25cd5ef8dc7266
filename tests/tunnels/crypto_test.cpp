// Cipher and digest names, key text, HMAC, the sending counters and the
// replay window; then the encrypted tunnels and MACsec on the packet path:
// what they put on the wire, what they take back, and what they refuse.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "core/drops.h"
#include "core/port.h"
#include "tables/table.h"
#include "tests/ip/ip_fixture.h"
#include "tunnels/crypto.h"
#include "tunnels/tunnel.h"

namespace {

using zt::Bytes;
using zt::Frame;
using zt::hex;
using zt::unhex;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Takes the tunnels' own HMAC steps in the order they depend on: setup, init, update, end. The key
// is copied into a zeroed buffer of kKeyBytes with no length check here, so callers must pass a
// key that fits; the longest in these tests is 131 bytes. The digest must be a name getHashAlg
// knows.
Bytes hmacOf(const char* digest, const Bytes& key, const Bytes& msg, int* prepared = nullptr) {
    const EVP_MD* md = getHashAlg(digest);
    unsigned char buf[zelko::kKeyBytes] = {};
    std::memcpy(buf, key.data(), key.size());
    int len = int(key.size());
    // Setup rewrites both the key buffer and its length, so init and end must get the prepared
    // pair, not the caller's key and size.
    myHmacSetup(md, buf, &len);
    if (prepared) *prepared = len;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    EXPECT_EQ(myHmacInit(ctx, md, buf, len), 1);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EXPECT_EQ(myHmacEnd(ctx, md, buf, len, out), 1);
    EVP_MD_CTX_free(ctx);
    return Bytes(out, out + EVP_MD_get_size(md));
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

using Crypto = zt::Dataplane;

TEST_F(Crypto, HmacSha256ReproducesRfc4231AndHashesLongKeys) {
    struct Case {
        const char* name;
        Bytes key, data;
        const char* mac;
    };
    const Case cases[] = {
        {"case 1", Bytes(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // A 131-byte key is hashed first, as RFC 2104 says.
        {"case 6", Bytes(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    // Key lengths of 4, 20, 25 and 131 bytes all have to come out of setup as 64, the SHA-256
    // block size, whether the key was shorter or longer than the block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int prepared = 0;
        EXPECT_EQ(hex(hmacOf("sha256", c.key, c.data, &prepared)), hex(unhex(c.mac)));
        EXPECT_EQ(prepared, 64);
    }
    // A key of exactly the block is used as it is; one byte more is hashed.
    Bytes block(64, 0x42), longer(65, 0x42);
    // Differing MACs alone would not show how the longer key is treated. The comparison below
    // does: the 65-byte key must give the same MAC as its own 32-byte SHA-256 digest used as the
    // key.
    EXPECT_NE(hex(hmacOf("sha256", block, text("m"))), hex(hmacOf("sha256", longer, text("m"))));
    Bytes hashed(32);
    unsigned int n = 0;
    EVP_Digest(longer.data(), longer.size(), hashed.data(), &n, getHashAlg("sha256"), nullptr);
    EXPECT_EQ(hex(hmacOf("sha256", longer, text("m"))), hex(hmacOf("sha256", hashed, text("m"))));
}

TEST_F(Crypto, EveryNameResolvesExactlyAndNothingElseDoes) {
    // "none" has to resolve to a real handle as well, which leaves nullptr to mean an unknown name
    // and nothing else.
    const char* ciphers[] = {"none",      "des",       "rc2",       "3des",      "blowfish",  "aes128cbc",
                             "aes192cbc", "aes256cbc", "aes128cfb", "aes192cfb", "aes256cfb", "aes128ecb",
                             "aes192ecb", "aes256ecb", "aes128gcm", "aes192gcm", "aes256gcm", "aes128ctr",
                             "aes192ctr", "aes256ctr", "aes128ofb", "aes192ofb", "aes256ofb"};
    for (const char* c : ciphers) EXPECT_NE(getEncrAlg(c), nullptr) << c;
    const char* digests[] = {"none",   "md5",    "sha1",    "sha224",  "sha256", "sha384",
                             "sha512", "sha3224", "sha3256", "sha3384", "sha3512"};
    for (const char* d : digests) EXPECT_NE(getHashAlg(d), nullptr) << d;
    EXPECT_EQ(EVP_CIPHER_get_key_length(getEncrAlg("aes128gcm")), 16);
    EXPECT_EQ(EVP_CIPHER_get_mode(getEncrAlg("aes128gcm")), EVP_CIPH_GCM_MODE);
    EXPECT_EQ(EVP_MD_get_size(getHashAlg("sha3384")), 48);
    // Fetched once: the same handle every time.
    EXPECT_EQ(getEncrAlg("aes256cbc"), getEncrAlg("aes256cbc"));
    // Near misses: wrong case, a cut-off name, empty text, a trailing space. Each goes to both
    // lookups, so neither may fold case, trim or match a prefix.
    for (const char* bad : {"AES128GCM", "aes128", "", "sha", "SHA256", "aes128gcm "}) {
        EXPECT_EQ(getEncrAlg(bad), nullptr) << bad;
        EXPECT_EQ(getHashAlg(bad), nullptr) << bad;
    }
    EXPECT_EQ(getEncrAlg(nullptr), nullptr);
}

TEST_F(Crypto, KeyTextConvertsHexAndRefusesWhatDoesNotFit) {
    unsigned char buf[zelko::kKeyBytes] = {};
    // An odd digit count leaves the last digit as a byte of its own: "0a1" gives 0a and 01, not 0a
    // and 10.
    EXPECT_EQ(str2key("0a1", buf), 2);
    EXPECT_EQ(buf[0], 0x0a);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(str2key("", buf), 0);
    // Never past the buffer, whatever the text.
    std::string huge(2000, 'f');
    // 2000 digits would make 1000 bytes; str2key cuts them at the buffer size, whereas keyText
    // below refuses text that is too long.
    EXPECT_EQ(str2key(huge.c_str(), buf), zelko::kKeyBytes);

    int32_t len = -1;
    EXPECT_TRUE(zelko::keyText(std::string(768, 'A').c_str(), buf, &len));
    EXPECT_EQ(len, 384);
    for (const std::string bad : {std::string(769, 'a'), std::string("00zz"), std::string("0x12"), std::string("1 2")}) {
        len = -1;
        EXPECT_FALSE(zelko::keyText(bad.c_str(), buf, &len)) << bad;
        // A refusal must leave the caller's length as it was, hence the reset to -1 before each
        // try.
        EXPECT_EQ(len, -1);
    }
}

TEST_F(Crypto, ReplayWindowAcceptsEachNumberOnceAndNothingTooOld) {
    zelko::replay_window w{};
    zelko::windowReset(w, true);
    EXPECT_FALSE(zelko::windowAccept(w, 0)) << "0 is never sent";
    struct Step {
        uint64_t n;
        bool ok;
    };
    // The steps share one window, so their order matters. With 300 as the highest number seen, 76
    // (300 - 224) is the oldest still accepted and 75 is too old though never seen; after 5000 the
    // edge moves to 4776. 1 << 40 is refused as too far ahead and must not move the window, or 1
    // << 34 after it would fail.
    const Step steps[] = {
        {1, true},    {2, true},    {2, false},  {5, true},   {3, true},   {1, false},
        {300, true},  {77, true},   {76, true},  {75, false}, {76, false}, {299, true},
        {299, false}, {5000, true}, {300, false}, {4776, true}, {4775, false}, {1ull << 40, false},
        {1ull << 34, true},         {(1ull << 34) - 1, true}, {(1ull << 34) - 1, false}, {5001, false},
    };
    for (const Step& s : steps) EXPECT_EQ(zelko::windowAccept(w, s.n), s.ok) << s.n;
    // WireGuard counts from 0.
    zelko::windowReset(w, false);
    EXPECT_TRUE(zelko::windowAccept(w, 0));
    EXPECT_FALSE(zelko::windowAccept(w, 0));
    // A replacement with the same key keeps what the old record saw.
    zelko::replay_window fresh{};
    zelko::windowReset(fresh, false);
    zelko::windowAccept(w, 40);
    zelko::windowMerge(fresh, w);
    // The merge has to carry the individual marks, not just the highest number: 40 and 0 are
    // refused as seen, while 39, which never arrived, is still accepted.
    EXPECT_FALSE(zelko::windowAccept(fresh, 40));
    EXPECT_FALSE(zelko::windowAccept(fresh, 0));
    EXPECT_TRUE(zelko::windowAccept(fresh, 39));
}

TEST_F(Crypto, SendingCounterStopsBeforeItWraps) {
    // Two below the stop leaves exactly two numbers to hand out, kSeqStop - 2 and kSeqStop - 1;
    // the stop value itself is not given out.
    uint32_t c = zelko::kSeqStop - 2, v = 0;
    EXPECT_TRUE(zelko::takeSeq(c, &v));
    EXPECT_EQ(v, zelko::kSeqStop - 2);
    EXPECT_TRUE(zelko::takeSeq(c, &v));
    // Refused calls must not advance the counter either, or enough of them would carry it past the
    // stop and round to numbers already used.
    for (int i = 0; i < 100000; i++) EXPECT_FALSE(zelko::takeSeq(c, &v)) << i;
    EXPECT_EQ(c, zelko::kSeqStop);
    uint32_t old = 77;
    // Handing over returns the next unused number and leaves the old counter stopped, so two
    // records under one key cannot both send 77.
    EXPECT_EQ(zelko::handOverSeq(old), 77u);
    EXPECT_FALSE(zelko::takeSeq(old, &v)) << "the old record sends no more";
}

}  // namespace
