// Neighbours: everything needed to hand a frame to one next hop, tunnel
// heads and their transmit cipher state included. Keyed on id in
// neigh_table.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/util.h"

// Bytes of the cipher and HMAC key buffers of neighbours and tunnels.
namespace zelko {
constexpr int kCryptoKeyMax = 384;
}  // namespace zelko

struct neigh_entry {
    int32_t id;  // key
    int32_t vrf;
    int32_t cmd;     // neighbour kind
    int32_t layer3;  // tunnels: 1 IPv4, 2 IPv6 outer header; else 0
    int64_t pack;
    int64_t byte;
    int32_t port;     // where the finished frame leaves
    int32_t aclport;  // whose egress features apply before encapsulation
    uint32_t session;
    unsigned char dmac[6];
    unsigned char smac[6];
    unsigned char outerDmac[6];
    unsigned char outerSmac[6];
    uint32_t srcAddr[4];  // IPv4 in word 0; labsnei: labels 3..6
    uint32_t trgAddr[4];  // labsnei: labels 7..10
    int32_t srcPort;      // pseudowire: transport label; labsnei: label 2
    int32_t trgPort;      // pseudowire: inner label; labsnei: label 1
    uint32_t seq;         // transmit sequence, taken with an atomic fetch-and-add
    unsigned char encrKey[zelko::kCryptoKeyMax];
    unsigned char hashKey[zelko::kCryptoKeyMax];
    int32_t encrKeyLen;
    int32_t hashKeyLen;
    int32_t blockSize;
    int32_t tagLen;
    int32_t hashLen;
    const EVP_CIPHER* cipher;
    const EVP_MD* digest;
};
static_assert(sizeof(neigh_entry) == 920);
