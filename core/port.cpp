// Find-or-create and removal of port entries.
#include "core/port.h"

#include "tunnels/keyreg.h"

namespace zelko {

void releasePort(port2vrf_entry* e) {
    hasht_deinit(&e->inspect4);
    hasht_deinit(&e->inspect6);
    for (sorted_table* t : {&e->inacl4, &e->inacl6, &e->outacl4, &e->outacl6, &e->inqos4, &e->inqos6,
                            &e->outqos4, &e->outqos6})
        table_deinit(t);
}

}  // namespace zelko

ZELKO_EXPORT port2vrf_entry* port2vrf_init(port2vrf_entry* entry) {
    if (auto* e = static_cast<port2vrf_entry*>(hasht_find(&port2vrf_table, entry))) return e;
    // Set the "none" markers before the entry becomes visible, so a packet
    // thread never sees a new port mirroring to port 0 or tagging with 0.
    port2vrf_entry fresh = *entry;
    fresh.monitorPort = -1;
    fresh.sgtset = -1;
    return static_cast<port2vrf_entry*>(hasht_add(&port2vrf_table, &fresh));
}

ZELKO_EXPORT void port2vrf_deinit(port2vrf_entry* entry) {
    auto* e = static_cast<port2vrf_entry*>(hasht_find(&port2vrf_table, entry));
    if (!e) return;
    // Unlink the port first and release its tables from a copy: a frame
    // that still finds the port then still finds its access lists, instead
    // of passing unfiltered in between. The table arrays are retired, not
    // freed, so a reader holding one keeps valid memory.
    // A MACsec sending key leaves its packet number behind for a re-add.
    zelko::retirePortKey(*e);
    port2vrf_entry gone = *e;
    hasht_del(&port2vrf_table, &gone);
    zelko::releasePort(&gone);
}
