// The registry of sending keys and the counters they reached.
#include "tunnels/keyreg.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include "core/port.h"
#include "tables/table.h"
#include "tunnels/crypto.h"
#include "tunnels/neigh.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

using fingerprint = std::array<unsigned char, 16>;

struct key_state {
    uint32_t next;  // the lowest counter value a retired record had not sent
};

struct registry {
    std::map<fingerprint, key_state> keys;
    uint32_t floor = 0;
    // The fingerprint's secret, as prepared HMAC pads.
    unsigned char secret[kKeyBytes] = {};
    int secretLen = 0;
    const EVP_MD* md = nullptr;
    EVP_MD_CTX* dgst = nullptr;
};

registry& reg() {
    static registry r;
    return r;
}

// A keyed hash of the parts, each preceded by its length, under a domain
// word. False when no digest is at hand (then nothing is remembered).
bool fingerprintOf(fingerprint& fp, uint32_t domain, std::initializer_list<std::pair<const unsigned char*, int>> parts) {
    registry& r = reg();
    if (!r.md) {
        r.md = getHashAlg("sha256");
        r.dgst = EVP_MD_CTX_new();
        if (!r.md || !r.dgst) {
            r.md = nullptr;
            return false;
        }
        // Used as it comes: the secret only keeps fingerprints from being
        // matched against guessed keys outside this process.
        RAND_bytes(r.secret, 32);
        r.secretLen = 32;
        myHmacSetup(r.md, r.secret, &r.secretLen);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    bool ok = myHmacInit(r.dgst, r.md, r.secret, r.secretLen) == 1 && EVP_DigestUpdate(r.dgst, &domain, 4) == 1;
    for (const auto& [p, n] : parts) {
        const int32_t len = n < 0 ? 0 : n > kKeyBytes ? kKeyBytes : n;
        ok = ok && EVP_DigestUpdate(r.dgst, &len, 4) == 1 && EVP_DigestUpdate(r.dgst, p, size_t(len)) == 1;
    }
    ok = ok && myHmacEnd(r.dgst, r.md, r.secret, r.secretLen, out) == 1;
    if (ok) std::memcpy(fp.data(), out, fp.size());
    OPENSSL_cleanse(out, sizeof out);
    return ok;
}

bool encryptedKind(int32_t kind) { return kind == kNeighEsp || kind == kNeighOpenvpn || kind == kNeighWireguard; }

// What makes the nonces of a neighbour: its cipher key, and the salt or
// HMAC pads (not the ESP IV word behind them, which is drawn per record).
// A neighbour without a cipher key sends no nonce and is not tracked.
bool neighbourPrint(fingerprint& fp, const neigh_entry& n) {
    if (!encryptedKind(n.cmd) || n.encrKeyLen <= 0) return false;
    return fingerprintOf(fp, uint32_t(n.cmd),
                         {{n.encrKey, n.encrKeyLen}, {n.hashKey, kReplayAt}, {reinterpret_cast<const unsigned char*>(&n.hashKeyLen), 4}});
}

// A MACsec port's sending side: key, IV prefix and HMAC key.
bool portPrint(fingerprint& fp, const port2vrf_entry& e) {
    if (!e.macsecEthertype || e.macsecTxKeyLen <= 0) return false;
    return fingerprintOf(fp, 0x4D414353u,
                         {{e.macsecTxKey, e.macsecTxKeyLen},
                          {e.macsecTxIv, e.macsecTxIvLen},
                          {e.macsecTxHashKey, kReplayAt},
                          {reinterpret_cast<const unsigned char*>(&e.macsecTxHashKeyLen), 4}});
}

neigh_entry* neighbourAt(int32_t id) {
    neigh_entry k{};
    k.id = id;
    return find(neigh_table, k);
}

// Forgets keys until at most kKeyHistory are left, the lowest counters first.
void trim(registry& r) {
    while (r.keys.size() > kKeyHistory) {
        auto low = r.keys.begin();
        for (auto it = r.keys.begin(); it != r.keys.end(); ++it)
            if (it->second.next < low->second.next) low = it;
        r.floor = std::max(r.floor, low->second.next);
        r.keys.erase(low);
    }
}

void retire(const fingerprint& fp, uint32_t& counter) {
    registry& r = reg();
    const uint32_t next = handOverSeq(counter);
    auto [it, fresh] = r.keys.try_emplace(fp, key_state{next});
    if (!fresh) it->second.next = std::max(it->second.next, next);
    trim(r);
}

uint32_t install(const fingerprint& fp, uint32_t first) {
    registry& r = reg();
    auto it = r.keys.find(fp);
    return std::max(first, it == r.keys.end() ? r.floor : it->second.next);
}

}  // namespace

void retireNeighbourKey(int32_t id) {
    neigh_entry* n = neighbourAt(id);
    fingerprint fp;
    if (n && neighbourPrint(fp, *n)) retire(fp, n->seq);
}

uint32_t installNeighbourKey(const neigh_entry& n, uint32_t first) {
    fingerprint fp;
    return neighbourPrint(fp, n) ? install(fp, first) : first;
}

void retirePortKey(port2vrf_entry& e) {
    fingerprint fp;
    if (portPrint(fp, e)) retire(fp, e.macsecTxSeq);
}

uint32_t installPortKey(const port2vrf_entry& e, uint32_t first) {
    fingerprint fp;
    return portPrint(fp, e) ? install(fp, first) : first;
}

size_t keyRegistrySize() { return reg().keys.size(); }
uint32_t keyRegistryFloor() { return reg().floor; }
void keyRegistryClear() {
    registry& r = reg();
    r.keys.clear();
    r.floor = 0;
}

}  // namespace zelko
