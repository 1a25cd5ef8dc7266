// Per-port configuration: one port2vrf_entry per physical port and per
// virtual port number (subinterface, session, tunnel or pseudowire end),
// keyed on the port number in port2vrf_table.
#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "core/util.h"

// Bytes of each MACsec key buffer.
namespace zelko {
constexpr int kMacsecKeyMax = 384;
}  // namespace zelko

struct port2vrf_entry {
    int32_t port;  // key
    int32_t cmd;   // 0 settings only, 1 portvrf, 2 portbridge, 3 xconnect, 4 loconnifc, 5 loconnnei, 6 nshconn
    int32_t vrf;
    int32_t bridge;
    int32_t nexthop;  // xconnect: neighbour towards the pseudowire peer
    int32_t target;   // by mode: outer label, output port, neighbour id, service path id
    int32_t target2;  // by mode: inner label, service index
    int32_t tcpmss4in;
    int32_t tcpmss6in;
    int32_t tcpmss4out;
    int32_t tcpmss6out;
    int32_t verify4;
    int32_t verify6;
    int32_t pmtud4in;
    int32_t pmtud6in;
    int32_t pmtud4out;
    int32_t pmtud6out;
    int32_t flowdis4;
    int32_t flowdis6;
    int32_t mplsttl4;
    int32_t mplsttl6;
    int32_t ttlset4in;
    int32_t ttlset6in;
    int32_t ttlset4out;
    int32_t ttlset6out;
    int32_t ratein;   // 0 none, else policer {0, 5, ratein}
    int32_t rateout;  // 0 none, else policer {0, 6, rateout}
    int32_t mplspack;
    int32_t nshpack;
    int32_t monitorPort;  // -1 none
    int32_t monitorSample;
    int32_t monitorTrunc;
    int32_t monitorCount;
    int32_t sgtset;  // -1 none
    int32_t sgttag;
    hash_table inspect4;  // inspect4_entry sessions; no buckets until first used
    hash_table inspect6;  // inspect6_entry sessions
    sorted_table inacl4;
    sorted_table inacl6;
    sorted_table outacl4;
    sorted_table outacl6;
    sorted_table inqos4;
    sorted_table inqos6;
    sorted_table outqos4;
    sorted_table outqos6;
    int32_t macsecEthertype;  // 0: MACsec off
    int32_t macsecTxKeyLen;
    int32_t macsecRxKeyLen;
    int32_t macsecTxHashKeyLen;
    int32_t macsecRxHashKeyLen;
    int32_t macsecTxIvLen;
    int32_t macsecRxIvLen;
    int32_t macsecBlockSize;
    int32_t macsecTagLen;
    int32_t macsecHashLen;
    int32_t macsecAuthMacs;
    int32_t macsecAead;
    uint32_t macsecTxSeq;  // taken with an atomic fetch-and-add per frame
    uint32_t macsecRxSeq;
    int64_t macsecRxPack;
    int64_t macsecRxByte;
    int64_t macsecOkPack;
    int64_t macsecOkByte;
    int64_t macsecTxPack;
    int64_t macsecTxByte;
    const EVP_CIPHER* macsecCipher;
    const EVP_MD* macsecDigest;
    unsigned char macsecTxKey[zelko::kMacsecKeyMax];
    unsigned char macsecRxKey[zelko::kMacsecKeyMax];
    unsigned char macsecTxHashKey[zelko::kMacsecKeyMax];
    unsigned char macsecRxHashKey[zelko::kMacsecKeyMax];
    unsigned char macsecTxIv[zelko::kMacsecKeyMax];
    unsigned char macsecRxIv[zelko::kMacsecKeyMax];
};
static_assert(sizeof(port2vrf_entry) == 15048);

// Find or create: the stored entry for entry->port; a new one gets
// monitorPort and sgtset -1, everything else as passed (zero).
ZELKO_EXPORT port2vrf_entry* port2vrf_init(port2vrf_entry* entry);
// Removes the port's entry and releases its session tables and rule lists.
ZELKO_EXPORT void port2vrf_deinit(port2vrf_entry* entry);

namespace zelko {

// Releases every sub-table the entry owns, leaving them without records or
// buffer (the entry itself stays in its table).
void releasePort(port2vrf_entry* e);

}  // namespace zelko
