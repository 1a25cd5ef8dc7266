// DPDK's LPM tables over the synthetic routing table.
#include "bench/dpdk_lpm.h"

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_lpm.h>
#include <rte_lpm6.h>

#include <cstdio>
#include <cstdlib>

namespace zb::dpdk {

namespace {
rte_lpm* lpm4 = nullptr;
rte_lpm6* lpm6 = nullptr;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, rte_strerror(rte_errno));
    std::exit(2);
}

void toBytes(const std::array<uint32_t, 4>& w, uint8_t* out) {
    for (int i = 0; i < 16; i++) out[i] = uint8_t(w[size_t(i / 4)] >> (24 - 8 * (i % 4)));
}
}  // namespace

bool start() {
    // No hugepages, no devices, no shared runtime files: a benchmark that
    // runs anywhere. rte_lpm6 with a full table needs the memory.
    const char* args[] = {"bench_lpm", "--no-huge", "--no-pci", "-m", "4096", "--no-shconf", "-l", "0",
                          "--log-level=lib.*:error"};
    int argc = int(sizeof args / sizeof *args);
    if (rte_eal_init(argc, const_cast<char**>(args)) < 0) {
        std::fprintf(stderr, "bench: DPDK EAL did not start: %s\n", rte_strerror(rte_errno));
        return false;
    }
    return true;
}

void build4(const std::vector<prefix4>& fib) {
    rte_lpm_config c{};
    c.max_rules = uint32_t(fib.size() + 1024);
    c.number_tbl8s = 65536;
    lpm4 = rte_lpm_create("fib4", 0, &c);
    if (!lpm4) die("rte_lpm_create");
    for (size_t i = 0; i < fib.size(); i++)
        if (rte_lpm_add(lpm4, fib[i].addr, uint8_t(fib[i].len), uint32_t(i + 1)) < 0) die("rte_lpm_add");
}

void build6(const std::vector<prefix6>& fib) {
    rte_lpm6_config c{};
    c.max_rules = uint32_t(fib.size() + 1024);
    c.number_tbl8s = 1u << 20;
    lpm6 = rte_lpm6_create("fib6", 0, &c);
    if (!lpm6) die("rte_lpm6_create");
    uint8_t ip[16];
    for (size_t i = 0; i < fib.size(); i++) {
        toBytes(fib[i].addr, ip);
        if (rte_lpm6_add(lpm6, ip, uint8_t(fib[i].len), uint32_t(i + 1)) < 0) die("rte_lpm6_add");
    }
}

uint32_t find4(uint32_t key) {
    uint32_t nh = 0;
    return rte_lpm_lookup(lpm4, key, &nh) == 0 ? nh : 0;
}

uint32_t find6(const key6& key) {
    uint8_t ip[16];
    toBytes(key, ip);
    uint32_t nh = 0;
    return rte_lpm6_lookup(lpm6, ip, &nh) == 0 ? nh : 0;
}

std::vector<uint8_t> bytes6(const std::vector<key6>& keys) {
    std::vector<uint8_t> out(keys.size() * 16);
    for (size_t i = 0; i < keys.size(); i++) toBytes(keys[i], &out[i * 16]);
    return out;
}

uint64_t lookup4(const uint32_t* keys, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t nh = 0;
        if (rte_lpm_lookup(lpm4, keys[i], &nh) == 0) sum += nh;
    }
    return sum;
}

uint64_t lookup4x4(const uint32_t* keys, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        uint32_t hop[4];
        xmm_t ip = _mm_loadu_si128(reinterpret_cast<const __m128i*>(keys + i));
        rte_lpm_lookupx4(lpm4, ip, hop, 0);
        sum += hop[0] + hop[1] + hop[2] + hop[3];
    }
    return sum;
}

uint64_t lookup6(const uint8_t* keys, size_t n) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t nh = 0;
        if (rte_lpm6_lookup(lpm6, keys + 16 * i, &nh) == 0) sum += nh;
    }
    return sum;
}

uint64_t lookup6bulk(const uint8_t* keys, size_t n) {
    uint64_t sum = 0;
    int32_t hops[64];
    for (size_t i = 0; i < n; i += 64) {
        unsigned m = unsigned(n - i < 64 ? n - i : 64);
        auto* ips = reinterpret_cast<uint8_t(*)[RTE_LPM6_IPV6_ADDR_SIZE]>(const_cast<uint8_t*>(keys + 16 * i));
        rte_lpm6_lookup_bulk_func(lpm6, ips, hops, m);
        for (unsigned j = 0; j < m; j++)
            if (hops[j] > 0) sum += uint32_t(hops[j]);
    }
    return sum;
}

}  // namespace zb::dpdk
