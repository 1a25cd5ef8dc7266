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
#include "tables/counters.h"
#include "zelko/zelko.h"

namespace zelko {

// Every count of a frame goes through these: one frame of len bytes in the
// (pack, byte) pair of a table record, or in a (byte, pack) pair of a port's
// counter record. The record must be one the tables or initIface made: the
// counts of concurrent packet threads land in their own counter areas and
// the reports add them up (tables/counters.h).
[[gnu::always_inline]] inline void count(const void* rec, int64_t& pack, int64_t& byte, int len) { countPair(rec, pack, byte, len); }
[[gnu::always_inline]] inline void count(const iface_stat* st, iface_pair& p, int len) { countPair(st, p.pack, p.byte, len); }

// What a report shows for one counter of a record the tables made.
inline int64_t counted(const void* rec, const int64_t& field) { return counterOf(rec, field); }
inline iface_pair counted(const iface_stat* st, const iface_pair& p) {
    return {counterOf(st, p.byte), counterOf(st, p.pack)};
}
// Every pair of a port's counter record at once.
inline iface_stat counted(const iface_stat* st) {
    static_assert(sizeof(iface_stat) % sizeof(int64_t) == 0);
    iface_stat out;
    const auto* from = reinterpret_cast<const int64_t*>(st);
    auto* to = reinterpret_cast<int64_t*>(&out);
    for (size_t i = 0; i < sizeof(iface_stat) / sizeof(int64_t); i++) to[i] = counterOf(st, from[i]);
    return out;
}

// The ports the reports and the console go through: dataPorts, kept
// within the per-port name and counter arrays.
inline int dataPortCount() {
    int n = rd(dataPorts);
    return n < 0 ? 0 : n > ZELKO_MAX_PORTS ? ZELKO_MAX_PORTS : n;
}

}  // namespace zelko
