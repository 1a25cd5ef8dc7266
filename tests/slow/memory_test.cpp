// The command thread over a long run: a million routes and a hundred
// thousand neighbours added and deleted, twice. Once the grace times have
// passed, every record must be freed: the heap is back where it started
// but for what stays by design, the route tree's nodes and caches (a tree
// only grows; a prefix added again reuses them). A table's capacity (steps
// of 256 records, 512 of hysteresis) is a figure, not memory: a table whose
// records are gone holds nothing but its head. The second round must then
// end exactly where the first did.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ip/forward.h"
#include "ip/route.h"
#include "tables/counters.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tables/tree.h"
#include "tests/fixture/fixture.h"

namespace zt {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' allocators keep their own books
#else
constexpr bool kSanitized = false;
#endif

constexpr int kRoutes = 1'000'000;
constexpr int kNeighbours = 100'000;

// The allocator's books and the record pools, which map their own memory.
long heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return long(m.uordblks + m.hblkhd + zelko::countedPoolBytes());
}

// A tree's nodes and lookup caches, in bytes.
struct treeSize {
    long nodes = 0, caches = 0;
};
void measure(const prefix_node* n, treeSize& t, bool root = true) {
    if (!n) return;
    if (!root) t.nodes += long(sizeof(prefix_node));
    if (n->cache) t.caches += 256 * long(sizeof(prefix_node*));
    measure(n->zero, t, false);
    measure(n->one, t, false);
}
// Nodes and caches come from 2 MB chunks aligned to 2 MB; the allocator
// maps such a block with room to align it and books the whole mapping.
long slabBooked(const treeSize& t) {
    constexpr long chunk = 2L << 20;
    long chunks = (t.nodes + chunk - 1) / chunk + (t.caches + chunk - 1) / chunk;
    return chunks * 2 * chunk;
}

class CommandThreadMemory : public Dataplane {
protected:
    void run(const char* fmt, unsigned a, unsigned b = 0) {
        std::snprintf(line, sizeof line, fmt, a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, b);
        doOneCommand(&cmdc, line);
    }

    // Adds and deletes everything; returns the heap's peak.
    long round() {
        for (unsigned i = 0; i < kRoutes; i++) run("route4 add %u.%u.%u.%u 24 %u 0.0.0.0 1", 0x10000000u + (i << 8), 4096 + i % kNeighbours);
        for (unsigned i = 0; i < kNeighbours; i++)
            run("neigh4 add %5$u %u.%u.%u.%u 02:00:00:00:00:0d 1 02:00:00:00:00:05 1", 0xAC100000u + i, 4096 + i);
        long peak = heapInUse();
        for (unsigned i = 0; i < kRoutes; i++) run("route4 del %u.%u.%u.%u 24 0 0.0.0.0 1", 0x10000000u + (i << 8));
        for (unsigned i = 0; i < kNeighbours; i++) run("neigh4 del %5$u %u.%u.%u.%u x 1", 0xAC100000u + i, 4096 + i);
        settle();
        return peak;
    }

    // Past both grace times, and one more write so the command thread frees
    // what was retired.
    void settle() {
        for (int i = 0; i < 100 && zelko::retiredCount(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            run("route4 del %u.%u.%u.%u 32 0 0.0.0.0 1", 0x01020304u);
        }
        ASSERT_EQ(zelko::retiredCount(), 0u);
    }

    char line[160];
};

TEST_F(CommandThreadMemory, MillionRoutesAndHundredThousandNeighboursGiveTheirMemoryBack) {
    if (kSanitized) GTEST_SKIP() << "heap figures need the plain allocator; the leak checker covers sanitizer builds";
    // The VRF and the ports exist before the baseline, as on a running router.
    cmds({"portvrf add 0 1", "portvrf add 1 1"});
    run("route4 add %u.%u.%u.%u 24 %u 0.0.0.0 1", 0x01020300u, 4096);
    run("route4 del %u.%u.%u.%u 24 0 0.0.0.0 1", 0x01020300u);
    settle();
    malloc_trim(0);
    const long base = heapInUse();

    auto start = std::chrono::steady_clock::now();
    const long peak1 = round();
    const long after1 = heapInUse();
    vrf2rib_entry* vrf = zelko::findVrf(vrf2rib4_table, 1);
    ASSERT_NE(vrf, nullptr);
    treeSize t;
    measure(&vrf->routes.root, t);
    const long tree = slabBooked(t);
    const long peak2 = round();
    const long after2 = heapInUse();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const long left = after1 - base - tree;
    std::printf("heap: start %ld, peak %ld / %ld, after round 1 %ld (tree nodes %ld and caches %ld in slabs booked "
                "at %ld, rest %ld), after round 2 %ld; %.1f s for both rounds\n",
                base, peak1, peak2, after1, t.nodes, t.caches, tree, left, after2, secs);
    EXPECT_GT(peak1 - after1, long(kRoutes) * long(sizeof(route4_entry))) << "the route records were not freed";
    // The rest is the allocator's rounding, the two slabs' first chunks,
    // which may predate the baseline, and the one chunk the record pool
    // keeps: nothing per route or neighbour (that
    // would be 80 MB and more). Below zero it is the slab estimate's own
    // slack (a chunk booked at twice its size) and the retire list, which
    // gives its ring back once drained.
    EXPECT_LT(left, 9L << 20);
    EXPECT_GT(left, -(16L << 20));
    EXPECT_LT(std::labs(after2 - after1), 64L << 10);
}

}  // namespace
}  // namespace zt

namespace zt {
namespace {

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}

using ScaleMemory = CommandThreadMemory;

// A provider edge carries thousands of VRFs and ports, most of them small:
// an entry costs its record and what it holds, not room in every bucket of
// its sub-tables. The record sizes are fixed (a VRF entry is 18,624 bytes, a
// port entry 15,048); everything above them is what the entry holds. A port
// entry is mostly zero until configured, and its unwritten pages are never
// backed: a new port costs the one page its settings are on.
TEST_F(ScaleMemory, TenThousandVrfsWithTenRoutesAndAThousandPorts) {
    if (kSanitized) GTEST_SKIP() << "heap figures need the plain allocator";
    constexpr int kVrfs = 10'000, kPorts = 1'000, kVrf6s = 1'000;
    settle();
    malloc_trim(0);
    const long heap0 = heapInUse(), rss0 = residentBytes();

    for (int v = 0; v < kVrfs; v++) ASSERT_NE(zelko::vrf4(100 + v), nullptr);
    settle();  // what waits in the retire list is not what the entries hold
    const long heap1 = heapInUse(), rss1 = residentBytes();

    // Ten customer prefixes per VRF, one /16 of each VRF's own.
    for (int v = 0; v < kVrfs; v++)
        for (int r = 0; r < 10; r++) {
            std::snprintf(line, sizeof line, "route4 add 10.%d.%d.0 24 4096 0.0.0.0 %d", v % 250, r, 100 + v);
            doOneCommand(&cmdc, line);
        }
    settle();
    const long heap2 = heapInUse(), rss2 = residentBytes();
    treeSize trees;
    for (int v = 0; v < kVrfs; v++) measure(&zelko::findVrf(vrf2rib4_table, 100 + v)->routes.root, trees);
    long routeRecords = 0;
    for (int v = 0; v < kVrfs; v++)
        zelko::forEach<route4_entry>(zelko::findVrf(vrf2rib4_table, 100 + v)->routes,
                                     [&](route4_entry&) { routeRecords += 128; });  // 80 bytes in a 128-byte slot
    EXPECT_EQ(routeRecords, 128L * 10 * kVrfs);

    for (int v = 0; v < kVrf6s; v++) ASSERT_NE(zelko::vrf6(100 + v), nullptr);
    settle();
    const long heap3 = heapInUse(), rss3 = residentBytes();

    for (int p = 0; p < kPorts; p++) {
        std::snprintf(line, sizeof line, "portvrf add %d 1", 1000 + p);
        doOneCommand(&cmdc, line);
    }
    settle();
    const long heap4 = heapInUse(), rss4 = residentBytes();

    const double emptyVrf = double(heap1 - heap0) / kVrfs, emptyVrfRss = double(rss1 - rss0) / kVrfs;
    const double tree = double(trees.nodes + trees.caches + routeRecords) / kVrfs;
    const double routedRss = double(rss2 - rss0) / kVrfs;
    const double emptyVrf6 = double(heap3 - heap2) / kVrf6s;
    const double port = double(heap4 - heap3) / kPorts, portRss = double(rss4 - rss3) / kPorts;
    std::printf("%d IPv4 VRFs: empty %.0f bytes each on the heap (%.0f resident); ten routes add %.0f bytes of tree "
                "(nodes %ld, caches %ld, records %ld in all), %.0f bytes each resident in all (heap %+ld); "
                "%d IPv6 VRFs: %.0f bytes each; %d ports: %.0f bytes each, %.0f resident\n",
                kVrfs, emptyVrf, emptyVrfRss, tree, trees.nodes, trees.caches, routeRecords, routedRss, heap2 - heap1,
                kVrf6s, emptyVrf6, kPorts, port, portRss);
    // The record and the allocator's word; every sub-table empty and free.
    EXPECT_LT(emptyVrf, sizeof(vrf2rib_entry) + 256.0);
    EXPECT_LT(emptyVrf6, sizeof(vrf2rib_entry) + 256.0);
    // Mapped: the record's pages and its directory slot; resident: one page.
    EXPECT_LT(port, 4 * 4096 + 256.0);
    EXPECT_LT(portRss, 4096 + 512.0);
    // Ten clustered routes: three stride caches and a few hundred nodes.
    EXPECT_LT(tree, 16'000.0);
    EXPECT_LT(routedRss, sizeof(vrf2rib_entry) + 14'000.0);
}

}  // namespace
}  // namespace zt
