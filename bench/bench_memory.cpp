// Memory of a provider edge's many small tables: resident bytes per VRF
// (empty, and with ten customer routes) and per configured port, measured
// from the process's resident set as the controller's commands build them.
// One pass each (the figure is memory, not time); the breakdown counters say
// where a routed VRF's bytes go: the VRF record, the prefix tree's nodes and
// stride caches, the route records and the lookup index.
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

void command(char* line, const char* fmt, int a, int b, int c) {
    std::snprintf(line, 160, fmt, a, b, c);
    doOneCommand(&commandContext(), line);
}

// 10,000 IPv4 VRFs, then ten routes in each (one /16 of the VRF's own, ten
// /24s in it: a typical small customer), then 1,000 ports routed in VRF 1.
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
        st.ResumeTiming();

        treeBytes t;
        double index = 0;
        for (int v = 0; v < kVrfs; v++) {
            vrf2rib_entry* e = zelko::findVrf(vrf2rib4_table, kFirstVrf + v);
            if (!e) fail("a VRF went missing");
            measure(&e->routes.root, t);
            index += double(zelko::lpmBytes(e->routes));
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
    }
}
BENCHMARK(BM_scale)->Name("memory/scale")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zb

BENCHMARK_MAIN();
