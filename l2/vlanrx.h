// The VLAN receive stage, inline for the ethertype dispatch, which every
// tagged frame passes once per tag.
#pragma once

#include "core/pipeline.h"
#include "l2/vlan.h"

namespace zelko {

// The tag control field and the encapsulated ethertype follow the 0x8100 at
// ethPos; a frame that ends before them is truncated and dropped.
[[gnu::always_inline]] inline verdict vlanReceive(frame& f) {
    if (!f.has(f.ethPos + 2, 4)) return drop(f, reason::truncated);
    int32_t vlan = int32_t(get16(f.buf, f.ethPos + 2) & 0xFFF);  // priority and DEI ignored
    f.ctx->hash ^= uint32_t(vlan);
    auto* e = static_cast<vlanin_entry*>(lookupTag(vlan, f.curPort));
    if (!e) return drop(f, reason::no_subinterface);
    count(e, e->pack, e->byte, f.frameLen);
    return reenter(f, rd(e->id), f.ethPos + 4);
}

}  // namespace zelko
