// Cipher and digest selection by name, key text, the HMAC built on a plain
// digest context, and the state every encrypted kind shares: the sending
// counter that is also a nonce, and the receive replay window.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "base/export.h"

struct neigh_entry;

// Cipher or digest of a name of the tables ("aes128gcm", "sha256"), fetched
// once; null for any other name.
ZELKO_EXPORT const EVP_CIPHER* getEncrAlg(const char* name);
ZELKO_EXPORT const EVP_MD* getHashAlg(const char* name);
// Hex text to bytes, two digits a byte (a last single digit alone), into a
// 384-byte buffer; returns the bytes written. Never writes past 384 bytes.
ZELKO_EXPORT int str2key(const char* text, unsigned char* buffer);
// Turns the key of *length bytes (buffer of 384) into the inner-pad block
// followed by the outer-pad block; *length becomes the digest's block size.
// A key longer than the block is hashed first (RFC 2104).
ZELKO_EXPORT void myHmacSetup(const EVP_MD* digest, unsigned char* key, int* length);
// Starts an HMAC in dgst with a prepared key; 1 on success.
ZELKO_EXPORT int myHmacInit(EVP_MD_CTX* dgst, const EVP_MD* digest, const unsigned char* key, int length);
// Finishes it: the full HMAC value at out; 1 on success.
ZELKO_EXPORT int myHmacEnd(EVP_MD_CTX* dgst, const EVP_MD* digest, const unsigned char* key, int length,
                           unsigned char* out);

namespace zelko {

constexpr int kKeyBytes = 384;
// The widest digest block (SHA3-224): prepared HMAC pads never reach past
// twice that, so the tail of a hash-key buffer is free for the replay window.
constexpr int kMaxDigestBlock = 144;
constexpr int kReplayAt = 2 * kMaxDigestBlock;

// Sending ESP with an AEAD cipher: the random word in front of the
// sequence number in the IV, in the spare tail of the neighbour's salt.
constexpr int kIvWordAt = kReplayAt;

// Key text as the commands accept it: hex digits only and at most 768 of
// them. False (buf untouched) for anything else.
bool keyText(const char* text, unsigned char* buf, int32_t* len);

// Equal in time that does not depend on where the bytes differ.
bool sameTag(const unsigned char* a, const unsigned char* b, int n);

// Sending counters. A value is taken with one atomic fetch-and-add; values
// from kSeqStop up are never sent, so a counter that would wrap (and repeat
// a nonce under its key) stops the sending until a new key comes.
constexpr uint32_t kSeqStop = 0xFFFF0000u;
bool takeSeq(uint32_t& counter, uint32_t* out);
// A neighbour whose counter is used up: the frame is counted under its
// port as seq_exhausted and discarded (returns false for the builder).
bool exhausted(const neigh_entry& n, int frameLen);
// The next value of a counter that a replacement record goes on with; the
// old record stops sending at once, so no value is taken twice.
uint32_t handOverSeq(uint32_t& counter);

// Receive replay window: the highest number accepted and a ring of 32-bit
// blocks each tagged with its block number. Lock-free: each slot and the
// top are single words changed by compare-and-swap. Lives in the spare tail
// of a receive hash-key buffer, so a record carries its own window.
struct replay_window {
    uint64_t top;
    uint64_t slots[8];
};
static_assert(kReplayAt + sizeof(replay_window) <= kKeyBytes);
// Numbers accepted behind the highest one.
constexpr uint64_t kReplaySpan = 7 * 32;

inline replay_window& windowOf(const unsigned char* hashKey) {
    return *reinterpret_cast<replay_window*>(const_cast<unsigned char*>(hashKey) + kReplayAt);
}
// A fresh window; zeroSeen: number 0 counts as already received (ESP and
// MACsec never send it).
void windowReset(replay_window& w, bool zeroSeen);
// True and recorded when n was not received before and is not too old.
bool windowAccept(replay_window& w, uint64_t n);
// Adds what from has seen to to (a replacement record with the same key).
void windowMerge(replay_window& to, const replay_window& from);

// Initialises the thread's cipher context for one frame with key and iv,
// padding off, re-using the cipher it already holds. False on failure.
bool cipherStart(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* c, const unsigned char* key, const unsigned char* iv,
                 int ivLen, bool encrypt);
// HMAC of n bytes at p into out (the digest's size); false on failure.
bool hmacOf(EVP_MD_CTX* dgst, const EVP_MD* md, const unsigned char* key, int keyLen, const unsigned char* p,
            int n, unsigned char* out);

// ChaCha20-Poly1305 of WireGuard, fetched once.
const EVP_CIPHER* wireguardCipher();

// Prepared key bytes past what is in use wiped, so no raw key stays behind.
void wipeTail(unsigned char* buf, int used);

}  // namespace zelko
