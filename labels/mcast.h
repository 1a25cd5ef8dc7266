// IP multicast routes of a VRF's mroutes table, keyed exactly on
// {group, source}.
#pragma once

#include <cstdint>

#include "core/util.h"

struct mroute4_entry {
    uint32_t group;
    uint32_t source;
    int32_t ingress;  // the port packets must arrive on
    int32_t local;    // non-zero: also punt every accepted packet
    int64_t pack;
    int64_t byte;
    sorted_table flood;  // flood_member list
};
static_assert(sizeof(mroute4_entry) == 56);

struct mroute6_entry {
    uint32_t group[4];
    uint32_t source[4];
    int32_t ingress;
    int32_t local;
    int64_t pack;
    int64_t byte;
    sorted_table flood;
};
static_assert(sizeof(mroute6_entry) == 80);
