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

namespace zelko {

struct cmd_args;

// Both directions of a session: the pppoe_entry that receives and the
// neighbour (kind 2, or 15 over a pseudowire) that sends into it.
void cmd_pppoe(cmd_args& a);   // session interface, port, neighbour id, VRF, session id, dmac, smac
void cmd_pppwhe(cmd_args& a);  // session interface, output port, arrival port, neighbour id, VRF, session id,
                               // dmac, smac, outer dmac, outer smac, outer label, VC label

}  // namespace zelko
