// Small shared helpers of the library: the base layer (byte order, relaxed
// shared-field access, the fatal exit, the export mark) and the counting of
// the C ABI's records. Everything here is inline and internal.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/bytes.h"
#include "base/export.h"
#include "base/fatal.h"
#include "base/shared.h"
#include "zelko/zelko.h"

namespace zelko {

// Count one frame of len bytes in a (pack, byte) table-entry pair.
inline void count(int64_t& pack, int64_t& byte, int len) {
    bump(pack, 1);
    bump(byte, len);
}
// Count one frame in a (byte, pack) port pair.
inline void count(iface_pair& p, int len) {
    bump(p.pack, 1);
    bump(p.byte, len);
}

// The ports the reports and the console go through: dataPorts, kept
// within the per-port name and counter arrays.
inline int dataPortCount() {
    int n = rd(dataPorts);
    return n < 0 ? 0 : n > ZELKO_MAX_PORTS ? ZELKO_MAX_PORTS : n;
}

}  // namespace zelko
