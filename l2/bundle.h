// Bundles (up to 16 members chosen by flow hash) and hairpins, keyed on
// the port number in bundle_table.
#pragma once

#include <cstdint>

#include "core/util.h"

namespace zelko {
constexpr int kBundleSlots = 16;
}  // namespace zelko

struct bundle_entry {
    int32_t port;  // key
    int32_t kind;  // 1 bundle, 2 hairpin
    int64_t pack;
    int64_t byte;
    int32_t members[zelko::kBundleSlots];  // hairpin: the peer in every slot
};
static_assert(sizeof(bundle_entry) == 88);
