// Inspection sessions of a port's inspect4 / inspect6 tables, written as
// the flow looks when it arrives on the port.
#pragma once

#include <cstdint>

#include "core/util.h"

struct inspect4_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr;
    uint32_t trgAddr;
    int32_t proto;
    int64_t rxPack;
    int64_t rxByte;
    int64_t txPack;
    int64_t txByte;
};
static_assert(sizeof(inspect4_entry) == 56);

struct inspect6_entry {
    int32_t srcPort;
    int32_t trgPort;
    uint32_t srcAddr[4];
    uint32_t trgAddr[4];
    int32_t proto;
    int64_t rxPack;
    int64_t rxByte;
    int64_t txPack;
    int64_t txByte;
};
static_assert(sizeof(inspect6_entry) == 80);

namespace zelko {
constexpr int kInspect4Key = 5;
constexpr int kInspect6Key = 11;
}  // namespace zelko
