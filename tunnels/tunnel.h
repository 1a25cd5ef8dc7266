// Tunnel heads: the receive side of a routed or bridge tunnel, in a VRF's
// tunnels table. The key (first 5 / 11 words) is the flow of a received
// packet: far end as source, local end as destination.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/util.h"
#include "tunnels/neigh.h"

struct tunnel4_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr;
    uint32_t trgAddr;
    int32_t proto;
    int32_t cmd;  // tunnel kind
    int64_t pack;
    int64_t byte;
    int32_t aclport;  // the port the inner frame re-enters as
    int32_t nexthop;  // neighbour made by the same command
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
static_assert(sizeof(tunnel4_entry) == 856);

struct tunnel6_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr[4];
    uint32_t trgAddr[4];
    int32_t proto;
    int32_t cmd;
    int64_t pack;
    int64_t byte;
    int32_t aclport;
    int32_t nexthop;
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
static_assert(sizeof(tunnel6_entry) == 880);

namespace zelko {
constexpr int kTunnel4Key = 5;
constexpr int kTunnel6Key = 11;
}  // namespace zelko
