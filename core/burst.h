// What the warm-up of a burst hands to the frame's own pass.
//
// processDataBurst looks the route of every frame up before the frames run
// (core/burst.cpp). While a frame of the burst runs, the answer for its VRF
// and destination is kept here, and the IP stages take it instead of
// walking the index a second time. It is the answer of a lookup made a few
// microseconds earlier in the same burst, held under the burst's frame
// mark: what a frame sees is what it would have seen had it been looked up
// then, the old route or the new one, never freed memory. Any other lookup
// (another VRF or address: policy routing, NAT, an SRv6 inner packet, the
// source check) does not match it and walks the index as usual.
#pragma once

#include <cstdint>

struct vrf2rib_entry;

namespace zelko {

struct route_hint {
    const vrf2rib_entry* vrf;  // null: no hint (frames outside a burst)
    const void* route;         // the route found, or null for none
    uint32_t dst[4];           // IPv4 in word 0
};
extern constinit thread_local route_hint routeHint __attribute__((tls_model("initial-exec")));

}  // namespace zelko
