// The command thread over a long run: a million routes and a hundred
// thousand neighbours added and deleted, twice. Once the grace times have
// passed, every record must be freed: the heap is back where it started
// but for what stays by design, the table arrays' spare capacity (they
// shrink in steps of 256 records with a hysteresis of 512) and the route
// tree's nodes and caches (a tree only grows; a prefix added again reuses
// them). The second round must then end exactly where the first did.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ip/forward.h"
#include "ip/route.h"
#include "tables/retire.h"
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

long heapInUse() {
    struct mallinfo2 m = mallinfo2();
    return long(m.uordblks + m.hblkhd);
}

// Bytes held by the global tables' arrays.
long tableArrays() {
    long n = 0;
    for (hash_table* t : {&port2vrf_table, &vrf2rib4_table, &vrf2rib6_table, &neigh_table, &mpls_table, &bridge_table,
                          &vlanin_table, &vlanout_table, &bundle_table, &pppoe_table, &policer_table, &nsh_table,
                          &polkaPoly_table, &mpolkaPoly_table})
        for (const sorted_table& b : t->bucket) n += long(b.alloc) * b.reclen;
    return n;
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
    const long base = heapInUse(), baseArrays = tableArrays();

    auto start = std::chrono::steady_clock::now();
    const long peak1 = round();
    const long after1 = heapInUse(), slack = tableArrays() - baseArrays;
    vrf2rib_entry* vrf = zelko::findVrf(vrf2rib4_table, 1);
    ASSERT_NE(vrf, nullptr);
    treeSize t;
    measure(&vrf->routes.root, t);
    const long tree = slabBooked(t);
    const long peak2 = round();
    const long after2 = heapInUse();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const long left = after1 - base - slack - tree;
    std::printf("heap: start %ld, peak %ld / %ld, after round 1 %ld (arrays' spare capacity %ld, tree nodes %ld and "
                "caches %ld in slabs booked at %ld, rest %ld), after round 2 %ld; %.1f s for both rounds\n",
                base, peak1, peak2, after1, slack, t.nodes, t.caches, tree, left, after2, secs);
    EXPECT_GT(peak1 - after1, long(kRoutes) * long(sizeof(route4_entry))) << "the route records were not freed";
    // The rest is the allocator's rounding and the two slabs' first chunks,
    // which may predate the baseline: nothing per route or neighbour (that
    // would be 80 MB and more). Below zero it is the slab estimate's own
    // slack (a chunk booked at twice its size) and the retire list, which
    // gives its ring back once drained.
    EXPECT_LT(left, 9L << 20);
    EXPECT_GT(left, -(16L << 20));
    EXPECT_LT(std::labs(after2 - after1), 64L << 10);
}

}  // namespace
}  // namespace zt
