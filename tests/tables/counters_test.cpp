// Record counters under several packet threads: every count lands, the
// reports see the sum, and a record that replaces another starts afresh.
// Run under ThreadSanitizer as well: the threads share no counter word.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/drops.h"
#include "core/util.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tables/tree.h"

namespace {

struct entry {
    int32_t key;
    int32_t pad;
    int64_t pack;
    int64_t byte;
    int64_t rxPack;  // a second pair of the same record
    int64_t rxByte;
};

// A label entry's size: two lines on the heap, so it takes a pooled slot.
struct label {
    int32_t key;
    int32_t pad;
    int64_t pack;
    int64_t byte;
    unsigned char rest[80];
};
static_assert(sizeof(label) == 104);

struct route {
    int32_t msk;
    uint32_t addr;
    int64_t pack;
    int64_t byte;
    int64_t rpfPack;
    int64_t rpfByte;
};

constexpr int kThreads = 8;
constexpr int kFrames = 20000;

// Runs body(thread) on kThreads threads started together.
template <class F>
void together(F body) {
    std::atomic<int> ready{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    for (auto& t : ts) t.join();
}

TEST(Counters, TotalsAreExactWithThreadsCountingTheSameRecords) {
    hash_table tab{};
    hasht_init(&tab, sizeof(entry), 1);
    entry e{7, 0, 5, 500, 0, 0};  // a record carries the counters it is built with
    auto* stored = static_cast<entry*>(hasht_add(&tab, &e));
    hash_table labels{};
    hasht_init(&labels, sizeof(label), 1);
    label l{};
    l.key = 700;
    auto* lab = static_cast<label*>(hasht_add(&labels, &l));
    prefix_tree tree{};
    tree_init(&tree, sizeof(route));
    route r{24, 0x0A000000u, 0, 0, 0, 0};
    tree_add(&tree, &r);
    int32_t key[2] = {32, int32_t(0x0A000001u)};
    auto* found = static_cast<route*>(tree_lpm(&tree, key));
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(zelko::pooled(found)) << "a route's counter line follows from its slot";
    EXPECT_TRUE(zelko::pooled(lab));
    EXPECT_FALSE(zelko::pooled(stored)) << "a record of one line stays on the heap";
    initIface(0, "counted");
    iface_stat* st = ifaceStat[0];
    const iface_stat before = zelko::counted(st);

    together([&](int t) {
        for (int i = 0; i < kFrames; i++) {
            zelko::FrameGuard frame;
            zelko::count(stored, stored->pack, stored->byte, 100);
            zelko::count(stored, stored->rxPack, stored->rxByte, t + 1);
            zelko::count(found, found->pack, found->byte, 64);
            zelko::count(lab, lab->pack, lab->byte, 1500);
            zelko::count(st, st->rx, 60);
            zelko::count(st, st->rxNsh, 1);
            zelko::countDrop(3, zelko::reason::truncated, 2);
        }
    });

    const int64_t n = int64_t(kThreads) * kFrames;
    EXPECT_EQ(zelko::counted(stored, stored->pack), 5 + n);
    EXPECT_EQ(zelko::counted(stored, stored->byte), 500 + n * 100);
    EXPECT_EQ(zelko::counted(stored, stored->rxPack), n);
    EXPECT_EQ(zelko::counted(stored, stored->rxByte), int64_t(kFrames) * (kThreads * (kThreads + 1) / 2));
    EXPECT_EQ(zelko::counted(found, found->pack), n);
    EXPECT_EQ(zelko::counted(found, found->byte), n * 64);
    EXPECT_EQ(zelko::counted(lab, lab->pack), n);
    EXPECT_EQ(zelko::counted(lab, lab->byte), n * 1500);
    const iface_stat after = zelko::counted(st);
    EXPECT_EQ(after.rx.pack - before.rx.pack, n);
    EXPECT_EQ(after.rx.byte - before.rx.byte, n * 60);
    EXPECT_EQ(after.rxNsh.pack - before.rxNsh.pack, n);
    EXPECT_EQ(after.tx.pack, before.tx.pack) << "pairs of one record stay apart";
    EXPECT_EQ(zelko::dropCount(3, zelko::reason::truncated).pack, n);
    EXPECT_EQ(zelko::dropCount(3, zelko::reason::truncated).byte, 2 * n);

    // With the other threads gone this thread counts in place, and the sum
    // still holds what they counted.
    zelko::count(stored, stored->pack, stored->byte, 1);
    EXPECT_EQ(zelko::counted(stored, stored->pack), 5 + n + 1);

    zelko::freeCounted(ifaceStat[0]);
    ifaceStat[0] = nullptr;
    std::free(ifaceName[0]);
    ifaceName[0] = nullptr;
    zelko::clearDrops();
    EXPECT_EQ(zelko::dropCount(3, zelko::reason::truncated).pack, 0);
    zelko::tree_free(&tree);
    hasht_deinit(&labels);
    hasht_deinit(&tab);
    zelko::reclaimAll();
}

// A replaced record restarts its counters, and an id handed out again after
// the old record's release carries none of the old counts.
TEST(Counters, ReplacedRecordsRestartAndRecycledIdsStartAtZero) {
    hash_table tab{};
    hasht_init(&tab, sizeof(entry), 1);
    entry e{9, 0, 0, 0, 0, 0};
    auto* first = static_cast<entry*>(hasht_add(&tab, &e));
    together([&](int) {
        for (int i = 0; i < 1000; i++) zelko::count(first, first->pack, first->byte, 10);
    });
    EXPECT_EQ(zelko::counted(first, first->pack), kThreads * 1000);

    auto* second = static_cast<entry*>(hasht_add(&tab, &e));
    EXPECT_EQ(zelko::counted(second, second->pack), 0) << "a record built from a command starts at its own counters";
    hasht_del(&tab, &e);
    zelko::reclaimAll();

    // Every id released above is free again: fresh records see no old counts.
    for (int k = 0; k < 64; k++) {
        entry f{100 + k, 0, 0, 0, 0, 0};
        auto* rec = static_cast<entry*>(hasht_add(&tab, &f));
        EXPECT_EQ(zelko::counted(rec, rec->pack), 0);
        EXPECT_EQ(zelko::counted(rec, rec->byte), 0);
    }
    hasht_deinit(&tab);
    zelko::reclaimAll();
}

// Routes whose slot is used again: a route counted by several threads,
// deleted and released, leaves nothing in its slot's counter line for the
// route that takes the slot next.
TEST(Counters, ASlotUsedAgainStartsFromItsNewRecordsCounts) {
    prefix_tree tree{};
    tree_init(&tree, sizeof(route));
    route r{24, 0x0B000000u, 0, 0, 0, 0};
    tree_add(&tree, &r);
    int32_t key[2] = {32, int32_t(0x0B000001u)};
    auto* first = static_cast<route*>(tree_lpm(&tree, key));
    ASSERT_NE(first, nullptr);
    together([&](int) {
        for (int i = 0; i < 1000; i++) zelko::count(first, first->pack, first->byte, 10);
    });
    EXPECT_EQ(zelko::counted(first, first->pack), kThreads * 1000);
    const void* slot = first;
    tree_del(&tree, &r);
    zelko::reclaimAll();

    // New routes until one lands in the old slot (the pools hand freed
    // slots out first, but the chunk they take from may be another one).
    route* again = nullptr;
    for (uint32_t i = 0; i < 40'000 && !again; i++) {
        route n{32, 0x0C000000u + i, 7, 70, 0, 0};  // built with counts of its own
        tree_add(&tree, &n);
        int32_t k[2] = {32, int32_t(n.addr)};
        auto* got = static_cast<route*>(tree_lpm(&tree, k));
        if (got == slot) again = got;
    }
    ASSERT_NE(again, nullptr) << "the freed slot was not handed out again";
    EXPECT_EQ(zelko::counted(again, again->pack), 7);
    EXPECT_EQ(zelko::counted(again, again->byte), 70);
    together([&](int) {
        for (int i = 0; i < 1000; i++) zelko::count(again, again->pack, again->byte, 1);
    });
    EXPECT_EQ(zelko::counted(again, again->pack), 7 + kThreads * 1000);
    zelko::tree_free(&tree);
    zelko::reclaimAll();
}

// When the slot range is used up, route chunks come from elsewhere and count
// through their headers' ids; when those ids are used up too, a record counts
// in place. Either way a count is never lost while threads do not share a
// record, and the ids come back once the records go.
TEST(Counters, TotalsStayExactWhenIdsRunOut) {
    struct closed {
        ~closed() { zelko::exhaustCounterIds(false, false); }
    } reopen;
    struct stage {
        const char* what;
        bool range, ids;
    };
    const stage stages[] = {
        {"slots in the range", false, false},
        {"slots outside the range", true, false},
        {"records without an id", true, true},
    };
    for (const stage& st : stages) {
        SCOPED_TRACE(st.what);
        zelko::exhaustCounterIds(st.range, st.ids);
        prefix_tree tree{};
        tree_init(&tree, sizeof(route));
        // Routes until kThreads of them sit where this stage puts new
        // chunks (the chunks that were there fill up first).
        std::vector<route*> mine;
        for (uint32_t i = 0; i < 100'000 && mine.size() < size_t(kThreads); i++) {
            route r{32, 0x0D000000u + i, 0, 0, 0, 0};
            tree_add(&tree, &r);
            int32_t key[2] = {32, int32_t(r.addr)};
            auto* got = static_cast<route*>(tree_lpm(&tree, key));
            ASSERT_NE(got, nullptr);
            zelko::counter_place at{};
            if (zelko::pooled(got) == !st.range && zelko::placeOf(got, at) == !st.ids) mine.push_back(got);
        }
        ASSERT_EQ(mine.size(), size_t(kThreads));

        together([&](int t) {
            route* m = mine[size_t(t)];
            for (int i = 0; i < kFrames; i++) {
                zelko::count(m, m->pack, m->byte, t + 1);
                zelko::count(m, m->rpfPack, m->rpfByte, 1);
            }
        });
        for (int t = 0; t < kThreads; t++) {
            route* m = mine[size_t(t)];
            EXPECT_EQ(zelko::counted(m, m->pack), kFrames);
            EXPECT_EQ(zelko::counted(m, m->byte), int64_t(kFrames) * (t + 1));
            EXPECT_EQ(zelko::counted(m, m->rpfPack), kFrames);
        }
        zelko::tree_free(&tree);
        zelko::reclaimAll();
    }
}

}  // namespace
