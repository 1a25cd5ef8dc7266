// Policers: a byte allowance per 100 ms, keyed on {vrf, dir, meter} in
// policer_table.
#pragma once

#include <cstdint>

#include "core/util.h"

struct policer_entry {
    int32_t vrf;    // flowspec: the VRF; else 0
    int32_t dir;    // 1 inqos, 2 outqos, 3 flowspec4, 4 flowspec6, 5 ratein, 6 rateout
    int32_t meter;  // meter id, flowspec seq or port number
    int64_t rate;   // bytes per interval
    int64_t avail;  // bytes left in this interval; may go negative
};
static_assert(sizeof(policer_entry) == 32);

namespace zelko {

// Adds or replaces (allowance 0 until the next refill) or, with del,
// removes the policer {vrf, dir, meter}. The commands compute the rate with
// readRate: bytes x 100 / interval (ms), an interval that is no positive
// number giving 0.
void setPolicer(bool del, int32_t vrf, int32_t dir, int32_t meter, int64_t rate);

}  // namespace zelko
