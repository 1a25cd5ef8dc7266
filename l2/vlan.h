// VLAN and QinQ subinterfaces: vlanin_table maps a received tag to the
// subinterface, vlanout_table the subinterface to the tags it pushes.
#pragma once

#include <cstdint>

#include "core/util.h"

struct vlanin_entry {
    int32_t vlan;  // key
    int32_t port;  // key: arrival port, or the outer subinterface for the inner tag
    int32_t id;    // subinterface the frame becomes
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(vlanin_entry) == 32);

struct vlanout_entry {
    int32_t id;  // key
    int32_t vlan;
    int32_t outerVlan;  // QinQ outer tag; 0 single tag
    int32_t port;
    int32_t outerSubif;  // QinQ outer subinterface; 0 otherwise
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(vlanout_entry) == 40);
