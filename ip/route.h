// Per-VRF routing state and the route records of its prefix tree.
//
// One vrf2rib_entry per VRF and address family, in vrf2rib4_table and
// vrf2rib6_table; the two families share the record and differ only in the
// sizes and key words of the sub-tables (see the vrf4/vrf6 helpers).
#pragma once

#include <cstdint>

#include "core/util.h"

struct vrf2rib_entry {
    int32_t vrf;      // key
    int32_t sampler;  // 0 none; N: every N-th routed packet copied to the controller
    int64_t pack;
    int64_t byte;
    prefix_tree routes;     // route4_entry / route6_entry, keyed {msk, addr}
    hash_table natTrns;     // nat4_entry / nat6_entry
    hash_table tunnels;     // tunnel4_entry / tunnel6_entry
    hash_table mroutes;     // mroute4_entry / mroute6_entry
    sorted_table polkaIdx;  // polkaIdx_entry
    // Rule lists (acl4_rule / acl6_rule); no buffer until first configured.
    sorted_table coppacl;
    sorted_table flowspec;
    sorted_table pbracl;
    sorted_table natacl;
};
static_assert(sizeof(vrf2rib_entry) == 18624);

// The prefix tree reads {msk, addr} as the record's prefix; the rest is ours.
struct route4_entry {
    int32_t msk;
    uint32_t addr[1];
    int32_t cmd;
    int64_t pack;
    int64_t byte;
    int64_t rpfPack;
    int64_t rpfByte;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];
};
static_assert(sizeof(route4_entry) == 80);

struct route6_entry {
    int32_t msk;
    uint32_t addr[4];
    int32_t cmd;
    int64_t pack;
    int64_t byte;
    int64_t rpfPack;
    int64_t rpfByte;
    int32_t nexthop;
    int32_t label1;
    int32_t label2;
    uint32_t target[4];
};
static_assert(sizeof(route6_entry) == 88);

// Find or create a VRF in table. entry is a zeroed template with vrf set;
// on creation its sub-tables are set up with the given record sizes and key
// words, and the stored copy is returned.
ZELKO_EXPORT vrf2rib_entry* vrf2rib_init(hash_table* table, vrf2rib_entry* entry, int routeLen, int natLen,
                                         int tunnelLen, int mrouteLen, int natKey, int tunnelKey, int mrouteKey);

namespace zelko {

// Sub-table geometry of each family: record bytes and key words.
struct vrfGeometry {
    int routeLen, natLen, tunnelLen, mrouteLen;
    int natKey, tunnelKey, mrouteKey;
};
constexpr vrfGeometry kVrf4{80, 64, 856, 56, 5, 5, 2};
constexpr vrfGeometry kVrf6{88, 112, 880, 80, 11, 11, 8};
constexpr int kPolkaIdxLen = 24;

// Find or create the VRF in vrf2rib4_table / vrf2rib6_table.
vrf2rib_entry* vrf4(int vrf);
vrf2rib_entry* vrf6(int vrf);

// Frees every sub-table the entry owns (route tree, hash tables, lists);
// for resets when no reader runs. The entry stays in its table.
void releaseVrf(vrf2rib_entry* e);

}  // namespace zelko
