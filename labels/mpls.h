// Local MPLS labels, keyed on the label in mpls_table.
#pragma once

#include <cstdint>

#include "core/util.h"

struct mpls_entry {
    int32_t label;  // key
    int32_t cmd;    // action 1..10
    int64_t pack;
    int64_t byte;
    int32_t nexthop;
    int32_t port;  // output port, receiving port of the inner frame, or bridge (by action)
    int32_t vrf;
    int32_t ip;    // 4 or 6
    int32_t swap;  // new label, pushed transport label, or local-delivery flag (by action)
    int32_t vpn;
    uint32_t mask[8];    // BIER bits of this router
    sorted_table flood;  // flood_member list
};
static_assert(sizeof(mpls_entry) == 104);
