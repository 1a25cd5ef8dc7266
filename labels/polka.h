// PolKA: per-port node polynomials (polkaPoly_table, mpolkaPoly_table) and
// the per-VRF index lists that map a remainder to a neighbour.
#pragma once

#include <cstdint>

#include "core/util.h"

struct polkaPoly_entry {
    int32_t port;  // key
    uint32_t reserved;
    int64_t pack;
    int64_t byte;
    uint32_t crcTable[256];  // CRC of the node polynomial, one 16-bit value per entry
};
static_assert(sizeof(polkaPoly_entry) == 1048);

// A record of a VRF's polkaIdx list.
struct polkaIdx_entry {
    int32_t index;  // key
    int32_t nexthop;
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(polkaIdx_entry) == 24);

// Fills table (256 entries) with the CRC-16 table of polynomial poly; only
// its low 16 bits count.
ZELKO_EXPORT void crc16mktab(uint32_t* table, int32_t poly);

namespace zelko {
struct cmd_args;
void cmd_polkapoly(cmd_args& a);   // port, polynomial
void cmd_mpolkapoly(cmd_args& a);
void cmd_polkaidx(cmd_args& a);    // index, VRF, neighbour id
void cmd_mpolkaidx(cmd_args& a);
}  // namespace zelko
