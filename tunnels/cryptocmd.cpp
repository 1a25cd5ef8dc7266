// Encrypted tunnel commands: ESP, OpenVPN static key and WireGuard. Each
// writes the sending side into a neighbour and the receiving side into one
// tunnel head, like every tunnel command, with the keys of both directions.
//
// Nonces never repeat under a key: the sending counter goes on from what the
// key reached, across a modify or a delete and re-add (tunnels/keyreg.h),
// and a modify that keeps the receiving key keeps what the replay window
// has seen. A new key starts both afresh.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstddef>
#include <cstring>

#include "control/command.h"
#include "control/handlers.h"
#include "ip/route.h"
#include "tables/table.h"
#include "tunnels/crypto.h"
#include "tunnels/keyreg.h"
#include "tunnels/tuncmd.h"
#include "tunnels/tunnel.h"

namespace zelko {

namespace {

// The receive side of one command, whichever family.
struct rx_side {
    int32_t srcPort, trgPort, proto, cmd;
    unsigned char encrKey[kKeyBytes];
    unsigned char hashKey[kKeyBytes];
    int32_t encrKeyLen, hashKeyLen, blockSize, tagLen, hashLen;
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
};

template <class T>
void fill(T& t, const rx_side& r, const neigh_entry& n) {
    t.srcPort = r.srcPort;
    t.trgPort = r.trgPort;
    t.proto = r.proto;
    t.cmd = r.cmd;
    t.aclport = n.aclport;
    t.nexthop = n.id;
    std::memcpy(t.encrKey, r.encrKey, kKeyBytes);
    std::memcpy(t.hashKey, r.hashKey, kKeyBytes);
    t.encrKeyLen = r.encrKeyLen;
    t.hashKeyLen = r.hashKeyLen;
    t.blockSize = r.blockSize;
    t.tagLen = r.tagLen;
    t.hashLen = r.hashLen;
    t.cipher = r.cipher;
    t.digest = r.digest;
}

static_assert(offsetof(tunnel4_entry, hashKey) % 8 == 0 && offsetof(tunnel6_entry, hashKey) % 8 == 0,
              "the replay window in a head's hash-key tail needs 8-byte alignment");

// The same key material: same algorithms and bytes (the window tail of a
// receive hash key is state, not key).
template <class A, class B>
bool sameKeys(const A& a, const B& b) {
    return a.cmd == b.cmd && a.cipher == b.cipher && a.digest == b.digest && a.encrKeyLen == b.encrKeyLen &&
           a.hashKeyLen == b.hashKeyLen && std::memcmp(a.encrKey, b.encrKey, kKeyBytes) == 0 &&
           std::memcmp(a.hashKey, b.hashKey, kReplayAt) == 0;
}

// Adds or replaces the head t in table, keeping the old head's window when
// the receive key stays.
template <class T>
void storeHead(hash_table& table, T& t, bool zeroSeen) {
    windowReset(windowOf(t.hashKey), zeroSeen);
    T* old = find(table, t);
    const bool keep = old && sameKeys(*old, t);
    if (keep) windowMerge(windowOf(t.hashKey), windowOf(old->hashKey));
    T* fresh = add(table, t);
    // Frames that were still on the old head may have moved its window.
    if (keep) windowMerge(windowOf(fresh->hashKey), windowOf(old->hashKey));
}

// Writes (or removes) the neighbour and its head. first: the first number
// the sending counter gives under a new key.
void store(cmd_args& a, bool v6, neigh_entry& n, const tunnel_ends& e, const rx_side& r, uint32_t first,
           bool zeroSeen) {
    vrf2rib_entry* v = v6 ? vrf6(n.vrf) : vrf4(n.vrf);
    retireNeighbourKey(n.id);
    if (a.del) {
        del(neigh_table, n);
    } else {
        n.seq = installNeighbourKey(n, first);
        add(neigh_table, n);
    }
    if (v6) {
        tunnel6_entry t{};
        fill(t, r, n);
        std::memcpy(t.srcAddr, e.far, sizeof e.far);
        std::memcpy(t.trgAddr, e.local, sizeof e.local);
        if (a.del) del(v->tunnels, t);
        else storeHead(v->tunnels, t, zeroSeen);
    } else {
        tunnel4_entry t{};
        fill(t, r, n);
        t.srcAddr = e.far[0];
        t.trgAddr = e.local[0];
        if (a.del) del(v->tunnels, t);
        else storeHead(v->tunnels, t, zeroSeen);
    }
}

// An HMAC key (or, for an AEAD cipher, the salt in its first 4 bytes, kept
// as given) made ready for the packet path.
void prepareHash(const EVP_MD* md, unsigned char* key, int32_t* len, bool aead) {
    if (aead) {
        if (*len > kReplayAt) *len = kReplayAt;
        wipeTail(key, *len);
        return;
    }
    int l = *len;
    myHmacSetup(md, key, &l);
    *len = l;
}

// Tokens 10..12 of the UDP kinds: local and far port, session. The head
// matches packets from the far port to the local one.
void readUdp(cmd_args& a, neigh_entry& n, rx_side& r) {
    n.srcPort = a.num(10);
    n.trgPort = a.num(11);
    r.srcPort = n.trgPort;
    r.trgPort = n.srcPort;
    n.session = uint32_t(a.num(12));
}

void ipsec(cmd_args& a, bool v6) {
    neigh_entry n{};
    tunnel_ends e = readTunnelHead(a, v6, n);
    n.cmd = kNeighEsp;
    rx_side r{};
    r.proto = 50;
    r.cmd = kTunEsp;
    r.blockSize = n.blockSize = a.num(10);
    r.tagLen = n.tagLen = a.num(11);
    r.hashLen = n.hashLen = a.num(12);
    r.cipher = n.cipher = getEncrAlg(a.at(13));
    r.digest = n.digest = getHashAlg(a.at(14));
    if (!n.cipher || !n.digest) return;
    if (!keyText(a.at(16), r.encrKey, &r.encrKeyLen) || !keyText(a.at(17), r.hashKey, &r.hashKeyLen) ||
        !keyText(a.at(19), n.encrKey, &n.encrKeyLen) || !keyText(a.at(20), n.hashKey, &n.hashKeyLen))
        return;
    n.session = uint32_t(a.num(18));
    const bool aead = n.tagLen > 0;
    prepareHash(n.digest, r.hashKey, &r.hashKeyLen, aead);
    prepareHash(n.digest, n.hashKey, &n.hashKeyLen, aead);
    if (aead && RAND_bytes(n.hashKey + kIvWordAt, 4) != 1) return;
    // RFC 4303: the first packet carries sequence number 1; 0 is a replay.
    store(a, v6, n, e, r, 1, true);
}

void openvpn(cmd_args& a, bool v6) {
    neigh_entry n{};
    tunnel_ends e = readTunnelHead(a, v6, n);
    n.cmd = kNeighOpenvpn;
    rx_side r{};
    r.proto = 17;
    r.cmd = kTunOpenvpn;
    readUdp(a, n, r);
    r.blockSize = n.blockSize = a.num(13);
    r.hashLen = n.hashLen = a.num(14);
    r.cipher = n.cipher = getEncrAlg(a.at(15));
    r.digest = n.digest = getHashAlg(a.at(16));
    if (!n.cipher || !n.digest) return;
    if (!keyText(a.at(17), n.encrKey, &n.encrKeyLen) || !keyText(a.at(18), n.hashKey, &n.hashKeyLen)) return;
    prepareHash(n.digest, n.hashKey, &n.hashKeyLen, false);
    std::memcpy(r.encrKey, n.encrKey, kKeyBytes);
    std::memcpy(r.hashKey, n.hashKey, kKeyBytes);
    r.encrKeyLen = n.encrKeyLen;
    r.hashKeyLen = n.hashKeyLen;
    // OpenVPN drops packet id 0 as a replay: ids start at 1.
    store(a, v6, n, e, r, 1, true);
}

void wireguard(cmd_args& a, bool v6) {
    if (!wireguardCipher()) return;
    neigh_entry n{};
    tunnel_ends e = readTunnelHead(a, v6, n);
    n.cmd = kNeighWireguard;
    rx_side r{};
    r.proto = 17;
    r.cmd = kTunWireguard;
    readUdp(a, n, r);
    if (!keyText(a.at(13), n.encrKey, &n.encrKeyLen) || !keyText(a.at(14), r.encrKey, &r.encrKeyLen)) return;
    // The protocol's counter starts at 0.
    store(a, v6, n, e, r, 0, false);
}

}  // namespace

void cmd_ipsec4(cmd_args& a) { ipsec(a, false); }
void cmd_ipsec6(cmd_args& a) { ipsec(a, true); }
void cmd_openvpn4(cmd_args& a) { openvpn(a, false); }
void cmd_openvpn6(cmd_args& a) { openvpn(a, true); }
void cmd_wireguard4(cmd_args& a) { wireguard(a, false); }
void cmd_wireguard6(cmd_args& a) { wireguard(a, true); }

}  // namespace zelko
