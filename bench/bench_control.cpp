// Command throughput: how fast the controller can load and withdraw a full
// Internet table and a large neighbour set through doOneCommand. The lines
// are formatted before the clock starts; items_per_second is commands per
// second. Grace times are kept as in real use: removed records go to the
// retire list and are freed by later commands.
#include <benchmark/benchmark.h>

#include "bench/rig.h"
#include "ip/acl.h"
#include "tables/retire.h"
#include "tables/tree.h"

namespace zb {
namespace {

const std::vector<prefix4>& table4() {
    static const std::vector<prefix4> t = fib4();
    return t;
}

void fresh() {
    startLibrary();
    buildNetwork();
}

// A full table loaded, then withdrawn. Without index the trees keep no
// lookup index, which leaves the share of the command path, the prefix
// tree and the records: the index's share is the difference.
template <bool index>
void BM_route4_add(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        fresh();
        zelko::setIndexUpkeep(index);
        std::vector<std::string> lines = routeLines4(table4());
        st.ResumeTiming();
        runAll(lines);
    }
    zelko::setIndexUpkeep(true);
    st.SetItemsProcessed(int64_t(st.iterations() * table4().size()));
}

template <bool index>
void BM_route4_del(benchmark::State& st) {
    for (auto _ : st) {
        st.PauseTiming();
        fresh();
        zelko::setIndexUpkeep(index);
        std::vector<std::string> adds = routeLines4(table4());
        runAll(adds);
        std::vector<std::string> lines = routeLines4(table4(), true);
        st.ResumeTiming();
        runAll(lines);
    }
    zelko::setIndexUpkeep(true);
    st.counters["retired"] = double(zelko::retiredCount());
    st.SetItemsProcessed(int64_t(st.iterations() * table4().size()));
}

void BM_neigh4_add(benchmark::State& st) {
    constexpr int kCount = 100'000;
    for (auto _ : st) {
        st.PauseTiming();
        fresh();
        std::vector<std::string> lines;
        lines.reserve(kCount);
        for (int i = 0; i < kCount; i++) {
            uint32_t a = 0x64000000u + uint32_t(i) * 4 + 1;  // inside 100.0.0.0/8
            lines.push_back("neigh4 add " + std::to_string(10000 + i) + " " + addrText(a) +
                            " 02:00:00:00:00:02 1 02:00:00:00:00:01 " + std::to_string(kRxPorts + i % 8));
        }
        st.ResumeTiming();
        runAll(lines);
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kCount));
}

// An access list of 10,000 rules loaded one line at a time, in seq order,
// until it is compiled (as the command thread does once no line waits).
void BM_inacl4_add(benchmark::State& st) {
    constexpr int kCount = 10'000;
    for (auto _ : st) {
        st.PauseTiming();
        fresh();
        std::vector<std::string> lines;
        lines.reserve(kCount);
        for (int i = 0; i < kCount; i++)
            lines.push_back("inacl4 add 0 " + std::to_string(10 * (i + 1)) + " deny 6 255 0.0.0.0 0.0.0.0 " +
                            addrText(0x0A000000u + uint32_t(i)) + " 255.255.255.255 0 0 " +
                            std::to_string(i % 1000) + " 65535 0 0 0 0 0 0");
        st.ResumeTiming();
        runAll(lines);
        zelko::aclSettle();
    }
    st.SetItemsProcessed(int64_t(st.iterations() * kCount));
}

BENCHMARK(BM_route4_add<true>)->Name("control/route4_add")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_route4_del<true>)->Name("control/route4_del")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_route4_add<false>)->Name("control/route4_add_tree")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_route4_del<false>)->Name("control/route4_del_tree")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_neigh4_add)->Name("control/neigh4_add")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_inacl4_add)->Name("control/inacl4_add")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zb

BENCHMARK_MAIN();
