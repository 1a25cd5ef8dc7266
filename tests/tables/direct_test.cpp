// The direct indexes of the one-word global tables and of the VLAN tags:
// they answer what the buckets answer through every kind of table write,
// and readers racing a writer get the old record or the new one, whole. Run the concurrency case
// under ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include "core/util.h"
#include "tables/retire.h"
#include "tables/table.h"

namespace {

using zelko::kDirectBundle;
using zelko::lookupDirect;
using zelko::rd;

struct drec {
    int32_t key;
    int32_t val;
    uint32_t check;  // ties key and val together
    int32_t pad;
    int64_t pack;
    int64_t byte;
};

uint32_t checkOf(int32_t key, int32_t val) { return uint32_t(key) * 2654435761u ^ uint32_t(val); }

drec make(int32_t key, int32_t val) { return {key, val, checkOf(key, val), 0, 0, 0}; }

void* direct(int32_t key) { return lookupDirect(bundle_table, kDirectBundle, key); }

void* buckets(int32_t key) {
    drec k = make(key, 0);
    return hasht_find(&bundle_table, &k);
}

// bundle_table stands for every indexed table: the index is chosen by the
// table, not by its records.
class DirectIndex : public ::testing::Test {
protected:
    void SetUp() override { hasht_init(&bundle_table, sizeof(drec), 1); }
    void TearDown() override {
        hasht_deinit(&bundle_table);
        zelko::reclaimAll();
    }
};

// Small numbers, the index's edges, keys beyond it and negative ones, and
// keys that fold to the same bucket as small ones.
std::vector<int32_t> keySet() {
    std::vector<int32_t> keys;
    for (int32_t k = 0; k < 300; k++) keys.push_back(k);
    for (int32_t k : {65534, 65535, 65536, 65537, 0x10001, 0x20002, 0x7FFFFFFF, -1, -2, INT32_MIN}) keys.push_back(k);
    return keys;
}

TEST_F(DirectIndex, AnswersWhatTheBucketsAnswerThroughEveryWrite) {
    const std::vector<int32_t> keys = keySet();
    std::mt19937 rng(7);
    auto agree = [&](const char* after) {
        for (int32_t k : keys) {
            ASSERT_EQ(direct(k), buckets(k)) << "key " << k << " after " << after;
            if (auto* r = static_cast<drec*>(direct(k))) {
                ASSERT_EQ(r->key, k);
                ASSERT_EQ(r->check, checkOf(k, r->val));
            }
        }
    };
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 200; i++) {
            int32_t k = keys[rng() % keys.size()];
            drec r = make(k, int32_t(rng()));
            switch (rng() % 6) {
                case 0:
                case 1:
                    hasht_add(&bundle_table, &r);  // new or replacing
                    break;
                case 2:
                    hasht_del(&bundle_table, &r);
                    break;
                case 3:
                    // Straight into its bucket, as the neighbour commands do.
                    table_add(hash_bucket(&bundle_table, &r), &r);
                    break;
                case 4:
                    table_del(hash_bucket(&bundle_table, &r), &r);
                    break;
                case 5:
                    if (void* have = hasht_find(&bundle_table, &r)) {
                        // A field written in place: the same record stays.
                        zelko::wr(static_cast<drec*>(have)->pack, 5);
                    }
                    break;
            }
        }
        agree("adds, replacements and deletes");
        // A bucket emptied and set up again, as resets between tests do.
        sorted_table* b = &bundle_table.bucket[rng() % 256];
        table_deinit(b);
        agree("a bucket's deinit");
        table_init(b, sizeof(drec), 1);
        agree("a bucket's init");
    }
    // A record put into a bucket its key does not fold to is not found by
    // a search of the right bucket, and not by the index either.
    drec stray = make(3, 1);
    hasht_del(&bundle_table, &stray);
    table_add(&bundle_table.bucket[(3 + 1) & 255], &stray);
    EXPECT_EQ(buckets(3), nullptr);
    EXPECT_EQ(direct(3), nullptr);
    table_del(&bundle_table.bucket[(3 + 1) & 255], &stray);

    // The whole table goes, then comes back with two key words: one-word
    // lookups find nothing, as without the index.
    hasht_deinit(&bundle_table);
    agree("the table's deinit");
    hasht_init(&bundle_table, sizeof(drec), 2);
    for (int32_t k = 0; k < 50; k++) {
        drec r = make(k, 0);
        hasht_add(&bundle_table, &r);
        EXPECT_EQ(direct(k), zelko::lookupWord(bundle_table, k));
        EXPECT_EQ(direct(k), nullptr);
    }
    hasht_deinit(&bundle_table);
    // No key words: every record is in bucket 0, found by its first word.
    hasht_init(&bundle_table, sizeof(drec), 0);
    for (int i = 0; i < 300; i++) {
        drec r = make(keys[rng() % keys.size()], i);
        if (rng() % 3 == 0) hasht_del(&bundle_table, &r);
        else hasht_add(&bundle_table, &r);
    }
    for (int32_t k : keys) ASSERT_EQ(direct(k), zelko::lookupWord(bundle_table, k)) << "key " << k;
    hasht_deinit(&bundle_table);
    for (int32_t k : keys) ASSERT_EQ(direct(k), nullptr) << "key " << k;
    // And with one word again, the index follows from an empty table.
    hasht_init(&bundle_table, sizeof(drec), 1);
    agree("a new table");
    drec r = make(42, 9);
    void* stored = hasht_add(&bundle_table, &r);
    EXPECT_EQ(direct(42), stored);
}

struct tagrec {
    int32_t vlan;
    int32_t port;
    int32_t id;
    int32_t pad;
    int64_t pack;
    int64_t byte;
};

TEST(DirectTags, AnswerWhatTheBucketsAnswer) {
    hasht_init(&vlanin_table, sizeof(tagrec), 2);
    // VLAN ids and ports inside the index, at its edges and beyond, and
    // pairs sharing a bucket (their words XOR to the same value).
    const int32_t vlans[] = {0, 1, 100, 101, 4095, 4096, 0x10064, -1};
    const int32_t ports[] = {0, 1, 2, 100, 255, 256, 1000, -1};
    std::mt19937 rng(5);
    auto agree = [&](const char* after) {
        for (int32_t v : vlans)
            for (int32_t p : ports) {
                tagrec k{v, p, 0, 0, 0, 0};
                ASSERT_EQ(zelko::lookupTag(v, p), hasht_find(&vlanin_table, &k)) << v << "/" << p << " after " << after;
                ASSERT_EQ(zelko::lookupTag(v, p), zelko::lookupPair(vlanin_table, v, p));
            }
    };
    for (int round = 0; round < 30; round++) {
        for (int i = 0; i < 100; i++) {
            tagrec r{vlans[rng() % 8], ports[rng() % 8], int32_t(rng() % 1000), 0, 0, 0};
            switch (rng() % 4) {
                case 0:
                case 1:
                    hasht_add(&vlanin_table, &r);
                    break;
                case 2:
                    hasht_del(&vlanin_table, &r);
                    break;
                case 3:
                    table_add(hash_bucket(&vlanin_table, &r), &r);
                    break;
            }
        }
        agree("adds, replacements and deletes");
        sorted_table* b = &vlanin_table.bucket[rng() % 256];
        table_deinit(b);
        table_init(b, sizeof(tagrec), 2);
        agree("a bucket set up again");
    }
    hasht_deinit(&vlanin_table);
    agree("the table's deinit");
    // One key word: a pair lookup compares the first word only, which the
    // index does not answer for.
    hasht_init(&vlanin_table, sizeof(tagrec), 1);
    tagrec r{100, 1, 7, 0, 0, 0};
    hasht_add(&vlanin_table, &r);
    EXPECT_EQ(zelko::lookupTag(100, 1), zelko::lookupPair(vlanin_table, 100, 1));
    EXPECT_EQ(zelko::lookupTag(100, 2), zelko::lookupPair(vlanin_table, 100, 2));
    hasht_deinit(&vlanin_table);
    zelko::reclaimAll();
}

TEST_F(DirectIndex, ReadersGetTheOldRecordOrTheNewOneWhole) {
    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, hits{0}, bad{0};
    std::atomic<int> readersLooking{0};

    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        long n = 0, h = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            zelko::FrameGuard frame;
            int32_t k = int32_t(rng() % 80);
            if (auto* r = static_cast<drec*>(direct(k))) {
                if (rd(r->key) != k || rd(r->check) != checkOf(k, rd(r->val))) bad++;
                zelko::count(r, r->pack, r->byte, 64);
                h++;
            }
            if (n++ == 0) readersLooking++;
        }
        lookups += n;
        hits += h;
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; i++) threads.emplace_back(reader, 11 + i);

    std::mt19937 rng(3);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long ops = 0;
    while (std::chrono::steady_clock::now() < until || ops <= 2000 || readersLooking.load() < 3) {
        for (int i = 0; i < 100; i++, ops++) {
            drec r = make(int32_t(rng() % 64), int32_t(rng()));
            if (rng() % 4 == 0) hasht_del(&bundle_table, &r);
            else hasht_add(&bundle_table, &r);
        }
    }
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(hits.load(), 0);
}

}  // namespace
