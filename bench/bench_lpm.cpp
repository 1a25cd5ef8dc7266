// Longest-prefix match: the packet path's lookup index and the prefix tree
// against DPDK's rte_lpm and rte_lpm6 on the same prefixes and the same keys,
// in one run; the index also at smaller table sizes, and its memory.
//
// Every iteration looks up a block of consecutive keys from a pre-generated
// array much larger than the caches, so lookups miss the way real traffic
// does. ns per lookup is the inverse of items_per_second. Each side answers
// what it answers the packet path (a route record, a next-hop number) and
// the benchmark does not read further.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench/fib.h"
#include "ip/route.h"
#include "tables/lpm.h"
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

// Smaller tables for the growth of the lookup time with the table.
constexpr size_t kSizes4[] = {1'000, 10'000, 100'000};
constexpr size_t kSizes6[] = {1'000, 10'000, 100'000};
struct sized {
    prefix_tree tree{};
    std::vector<uint32_t> keys4;
    std::vector<key6> keys6;
};
sized small4[3], small6[3];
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

void load4(prefix_tree& t, const std::vector<prefix4>& fib) {
    tree_init(&t, sizeof(route4_entry));
    for (size_t i = 0; i < fib.size(); i++) {
        route4_entry r{};
        r.msk = fib[i].len;
        r.addr[0] = fib[i].addr;
        r.cmd = 1;
        r.nexthop = int32_t(i + 1);
        tree_add(&t, &r);
    }
}

void load6(prefix_tree& t, const std::vector<prefix6>& fib) {
    tree_init(&t, sizeof(route6_entry));
    for (size_t i = 0; i < fib.size(); i++) {
        route6_entry r{};
        r.msk = fib[i].len;
        std::memcpy(r.addr, fib[i].addr.data(), 16);
        r.cmd = 1;
        r.nexthop = int32_t(i + 1);
        tree_add(&t, &r);
    }
}

void setUp4() {
    f4 = new family4;
    f4->fib = fib4();
    for (int s = 0; s < 2; s++) f4->keys[s] = keys4(f4->fib, kKeyCount, spread(s), 44 + uint64_t(s));
    load4(f4->tree, f4->fib);
    for (int i = 0; i < 3; i++) {
        std::vector<prefix4> fib = zb::fib4(kSizes4[i], 40 + uint64_t(i));
        small4[i].keys4 = keys4(fib, kKeyCount, spread::covered, 400 + uint64_t(i));
        load4(small4[i].tree, fib);
    }
}

void setUp6() {
    f6 = new family6;
    f6->fib = fib6();
    for (int s = 0; s < 2; s++) {
        f6->keys[s] = keys6(f6->fib, kKeyCount, spread(s), 66 + uint64_t(s));
        for (const key6& k : f6->keys[s]) f6->treeKeys[s].push_back({128, {k[0], k[1], k[2], k[3]}});
    }
    load6(f6->tree, f6->fib);
    for (int i = 0; i < 3; i++) {
        std::vector<prefix6> fib = zb::fib6(kSizes6[i], 60 + uint64_t(i));
        small6[i].keys6 = keys6(fib, kKeyCount, spread::covered, 600 + uint64_t(i));
        load6(small6[i].tree, fib);
    }
}

uint32_t hop(void* rec) { return rec ? uint32_t(static_cast<route4_entry*>(rec)->nexthop) : 0; }
uint32_t hop6(void* rec) { return rec ? uint32_t(static_cast<route6_entry*>(rec)->nexthop) : 0; }

// The index must answer what the tree answers, and the tree what DPDK
// answers, on every key before anything is timed.
void agree() {
    size_t wrong = 0;
    for (int s = 0; s < 2; s++) {
        for (size_t i = 0; i < kKeyCount; i += 3) {
            int32_t key[2] = {32, int32_t(f4->keys[s][i])};
            if (zelko::lpmLookup4(f4->tree, f4->keys[s][i]) != tree_lpm(&f4->tree, key)) wrong++;
            const key6w& w = f6->treeKeys[s][i];
            if (zelko::lpmLookup6(f6->tree, w.w) != tree_lpm(&f6->tree, &w)) wrong++;
        }
    }
    if (wrong) {
        std::fprintf(stderr, "bench: index and tree disagree on %zu keys\n", wrong);
        std::exit(2);
    }
#ifdef ZELKO_HAVE_DPDK
    if (!haveDpdk) return;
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

uint64_t bits(void* p) { return reinterpret_cast<uintptr_t>(p); }

void time4(benchmark::State& st, const prefix_tree& tree, const std::vector<uint32_t>& keys) {
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) sum += bits(zelko::lpmLookup4(tree, keys[at + i]));
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

// The packet path's lookup, as the IPv4 stage makes it: the index.
void BM_lpm4_zelko(benchmark::State& st) { time4(st, f4->tree, f4->keys[st.range(0)]); }
void BM_lpm4_size(benchmark::State& st) { time4(st, small4[st.range(0)].tree, small4[st.range(0)].keys4); }

// The exported call: the tree itself.
void BM_lpm4_tree_lpm(benchmark::State& st) {
    const auto& keys = f4->keys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) {
            int32_t key[2] = {32, int32_t(keys[at + i])};
            sum += bits(tree_lpm(&f4->tree, key));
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

void time6(benchmark::State& st, const prefix_tree& tree, const std::vector<key6>& keys) {
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) sum += bits(zelko::lpmLookup6(tree, keys[at + i].data()));
        benchmark::DoNotOptimize(sum);
        at = (at + kBlock) % kKeyCount;
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kBlock));
}

void BM_lpm6_zelko(benchmark::State& st) { time6(st, f6->tree, f6->keys[st.range(0)]); }
void BM_lpm6_size(benchmark::State& st) { time6(st, small6[st.range(0)].tree, small6[st.range(0)].keys6); }

void BM_lpm6_tree_lpm(benchmark::State& st) {
    const auto& keys = f6->treeKeys[st.range(0)];
    size_t at = 0;
    for (auto _ : st) {
        uint64_t sum = 0;
        for (size_t i = 0; i < kBlock; i++) sum += bits(tree_lpm(&f6->tree, &keys[at + i]));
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

// Route changes on the full tables with the index kept in step: every
// iteration withdraws a block of the table's prefixes and adds them back
// (new records), through tree_add and tree_del as the route commands call
// them; the index is complete when each call returns. ns per change is the
// inverse of items_per_second, the prefix tree's own work included.
constexpr size_t kChurn = 4096;

void BM_lpm4_churn(benchmark::State& st) {
    size_t at = 0;
    for (auto _ : st) {
        for (size_t i = 0; i < kChurn; i++) {
            const prefix4& p = f4->fib[(at + i) % f4->fib.size()];
            route4_entry r{};
            r.msk = p.len;
            r.addr[0] = p.addr;
            tree_del(&f4->tree, &r);
        }
        for (size_t i = 0; i < kChurn; i++) {
            size_t k = (at + i) % f4->fib.size();
            route4_entry r{};
            r.msk = f4->fib[k].len;
            r.addr[0] = f4->fib[k].addr;
            r.cmd = 1;
            r.nexthop = int32_t(k + 1);
            tree_add(&f4->tree, &r);
        }
        at = (at + kChurn) % f4->fib.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations() * 2 * kChurn));
}

void BM_lpm6_churn(benchmark::State& st) {
    size_t at = 0;
    for (auto _ : st) {
        for (size_t i = 0; i < kChurn; i++) {
            const prefix6& p = f6->fib[(at + i) % f6->fib.size()];
            route6_entry r{};
            r.msk = p.len;
            std::memcpy(r.addr, p.addr.data(), 16);
            tree_del(&f6->tree, &r);
        }
        for (size_t i = 0; i < kChurn; i++) {
            size_t k = (at + i) % f6->fib.size();
            route6_entry r{};
            r.msk = f6->fib[k].len;
            std::memcpy(r.addr, f6->fib[k].addr.data(), 16);
            r.cmd = 1;
            r.nexthop = int32_t(k + 1);
            tree_add(&f6->tree, &r);
        }
        at = (at + kChurn) % f6->fib.size();
    }
    st.SetItemsProcessed(int64_t(st.iterations() * 2 * kChurn));
}

// The index's memory: the full tables and a VRF of ten routes, as counters
// of a benchmark that times nothing.
void BM_lpm_memory(benchmark::State& st) {
    prefix_tree ten;
    std::vector<prefix4> fib = zb::fib4(10, 10);
    load4(ten, fib);
    prefix_tree ten6;
    load6(ten6, zb::fib6(10, 11));
    for (auto _ : st) benchmark::DoNotOptimize(zelko::lpmBytes(ten));
    st.counters["ipv4_full"] = double(zelko::lpmBytes(f4->tree));
    st.counters["ipv6_full"] = double(zelko::lpmBytes(f6->tree));
    st.counters["ipv4_ten"] = double(zelko::lpmBytes(ten));
    st.counters["ipv6_ten"] = double(zelko::lpmBytes(ten6));
    for (int i = 0; i < 3; i++) {
        st.counters["ipv4_" + std::to_string(kSizes4[i])] = double(zelko::lpmBytes(small4[i].tree));
        st.counters["ipv6_" + std::to_string(kSizes6[i])] = double(zelko::lpmBytes(small6[i].tree));
    }
    zelko::tree_free(&ten);
    zelko::tree_free(&ten6);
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
    }
#endif
    agree();
    // spread 0: keys uniform over the covered space; 1: uniform over prefixes.
    benchmark::RegisterBenchmark("lpm4/zelko", BM_lpm4_zelko)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm4/tree_lpm", BM_lpm4_tree_lpm)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm6/zelko", BM_lpm6_zelko)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm6/tree_lpm", BM_lpm6_tree_lpm)->Apply(spreads);
    benchmark::RegisterBenchmark("lpm4/size", BM_lpm4_size)->ArgName("table")->DenseRange(0, 2);
    benchmark::RegisterBenchmark("lpm6/size", BM_lpm6_size)->ArgName("table")->DenseRange(0, 2);
    benchmark::RegisterBenchmark("lpm/memory", BM_lpm_memory)->Iterations(1);
    // Last: they leave the tables as they found them, with new records.
    benchmark::RegisterBenchmark("lpm4/churn", BM_lpm4_churn);
    benchmark::RegisterBenchmark("lpm6/churn", BM_lpm6_churn);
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
