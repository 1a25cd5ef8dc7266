// Memory of a provider edge's many small tables: resident bytes per VRF
// (empty, and with ten customer routes) and per configured port, measured
// from the process's resident set as the controller's commands build them.
// One pass each (the figure is memory, not time); the breakdown counters say
// where a routed VRF's bytes go: the VRF record, the prefix tree's nodes and
// stride caches, the route records and the lookup index. Run each benchmark
// in a process of its own (bench/run does): what one frees stays resident
// and the next would build on it unseen.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/rig.h"
#include "ip/forward.h"
#include "ip/route.h"
#include "core/port.h"
#include "tables/counters.h"
#include "tables/lpm.h"
#include "tables/tree.h"

namespace zb {
namespace {

constexpr int kVrfs = 10'000;
constexpr int kRoutes = 10;
constexpr int kPortCount = 1'000;
constexpr int kFirstVrf = 100;
constexpr int kFirstPort = 1000;
constexpr int kVrf6s = 1'000;

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}

struct treeBytes {
    long nodes = 0, caches = 0;
};
void measure(const prefix_node* n, treeBytes& t, bool root = true) {
    if (!n) return;
    if (!root) t.nodes += long(sizeof(prefix_node));
    if (n->cache) t.caches += 256 * long(sizeof(prefix_node*));
    measure(n->zero, t, false);
    measure(n->one, t, false);
}

// A bench whose commands installed nothing would measure nothing.
void routesIn(prefix_tree& tree) {
    int n = 0;
    zelko::forEach<int32_t>(tree, [&](int32_t&) { n++; });
    if (n != kRoutes) fail("a VRF holds " + std::to_string(n) + " routes, not " + std::to_string(kRoutes));
}

void command(char* line, const char* fmt, int a, int b, int c) {
    std::snprintf(line, 160, fmt, a, b, c);
    doOneCommand(&commandContext(), line);
}

// 10,000 IPv4 VRFs, then ten routes in each (one /16 of the VRF's own, ten
// /24s in it: a typical small customer), then 1,000 ports routed in VRF 1,
// then 1,000 IPv6 VRFs with ten routes each. Nothing is freed in between, so
// each step's growth of the resident set is what it built.
void BM_scale(benchmark::State& st) {
    char line[160];
    for (auto _ : st) {
        st.PauseTiming();
        startLibrary();
        const long rss0 = residentBytes();
        for (int v = 0; v < kVrfs; v++)
            if (!zelko::vrf4(kFirstVrf + v)) fail("no VRF");
        const long rss1 = residentBytes();
        const size_t pool1 = zelko::countedPoolBytes();
        for (int v = 0; v < kVrfs; v++)
            for (int r = 0; r < kRoutes; r++)
                command(line, "route4 add 10.%d.%d.0 24 4096 0.0.0.0 %d", v % 250, r, kFirstVrf + v);
        const long rss2 = residentBytes();
        const size_t pool2 = zelko::countedPoolBytes();
        for (int p = 0; p < kPortCount; p++) command(line, "portvrf add %d %d %d", kFirstPort + p, 1, 0);
        const long rss3 = residentBytes();
        // IPv6: ten /64s in a /48 of each VRF's own; a /64 passes eight
        // stride tops, each with its cache.
        for (int v = 0; v < kVrf6s; v++)
            if (!zelko::vrf6(kFirstVrf + v)) fail("no VRF");
        const long rss4 = residentBytes();
        for (int v = 0; v < kVrf6s; v++)
            for (int r = 0; r < kRoutes; r++)
                command(line, "route6 add 2001:db8:%x:%x:: 64 4096 :: %d", v, r, kFirstVrf + v);
        const long rss5 = residentBytes();
        st.ResumeTiming();

        treeBytes t;
        double index = 0;
        for (int v = 0; v < kVrfs; v++) {
            vrf2rib_entry* e = zelko::findVrf(vrf2rib4_table, kFirstVrf + v);
            if (!e) fail("a VRF went missing");
            measure(&e->routes.root, t);
            index += double(zelko::lpmBytes(e->routes));
            routesIn(e->routes);
        }
        st.counters["empty_vrf_bytes"] = double(rss1 - rss0) / kVrfs;
        st.counters["vrf_bytes"] = double(rss2 - rss0) / kVrfs;
        st.counters["routes_bytes"] = double(rss2 - rss1) / kVrfs;
        st.counters["port_bytes"] = double(rss3 - rss2) / kPortCount;
        st.counters["vrf_record"] = double(sizeof(vrf2rib_entry));
        st.counters["port_record"] = double(sizeof(port2vrf_entry));
        st.counters["tree_nodes_bytes"] = double(t.nodes) / kVrfs;
        st.counters["tree_caches_bytes"] = double(t.caches) / kVrfs;
        st.counters["index_bytes"] = index / kVrfs;
        st.counters["records_bytes"] = double(pool2 - pool1) / kVrfs;  // route records' slots, by whole chunks

        treeBytes t6;
        double index6 = 0;
        for (int v = 0; v < kVrf6s; v++) {
            vrf2rib_entry* e = zelko::findVrf(vrf2rib6_table, kFirstVrf + v);
            if (!e) fail("a VRF went missing");
            measure(&e->routes.root, t6);
            index6 += double(zelko::lpmBytes(e->routes));
            routesIn(e->routes);
        }
        st.counters["empty_vrf6_bytes"] = double(rss4 - rss3) / kVrf6s;
        st.counters["vrf6_bytes"] = double(rss5 - rss3) / kVrf6s;
        st.counters["routes6_bytes"] = double(rss5 - rss4) / kVrf6s;
        st.counters["tree6_nodes_bytes"] = double(t6.nodes) / kVrf6s;
        st.counters["tree6_caches_bytes"] = double(t6.caches) / kVrf6s;
        st.counters["index6_bytes"] = index6 / kVrf6s;
    }
}
BENCHMARK(BM_scale)->Name("memory/scale")->Iterations(1)->Unit(benchmark::kMillisecond);

// The synthetic full IPv4 table (1 M prefixes) through the commands, in one
// VRF: resident bytes per route, all of it (tree, records, index).
void BM_full4(benchmark::State& st) {
    const std::vector<prefix4> fib = fib4();
    for (auto _ : st) {
        st.PauseTiming();
        startLibrary();
        buildNetwork();
        std::vector<std::string> lines = routeLines4(fib);
        const long rss0 = residentBytes();
        st.ResumeTiming();
        runAll(lines);
        st.PauseTiming();
        const long rss1 = residentBytes();
        vrf2rib_entry* e = zelko::findVrf(vrf2rib4_table, kVrf);
        if (!e) fail("no VRF");
        treeBytes t;
        measure(&e->routes.root, t);
        st.counters["route_bytes"] = double(rss1 - rss0) / double(fib.size());
        st.counters["tree_bytes"] = double(t.nodes + t.caches) / double(fib.size());
        st.counters["index_bytes"] = double(zelko::lpmBytes(e->routes)) / double(fib.size());
        st.ResumeTiming();
    }
}
BENCHMARK(BM_full4)->Name("memory/full4")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb

BENCHMARK_MAIN();
