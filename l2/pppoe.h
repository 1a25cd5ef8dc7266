// PPPoE sessions, keyed on {port, session} in pppoe_table.
#pragma once

#include <cstdint>

#include "core/util.h"

struct pppoe_entry {
    int32_t port;     // key
    int32_t session;  // key
    int32_t aclport;  // session interface the frames re-enter as
    int32_t neighbor; // neighbour that sends towards the session
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(pppoe_entry) == 32);
