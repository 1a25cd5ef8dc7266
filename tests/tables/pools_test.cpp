// Where records live: route records in 128-byte slots of shared chunks, big
// mostly-zero records (port entries) on pages backed only where written.
// Whatever the home, a stored record holds exactly the bytes it was given,
// a reused home holds nothing of its last tenant, and memory goes back.
#include <gtest/gtest.h>

#include <cstdio>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tables/counters.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tables/tree.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int kBig = 15048;  // a port entry's size
constexpr size_t kPage = 4096;

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * long(kPage);
}

// A big record: key word, then bytes set at the given offsets (a value that
// names the offset and the round, so a stale byte shows).
std::vector<unsigned char> bigRecord(int32_t key, std::initializer_list<int> at, unsigned char round) {
    std::vector<unsigned char> r(kBig, 0);
    std::memcpy(r.data(), &key, 4);
    for (int o : at) r[size_t(o)] = static_cast<unsigned char>(o * 7 + round) | 1;
    return r;
}

struct BigTable : ::testing::Test {
    void SetUp() override { hasht_init(&tab, kBig, 1); }
    void TearDown() override {
        hasht_deinit(&tab);
        zelko::reclaimAll();
    }
    void expectStored(const std::vector<unsigned char>& want, const char* what) {
        auto* got = static_cast<const unsigned char*>(hasht_find(&tab, want.data()));
        ASSERT_NE(got, nullptr) << what;
        for (int i = 0; i < kBig; i++)
            if (got[i] != want[size_t(i)]) {
                ADD_FAILURE() << what << ": byte " << i << " is " << int(got[i]) << ", not " << int(want[size_t(i)]);
                return;
            }
    }
    hash_table tab{};
};

// Bytes at the edges of every page the record spans (it starts 16 bytes into
// its first page), its last byte, and a record with no zero page at all.
TEST_F(BigTable, RecordsHoldTheirBytesThroughAddReplaceAndReuse) {
    struct shape {
        const char* what;
        std::initializer_list<int> first, second;
    };
    const std::vector<int> everywhere = [] {
        std::vector<int> v;
        for (int o = 8; o < kBig; o += 512) v.push_back(o);
        return v;
    }();
    const shape shapes[] = {
        {"key only, then page edges", {}, {4079, 4080, 4081, 8175, 8176, 12271, 12272, kBig - 1}},
        {"page edges, then key only", {4079, 4080, 8176, 12272, kBig - 1}, {}},
        {"first page, then last page", {8, 100, 4000}, {14000, kBig - 2}},
        {"odd bytes", {5, 4083, 9001, 13333}, {6, 4084, 9002, 13334}},
    };
    int32_t key = 1;
    for (const shape& s : shapes) {
        auto a = bigRecord(key, s.first, 1);
        hasht_add(&tab, a.data());
        expectStored(a, s.what);
        // Replaced: the new copy has nothing of the old one.
        auto b = bigRecord(key, s.second, 2);
        hasht_add(&tab, b.data());
        expectStored(b, s.what);
        // Removed and released; the next record of this size may reuse its pages.
        hasht_del(&tab, b.data());
        zelko::reclaimAll();
        auto c = bigRecord(key + 1000, s.second.size() ? std::initializer_list<int>{} : s.first, 3);
        hasht_add(&tab, c.data());
        expectStored(c, s.what);
        key++;
    }
    // Every byte set: no page to save, an ordinary block.
    auto full = bigRecord(77, {}, 4);
    for (int i = 4; i < kBig; i++) full[size_t(i)] = static_cast<unsigned char>(i | 1);
    hasht_add(&tab, full.data());
    expectStored(full, "no zero page");
}

// A new mostly-zero record costs the page its data is on, not its 15 kB.
TEST_F(BigTable, MostlyZeroRecordsAreBackedOnlyWhereWritten) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers back their own shadow of every page";
#endif
    constexpr int kCount = 400;
    std::vector<std::vector<unsigned char>> recs;
    for (int k = 0; k < kCount; k++) recs.push_back(bigRecord(10 + k, {8, 60, 136}, 5));
    const long before = residentBytes();
    for (auto& r : recs) hasht_add(&tab, r.data());
    const double each = double(residentBytes() - before) / kCount;
    EXPECT_LT(each, double(kPage) + 512) << "bytes resident per record";
    for (auto& r : recs) expectStored(r, "after the others");
}

struct route4 {
    int32_t msk;
    uint32_t addr;
    int32_t cmd;
    int32_t pad;
    int64_t pack;
    int64_t byte;
    uint32_t rest[12];
};
static_assert(sizeof(route4) == 80);

route4 route(uint32_t i, int32_t cmd) { return route4{24, 0x0A000000u + (i << 8), cmd, 0, 0, 0, {i}}; }

// More routes than one chunk holds: each record on a cache line of its own
// start (the lookup index tags the low bits of its address), each one the
// bytes it was given; a deleted and re-added route starts at zero counts;
// once the routes are gone the chunks go back but one. The same when the
// slot range is used up and the chunks come from elsewhere (those go back
// to the last one).
TEST(RouteSlots, RecordsAreLineAlignedRecycledCleanAndGiveTheirChunksBack) {
    constexpr uint32_t kRoutes = 40'000;  // over two chunks of 16,383 slots
    struct reopen {
        ~reopen() { zelko::exhaustCounterIds(false, false); }
    } reopened;
    for (bool rangeFull : {false, true}) {
        SCOPED_TRACE(rangeFull ? "slot range used up" : "slots in the range");
        zelko::exhaustCounterIds(rangeFull, false);
        zelko::reclaimAll();
        const size_t pool0 = zelko::countedPoolBytes();
        prefix_tree tree{};
        tree_init(&tree, sizeof(route4));
        for (uint32_t i = 0; i < kRoutes; i++) {
            route4 r = route(i, 1);
            tree_add(&tree, &r);
        }
        EXPECT_GE(zelko::countedPoolBytes(), size_t(kRoutes) * 128);
        int misaligned = 0, wrong = 0, inRange = 0;
        for (uint32_t i = 0; i < kRoutes; i++) {
            route4 want = route(i, 1);
            int32_t key[2] = {32, int32_t(want.addr | 7)};
            auto* got = static_cast<route4*>(tree_lpm(&tree, key));
            ASSERT_NE(got, nullptr) << i;
            misaligned += (uintptr_t(got) & 63) != 0;
            wrong += std::memcmp(got, &want, sizeof want) != 0;
            inRange += zelko::pooled(got);
        }
        EXPECT_EQ(misaligned, 0);
        EXPECT_EQ(wrong, 0);
        if (rangeFull) EXPECT_LT(inRange, int(kRoutes) / 2) << "the chunks there fill first";
        else EXPECT_EQ(inRange, int(kRoutes));

        // Counted, deleted, released, added again: the slot's next tenant
        // starts from what its command built.
        route4 r = route(5, 1);
        int32_t key[2] = {32, int32_t(r.addr)};
        auto* rec = static_cast<route4*>(tree_lpm(&tree, key));
        zelko::countPair(rec, rec->pack, rec->byte, 100);
        tree_del(&tree, &r);
        zelko::reclaimAll();
        route4 again = route(5, 3);
        tree_add(&tree, &again);
        rec = static_cast<route4*>(tree_lpm(&tree, key));
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(rec->cmd, 3);
        EXPECT_EQ(zelko::counterOf(rec, rec->pack), 0);
        EXPECT_EQ(zelko::counterOf(rec, rec->byte), 0);

        for (uint32_t i = 0; i < kRoutes; i++) {
            route4 d = route(i, 0);
            tree_del(&tree, &d);
        }
        zelko::reclaimAll();
        EXPECT_LE(zelko::countedPoolBytes(), pool0 + (size_t(2) << 20)) << "one chunk stays for the next adds";
        zelko::tree_free(&tree);
    }
}

// A read past a pooled record's end is caught as it is past a heap block's.
TEST(RouteSlots, ReadsPastARecordShowUnderTheAddressChecker) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address checker build only";
#else
    prefix_tree tree{};
    tree_init(&tree, sizeof(route4));
    route4 r = route(9, 1);
    tree_add(&tree, &r);
    int32_t key[2] = {32, int32_t(r.addr)};
    auto* rec = static_cast<const volatile unsigned char*>(tree_lpm(&tree, key));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec[sizeof(route4) - 1], reinterpret_cast<const unsigned char*>(&r)[sizeof(route4) - 1]);
    EXPECT_DEATH((void)rec[sizeof(route4)], "use-after-poison");
    zelko::tree_free(&tree);
#endif
}

// The leak checker sees the pools: a heap block that only a pooled record
// points at (a port's rule directory) is held, not leaked.
TEST_F(BigTable, BlocksHeldByPooledRecordsAreNotLeaks) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a leak checker build only";
#else
    void* held = std::malloc(64);
    auto r = bigRecord(3, {}, 0);
    std::memcpy(r.data() + 8, &held, sizeof held);
    hasht_add(&tab, r.data());
    prefix_tree tree{};
    tree_init(&tree, sizeof(route4));
    route4 rt = route(1, 1);
    void* held2 = std::malloc(64);
    std::memcpy(rt.rest + 2, &held2, sizeof held2);
    tree_add(&tree, &rt);
    held = held2 = nullptr;
    r.assign(r.size(), 0);
    rt = route4{};
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    auto* stored = static_cast<unsigned char*>(hasht_find(&tab, std::array<int32_t, 1>{3}.data()));
    ASSERT_NE(stored, nullptr);
    std::memcpy(&held, stored + 8, sizeof held);
    std::free(held);
    int32_t key[2] = {32, int32_t(route(1, 1).addr)};
    std::memcpy(&held2, static_cast<route4*>(tree_lpm(&tree, key))->rest + 2, sizeof held2);
    std::free(held2);
    zelko::tree_free(&tree);
#endif
}

}  // namespace
