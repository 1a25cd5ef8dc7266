// One writer changing routes and a hash table while packet-path readers look
// up and a walker walks with a slow visitor. Run under ThreadSanitizer and
// AddressSanitizer: a reader handed freed or half-written memory shows up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "core/util.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tables/tree.h"

namespace {

using zelko::rd;

struct route {
    int32_t msk;
    uint32_t addr;
    int32_t nexthop;
    uint32_t check;  // ties the other fields together
    int64_t pack;
    int64_t byte;
};

uint32_t checkOf(int32_t msk, uint32_t addr, int32_t nh) { return (addr * 2654435761u) ^ uint32_t(msk << 24) ^ uint32_t(nh); }

bool covers(const route& r, uint32_t addr, int32_t msk) {
    uint32_t mask = msk ? ~0u << (32 - msk) : 0;
    return ((r.addr ^ addr) & mask) == 0;
}

// A route is whole and places the key under its prefix.
bool sound(const route& r, uint32_t key) {
    int32_t msk = rd(r.msk);
    uint32_t addr = rd(r.addr);
    int32_t nh = rd(r.nexthop);
    return msk >= 0 && msk <= 32 && rd(r.check) == checkOf(msk, addr, nh) && covers(r, key, msk);
}

struct hrec {
    int32_t key;
    int32_t val;
    int64_t pack;
};

TEST(TablesConcurrency, WriterReadersAndWalker) {
    prefix_tree tree;
    tree_init(&tree, sizeof(route));
    hash_table hash;
    hasht_init(&hash, sizeof(hrec), 1);

    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0}, hits{0}, bad{0}, walks{0};
    std::atomic<int> readersLooking{0};  // readers past their first lookup

    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        long n = 0, h = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            zelko::FrameGuard frame;
            uint32_t addr = 0x0A000000u | (rng() & 0x00FFFFFFu);
            int32_t key[2] = {32, int32_t(addr)};
            if (auto* r = zelko::lpm<route>(tree, key)) {
                if (!sound(*r, addr)) bad++;
                zelko::count(r, r->pack, r->byte, 64);
                h++;
            }
            hrec hk{int32_t(((rng() & 1023) << 16) | (rng() & 1023)), 0, 0};
            if (auto* e = zelko::fastFind(hash, hk)) zelko::bump(e->pack, 1);
            if (n++ == 0) readersLooking++;
        }
        lookups += n;
        hits += h;
    };

    auto walker = [&] {
        int visits = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            zelko::forEach<route>(tree, [&](route& r) {
                uint32_t a = rd(r.addr);
                if (!sound(r, a)) bad++;
                // Slower than the record grace time now and then, as a
                // counter export blocked on its socket would be.
                if (++visits % 200 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (!sound(r, a)) bad++;
            });
            zelko::forEach<hrec>(hash, [&](hrec& e) { (void)rd(e.val); });
            walks++;
        }
    };

    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 3; i++) threads.emplace_back(reader, 17 + i);
    threads.emplace_back(walker);

    // The writer: /8, /16 and /24 routes under 10/8 come, change and go; a
    // crowded hash bucket grows and shrinks through several capacities.
    std::mt19937 rng(1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    long ops = 0;
    // At least the time, and however long a loaded machine needs for the
    // work the checks below count.
    while (std::chrono::steady_clock::now() < until || ops <= 1000 || readersLooking.load() == 0 || walks.load() == 0) {
        for (int i = 0; i < 100; i++, ops++) {
            static const int32_t lens[] = {8, 16, 24, 0, 20};
            int32_t msk = lens[rng() % 5];
            uint32_t addr = 0x0A000000u | (rng() & 0x00FFFF00u);
            addr &= msk ? ~0u << (32 - msk) : 0;
            int32_t nh = int32_t(rng() % 1000);
            route r{msk, addr, nh, checkOf(msk, addr, nh), 0, 0};
            if (rng() % 3 == 0) tree_del(&tree, &r);
            else tree_add(&tree, &r);  // new or replacing

            int32_t k = int32_t(rng() % 1024);
            hrec e{(k << 16) | k, k, 0};  // all of these share bucket 0
            if (ops % 4000 < 2000) hasht_add(&hash, &e);
            else hasht_del(&hash, &e);
        }
    }
    stop = true;
    for (auto& t : threads) t.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
    EXPECT_GT(hits.load(), 0);
    EXPECT_GT(walks.load(), 0);
    EXPECT_GT(ops, 1000);

    zelko::tree_free(&tree);
    hasht_deinit(&hash);
    zelko::reclaimAll();
}

}  // namespace
