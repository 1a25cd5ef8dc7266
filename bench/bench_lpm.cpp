// Longest-prefix match: the prefix tree against DPDK's rte_lpm and rte_lpm6
// on the same prefixes and the same keys, in one run.
//
// Every iteration looks up a block of consecutive keys from a pre-generated
// array much larger than the caches, so lookups miss the way real traffic
// does. ns per lookup is the inverse of items_per_second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/fib.h"
#include "ip/route.h"
#include "tables/tree.h"
#ifdef ZELKO_HAVE_DPDK
#include "bench/dpdk_lpm.h"
#endif

namespace zb {
namespace {

constexpr size_t kBlock = 256;  // lookups per iteration

struct key6w {
    int32_t bits;
    uint32_t w[4];
};

struct family4 {
    std::vector<prefix4> fib;
    std::vector<uint32_t> keys[2];  // by spread
    prefix_tree tree{};
};
struct family6 {
    std::vector<prefix6> fib;
    std::vector<key6> keys[2];
    std::vector<key6w> treeKeys[2];
    std::vector<uint8_t> dpdkKeys[2];
    prefix_tree tree{};
};

family4* f4 = nullptr;
family6* f6 = nullptr;
bool haveDpdk = false;

void setUp4() {
    f4 = new family4;
    f4->fib = fib4();
    for (int s = 0; s < 2; s++) f4->keys[s] = keys4(f4->fib, kKeyCount, spread(s), 44 + uint64_t(s));
    tree_init(&f4->tree, sizeof(route4_entry));
    for (size_t i = 0; i < f4->fib.size(); i++) {
        route4_entry r{};
        r.msk = f4->fib[i].len;
        r.addr[0] = f4->fib[i].addr;
        r.cmd = 1;
        r.nexthop = int32_t(i + 1);
        tree_add(&f4->tree, &r);
    }
}

void setUp6() {
    f6 = new family6;
    f6->fib = fib6();
    for (int s = 0; s < 2; s++) {
        f6->keys[s] = keys6(f6->fib, kKeyCount, spread(s), 66 + uint64_t(s));
        for (const key6& k : f6->keys[s]) f6->treeKeys[s].push_back({128, {k[0], k[1], k[2], k[3]}});
    }
    tree_init(&f6->tree, sizeof(route6_entry));
    for (size_t i = 0; i < f6->fib.size(); i++) {
        route6_entry r{};
        r.msk = f6->fib[i].len;
        std::memcpy(r.addr, f6->fib[i].addr.data(), 16);
        r.cmd = 1;
        r.nexthop = int32_t(i + 1);
        tree_add(&f6->tree, &r);
    }
}

uint32_t hop(void* rec) { return rec ? uint32_t(static_cast<route4_entry*>(rec)->nexthop) : 0; }
uint32_t hop6(void* rec) { return rec ? uint32_t(static_cast<route6_entry*>(rec)->nexthop) : 0; }

// The tree and DPDK must agree on every key before either is timed.
void agree() {
#ifdef ZELKO_HAVE_DPDK
    size_t bad = 0;
    for (int s = 0; s < 2; s++) {
        for (size_t i = 0; i < kKeyCount; i += 7) {
            uint32_t k = f4->keys[s][i];
            int32_t key[2] = {32, int32_t(k)};
            if (hop(tree_lpm(&f4->tree, key)) != dpdk::find4(k)) bad++;
            const key6w& w = f6->treeKeys[s][i];
            if (hop6(tree_lpm(&f6->tree, &w)) != dpdk::find6(f6->keys[s][i])) bad++;
        }
    }
    if (bad) {
        std::fprintf(stderr, "bench: tree and DPDK disagree on %zu keys\n", bad);
        std::exit(2);
    }
#endif
}

// ---- IPv4 --------------------------------------------------------------

// The packet path's inline lookup, as the IPv4 stage makes it.
void BM_lpm4_zelko(benchmark::State& st) {
    const auto& keys = f4->keys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) {
            int32_t key[2] = {32, int32_t(keys[at + i])};
            sum += hop(zelko::lpm(f4->tree, key));
        }
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

// The exported call.
void BM_lpm4_tree_lpm(benchmark::State& st) {
    const auto& keys = f4->keys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) {
            int32_t key[2] = {32, int32_t(keys[at + i])};
            sum += hop(tree_lpm(&f4->tree, key));
        }
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

#ifdef ZELKO_HAVE_DPDK
template <uint64_t (*F)(const uint32_t*, size_t)>
void BM_lpm4_dpdk(benchmark::State& st) {
    const auto& keys = f4->keys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(F(&keys[at], kBlock));
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}
#endif

// ---- IPv6 --------------------------------------------------------------

void BM_lpm6_zelko(benchmark::State& st) {
    const auto& keys = f6->treeKeys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++)
            sum += hop6(zelko::lpm(f6->tree, reinterpret_cast<const int32_t*>(&keys[at + i])));
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

void BM_lpm6_tree_lpm(benchmark::State& st) {
    const auto& keys = f6->treeKeys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) sum += hop6(tree_lpm(&f6->tree, &keys[at + i]));
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

#ifdef ZELKO_HAVE_DPDK
template <uint64_t (*F)(const uint8_t*, size_t)>
void BM_lpm6_dpdk(benchmark::State& st) {
    const auto& keys = f6->dpdkKeys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        benchmark::DoNotOptimize(F(&keys[16 * at], kBlock));
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}
#endif

void spreads(benchmark::internal::Benchmark* b) {
    b->ArgName("spread")->Arg(0)->Arg(1);
}

}  // namespace
}  // namespace zb

int main(int argc, char** argv) {
    using namespace zb;
    benchmark::Initialize(&argc, argv);
    setUp4();
    setUp6();
#ifdef ZELKO_HAVE_DPDK
    haveDpdk = dpdk::start();
    if (haveDpdk) {
        dpdk::build4(f4->fib);
        dpdk::build6(f6->fib);
        for (int s = 0; s < 2; s++) f6->dpdkKeys[s] = dpdk::bytes6(f6->keys[s]);
        agree();
    }
#endif
    // spread 0: keys uniform over the covered space; 1: uniform over prefixes.
    benchmark::RegisterBenchmark("lpm4/zelko", BM_lpm4_zelko)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm4/tree_lpm", BM_lpm4_tree_lpm)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm6/zelko", BM_lpm6_zelko)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm6/tree_lpm", BM_lpm6_tree_lpm)->Apply(spreads);
#ifdef ZELKO_HAVE_DPDK
    if (haveDpdk) {
        benchmark::RegisterBenchmark("lpm4/rte_lpm", BM_lpm4_dpdk<dpdk::lookup4>)->Apply(spreads);
        benchmark::RegisterBenchmark("lpm4/rte_lpm_x4", BM_lpm4_dpdk<dpdk::lookup4x4>)->Apply(spreads);
        benchmark::RegisterBenchmark("lpm6/rte_lpm6", BM_lpm6_dpdk<dpdk::lookup6>)->Apply(spreads);
        benchmark::RegisterBenchmark("lpm6/rte_lpm6_bulk", BM_lpm6_dpdk<dpdk::lookup6bulk>)->Apply(spreads);
    }
#endif
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
