// Find-or-create of VRF entries; VRFs are never removed.
#include <cstddef>

#include "ip/route.h"
#include "labels/mcast.h"
#include "tables/table.h"
#include "tables/tree.h"

ZELKO_EXPORT vrf2rib_entry* vrf2rib_init(hash_table* table, vrf2rib_entry* entry, int routeLen, int natLen,
                                         int tunnelLen, int mrouteLen, int natKey, int tunnelKey, int mrouteKey) {
    if (auto* e = static_cast<vrf2rib_entry*>(hasht_find(table, entry))) return e;
    tree_init(&entry->routes, routeLen);
    hasht_init(&entry->natTrns, natLen, natKey);
    hasht_init(&entry->tunnels, tunnelLen, tunnelKey);
    hasht_init(&entry->mroutes, mrouteLen, mrouteKey);
    table_init(&entry->polkaIdx, zelko::kPolkaIdxLen, 1);
    return static_cast<vrf2rib_entry*>(hasht_add(table, entry));
}

namespace zelko {

namespace {

vrf2rib_entry* findOrCreate(hash_table* table, int vrf, const vrfGeometry& g) {
    // Every route line names its VRF: find it without building the 18 kB
    // template that only a new VRF needs.
    if (auto* e = static_cast<vrf2rib_entry*>(lookupWord(*table, vrf))) return e;
    vrf2rib_entry tmpl{};
    tmpl.vrf = vrf;
    return vrf2rib_init(table, &tmpl, g.routeLen, g.natLen, g.tunnelLen, g.mrouteLen, g.natKey, g.tunnelKey,
                        g.mrouteKey);
}

}  // namespace

vrf2rib_entry* vrf4(int vrf) { return findOrCreate(&vrf2rib4_table, vrf, kVrf4); }
vrf2rib_entry* vrf6(int vrf) { return findOrCreate(&vrf2rib6_table, vrf, kVrf6); }

void releaseVrf(vrf2rib_entry* e) {
    tree_free(&e->routes);
    // Every multicast route owns its flood list; where it sits depends on
    // the family, which the table's record size tells.
    for (sorted_table& b : e->mroutes.bucket) {
        size_t at = b.reclen == int(sizeof(mroute6_entry)) ? offsetof(mroute6_entry, flood)
                                                           : offsetof(mroute4_entry, flood);
        for (int i = 0; i < b.count; i++)
            table_deinit(reinterpret_cast<sorted_table*>(static_cast<unsigned char*>(recordAt(b, i)) + at));
    }
    hasht_deinit(&e->natTrns);
    hasht_deinit(&e->tunnels);
    hasht_deinit(&e->mroutes);
    for (sorted_table* t : {&e->polkaIdx, &e->coppacl, &e->flowspec, &e->pbracl, &e->natacl}) table_deinit(t);
}

}  // namespace zelko
