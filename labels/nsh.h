// NSH service paths, keyed on {spi, si} in nsh_table.
#pragma once

#include <cstdint>

#include "core/util.h"

struct nsh_entry {
    int32_t spi;  // key
    int32_t si;   // key
    int32_t cmd;  // 1 out of a port, 2 end of chain, 3 to a neighbour
    int32_t target;
    int32_t vrf;
    uint32_t path;  // new SPI * 256 + new SI
    unsigned char dmac[6];
    unsigned char smac[6];
    uint32_t reserved;
    int64_t pack;
    int64_t byte;
};
static_assert(sizeof(nsh_entry) == 56);

namespace zelko {
struct cmd_args;
void cmd_nshifc(cmd_args& a);  // SPI, SI, port, source MAC, destination MAC, new SPI, new SI
void cmd_nshnei(cmd_args& a);  // SPI, SI, neighbour id, new SPI, new SI
void cmd_nshloc(cmd_args& a);  // SPI, SI, VRF
}  // namespace zelko
