// DPDK's rte_lpm and rte_lpm6 on the synthetic table: the yardstick for the
// prefix tree. Built only when DPDK is installed; nothing of the library
// depends on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/fib.h"

namespace zb::dpdk {

// Starts the EAL without hugepages or devices; false (with a message) when
// it cannot start here.
bool start();

// Builds the tables; next hop of prefix i is i + 1, so 0 means no match.
void build4(const std::vector<prefix4>& fib);
void build6(const std::vector<prefix6>& fib);

// Next hop for one key (tests of agreement).
uint32_t find4(uint32_t key);
uint32_t find6(const key6& key);

// Keys in rte_lpm6's byte form, converted once before timing.
std::vector<uint8_t> bytes6(const std::vector<key6>& keys);

// Looks up n keys one by one, returning the sum of next hops.
uint64_t lookup4(const uint32_t* keys, size_t n);
uint64_t lookup6(const uint8_t* keys, size_t n);
// The same with DPDK's batched calls (rte_lpm_lookupx4, rte_lpm6_lookup_bulk_func).
uint64_t lookup4x4(const uint32_t* keys, size_t n);
uint64_t lookup6bulk(const uint8_t* keys, size_t n);

}  // namespace zb::dpdk
