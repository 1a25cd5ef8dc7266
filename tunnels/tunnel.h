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

// Tunnel kinds (tunnel4_entry.cmd / tunnel6_entry.cmd): how a received
// packet is taken apart. Not the neighbour kinds of the sending side.
enum tunnelKind : int32_t {
    kTunGre = 1,
    kTunL2tp = 2,
    kTunVxlan = 3,
    kTunIpip = 4,
    kTunEtherip = 5,
    kTunPckoudp = 6,
    kTunEsp = 7,
    kTunOpenvpn = 8,
    kTunWireguard = 9,
    kTunAmt = 10,
    kTunGtp = 11,
    kTunL3tp = 12,
    kTunTmux = 13,
    kTunEoip = 14,
    kTunSreth = 15,
};

// Neighbour kinds of the tunnel heads (neigh_entry.cmd).
enum tunnelNeighKind : int32_t {
    kNeighGre = 3,
    kNeighL2tp = 4,
    kNeighIpip = 5,
    kNeighEsp = 6,
    kNeighOpenvpn = 7,
    kNeighWireguard = 8,
    kNeighAmt = 9,
    kNeighGtp = 10,
    kNeighL3tp = 11,
    kNeighTmux = 12,
};

// IP protocol number that announces a frame of this ethertype when it is
// carried directly in IP (IP in IP, TMux, the ESP next header); 0 when
// there is none.
constexpr uint32_t ipProto(uint32_t ethertype) {
    switch (ethertype) {
    case 0x0800: return 4;
    case 0x86DD: return 41;
    case 0x6558: return 143;
    case 0x8847: return 137;
    case 0x88E5: return 53;
    case 0x8909: return 57;
    case 0x894F: return 145;
    default: return 0;
    }
}

// The other way round: the ethertype of what an IP protocol carries, 0
// when the protocol carries no frame we know.
constexpr uint32_t ipProtoEthertype(uint32_t proto) {
    switch (proto) {
    case 4: return 0x0800;
    case 41: return 0x86DD;
    case 143: return 0x6558;
    case 137: return 0x8847;
    case 53: return 0x88E5;
    case 57: return 0x8909;
    case 145: return 0x894F;
    default: return 0;
    }
}

// Ethertype of a PPP protocol number that a tunnel may carry; 0 for the
// rest. Bridged Ethernet (0x0031) is followed by a two-byte header.
constexpr uint32_t pppEthertype(uint32_t proto) {
    switch (proto) {
    case 0x0021: return 0x0800;
    case 0x0057: return 0x86DD;
    case 0x0281: return 0x8847;
    case 0x0031: return 0x6558;
    case 0x004D: return 0x8842;
    case 0x0053: return 0x88E5;
    case 0x004A: return 0x8909;
    case 0x004B: return 0x894F;
    default: return 0;
    }
}

struct encap;

// PPP protocol of the frame's ethertype over the slot of an encapsulation
// (behind the bridged-frame header for 0x6558), for L2TP and L3TP. Returns
// the protocol field's position; 0 when PPP cannot carry the ethertype or
// the headroom cannot take it and n bytes more.
int pushPpp(encap& e, int n);

}  // namespace zelko
