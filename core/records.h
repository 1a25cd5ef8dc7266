// Every record of the data plane in one include.
#pragma once

#include "core/flood.h"
#include "core/port.h"
#include "ip/acl.h"
#include "ip/inspect.h"
#include "ip/nat.h"
#include "ip/policer.h"
#include "ip/route.h"
#include "l2/bridge.h"
#include "l2/bundle.h"
#include "l2/pppoe.h"
#include "l2/vlan.h"
#include "labels/mcast.h"
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "labels/polka.h"
#include "tunnels/neigh.h"
#include "tunnels/tunnel.h"

#include <type_traits>

// The sizes the commands pass for a VRF's sub-tables are the records'.
static_assert(zelko::kVrf4.routeLen == sizeof(route4_entry) && zelko::kVrf6.routeLen == sizeof(route6_entry));
static_assert(zelko::kVrf4.natLen == sizeof(nat4_entry) && zelko::kVrf6.natLen == sizeof(nat6_entry));
static_assert(zelko::kVrf4.tunnelLen == sizeof(tunnel4_entry) && zelko::kVrf6.tunnelLen == sizeof(tunnel6_entry));
static_assert(zelko::kVrf4.mrouteLen == sizeof(mroute4_entry) && zelko::kVrf6.mrouteLen == sizeof(mroute6_entry));
// Key lengths are checked apart from record sizes, since a key can change while its record keeps
// the same size.
static_assert(zelko::kVrf4.natKey == zelko::kNat4Key && zelko::kVrf6.natKey == zelko::kNat6Key);
static_assert(zelko::kVrf4.tunnelKey == zelko::kTunnel4Key && zelko::kVrf6.tunnelKey == zelko::kTunnel6Key);
// Compared with literals, so changing either multicast key length stops the build until the number
// here is changed with it.
static_assert(zelko::kVrf4.mrouteKey == 2 && zelko::kVrf6.mrouteKey == 8);
static_assert(zelko::kPolkaIdxLen == sizeof(polkaIdx_entry));
// port2vrf_init and port2vrf_deinit copy whole entries by assignment and portEntryOf clears one
// with memset, so a member with its own copy constructor or destructor must stop the build.
static_assert(std::is_standard_layout_v<port2vrf_entry> && std::is_trivially_copyable_v<port2vrf_entry>);
static_assert(std::is_standard_layout_v<vrf2rib_entry> && std::is_trivially_copyable_v<vrf2rib_entry>);
