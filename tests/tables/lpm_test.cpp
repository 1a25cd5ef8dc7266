// The route lookup index against the prefix tree it is derived from: after
// random adds, replacements and deletes at every prefix length the index
// answers what tree_lpm answers; under concurrent change a reader gets a
// whole record that covers its key, never freed memory and never a gap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tables/lpm.h"
#include "tables/retire.h"
#include "tables/tree.h"

namespace {

using zelko::rd;

// A record as the route records are laid out: length, four address words
// (an IPv4 tree reads the first only), then our own fields.
struct rec {
    int32_t msk;
    uint32_t addr[4];
    int32_t nexthop;
    uint32_t check;
    int32_t pad;
};

uint32_t checkOf(const rec& r) {
    uint32_t h = uint32_t(r.msk) * 0x9E3779B9u ^ uint32_t(r.nexthop);
    for (uint32_t w : r.addr) h = (h ^ w) * 2654435761u;
    return h;
}

uint32_t maskOf(int msk, int word) {
    int keep = msk - 32 * word;
    return keep <= 0 ? 0 : keep >= 32 ? ~0u : ~0u << (32 - keep);
}

bool covers(const rec& r, const uint32_t* key, int words) {
    int32_t msk = rd(r.msk);
    for (int i = 0; i < words; i++)
        if ((rd(r.addr[i]) ^ key[i]) & maskOf(msk, i)) return false;
    return true;
}

struct family {
    const char* name;
    int words;  // 1 IPv4, 4 IPv6
};

class LpmIndex : public ::testing::TestWithParam<family> {
protected:
    prefix_tree t{};
    std::mt19937_64 rng{7};
    std::map<std::vector<uint32_t>, int> stored;  // {len, addr words} -> nexthop

    int words() const { return GetParam().words; }
    int width() const { return 32 * words(); }

    void SetUp() override { tree_init(&t, sizeof(rec)); }
    void TearDown() override {
        zelko::tree_free(&t);
        zelko::reclaimAll();
    }

    void* index(const uint32_t* key) {
        return words() == 1 ? zelko::lpmLookup4(t, key[0]) : zelko::lpmLookup6(t, key);
    }
    void* tree(const uint32_t* key) {
        int32_t k[5] = {width(), int32_t(key[0]), int32_t(key[1]), int32_t(key[2]), int32_t(key[3])};
        return tree_lpm(&t, k);
    }

    // Addresses crowd a few blocks so that prefixes nest and neighbour.
    void randomAddr(uint32_t* a) {
        static const uint32_t blocks[] = {0x0A000000u, 0x0A010000u, 0xC0A80000u, 0x20010DB8u, 0xFFFF0000u, 0};
        for (int i = 0; i < 4; i++) a[i] = i < words() ? uint32_t(rng()) : 0;
        int pick = int(rng() % 8);
        if (pick < 6) a[0] = blocks[pick] | (a[0] & (rng() % 2 ? 0xFFFFu : 0xFFu));
        if (words() == 4 && rng() % 2) a[1] = uint32_t(rng() % 4);
    }
    int randomLen() {
        // Every length appears; the lengths at stride edges and the common
        // route lengths more often.
        static const int common4[] = {8, 15, 16, 17, 24, 31, 32};
        static const int common6[] = {16, 32, 47, 48, 64, 127, 128};
        if (rng() % 2) return int(rng() % (width() + 1));
        return words() == 1 ? common4[rng() % 7] : common6[rng() % 7];
    }

    rec make(const uint32_t* a, int len, int nh) {
        rec r{};
        r.msk = len;
        for (int i = 0; i < 4; i++) r.addr[i] = a[i] & maskOf(len, i);
        if (rng() % 4 == 0) r.addr[words() - 1] |= uint32_t(rng()) & ~maskOf(len, words() - 1);  // stray bits
        r.nexthop = nh;
        r.check = checkOf(r);
        return r;
    }
    std::vector<uint32_t> keyOf(const rec& r) {
        std::vector<uint32_t> k{uint32_t(r.msk)};
        for (int i = 0; i < words(); i++) k.push_back(r.addr[i] & maskOf(r.msk, i));
        return k;
    }

    void add(const rec& r) {
        tree_add(&t, &r);
        stored[keyOf(r)] = r.nexthop;
    }
    void del(const rec& r) {
        tree_del(&t, &r);
        stored.erase(keyOf(r));
    }

    // Keys at and around every stored prefix's edges, and random ones.
    void expectAgreement(int randomKeys) {
        std::vector<std::vector<uint32_t>> keys;
        for (const auto& [k, nh] : stored) {
            int len = int(k[0]);
            std::vector<uint32_t> lo(4, 0), hi(4, 0);
            for (int i = 0; i < words(); i++) {
                lo[i] = k[1 + i];
                hi[i] = k[1 + i] | ~maskOf(len, i);
            }
            keys.push_back(lo);
            keys.push_back(hi);
            std::vector<uint32_t> below = lo, above = hi;
            for (int i = words() - 1; i >= 0 && below[i]-- == 0; i--) {}
            for (int i = words() - 1; i >= 0 && ++above[i] == 0; i--) {}
            keys.push_back(below);
            keys.push_back(above);
        }
        for (int i = 0; i < randomKeys; i++) {
            std::vector<uint32_t> k(4, 0);
            randomAddr(k.data());
            keys.push_back(k);
        }
        int bad = 0;
        for (const auto& k : keys) {
            void* want = tree(k.data());
            void* got = index(k.data());
            if (got != want && ++bad <= 5) {
                ADD_FAILURE() << GetParam().name << " key " << std::hex << k[0] << ":" << k[1] << ":" << k[2] << ":"
                              << k[3] << std::dec << " index " << got << " tree " << want;
            }
        }
        EXPECT_EQ(bad, 0);
    }
};

TEST_P(LpmIndex, AnswersWhatTheTreeAnswersUnderRandomChanges) {
    std::vector<rec> live;
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 300; i++) {
            uint32_t a[4];
            randomAddr(a);
            int op = int(rng() % 10);
            if (op < 6 || live.empty()) {
                rec r = make(a, randomLen(), int(rng() % 100000));
                add(r);
                live.push_back(r);
            } else if (op < 8) {
                rec r = live[rng() % live.size()];  // replacement: same prefix, new record
                r.nexthop++;
                r.check = checkOf(r);
                add(r);
            } else if (op < 9) {
                size_t at = rng() % live.size();
                del(live[at]);
                live[at] = live.back();
                live.pop_back();
            } else {
                del(make(a, randomLen(), 0));  // most often nothing stored there
            }
        }
        expectAgreement(500);
        if (HasFailure()) return;
    }
    for (const rec& r : live) del(r);
    expectAgreement(500);
    uint32_t any[4] = {0x0A000001u, 0, 0, 0};
    EXPECT_EQ(index(any), nullptr);
}

// A table that outgrows the small form takes a direct array of its first
// 12, then 18 bits, and a big IPv6 table one of its first 24 (the limit of
// the last lowered here, so that a test reaches it); emptied again it
// gives the arrays up in turn. In every form and on both sides of every change
// of form each answer stays the tree's, also under a default route that
// changes every leaf at once and, in an IPv4 table, under a prefix longer
// than the key, which sends the keys to the tree for as long as it stays.
TEST_P(LpmIndex, TablesChangeFormAsTheyGrowAndShrink) {
    const int64_t was = zelko::lpmSetFullAt(10000);
    std::vector<rec> live;
    std::vector<int> forms;
    auto noteForm = [&] {
        int bits = zelko::lpmFirstBits(t);
        if (forms.empty() || forms.back() != bits) forms.push_back(bits);
    };
    for (uint32_t i = 0; i < 12000; i++) {
        uint32_t a[4] = {uint32_t(rng()), uint32_t(rng()), uint32_t(rng()), 0};
        static const int lens4[] = {12, 17, 18, 19, 24, 24, 24, 30, 32};
        static const int lens6[] = {24, 29, 32, 40, 48, 48, 56, 64, 128};
        rec r = make(a, words() == 1 ? lens4[i % 9] : lens6[i % 9], int(i));
        add(r);
        live.push_back(r);
        noteForm();
        // On both sides of each change of form.
        if (i == 500 || i == 520 || i == 8000 || i == 8300 || i == 9990 || i == 10010) expectAgreement(1000);
    }
    uint32_t d[4] = {0, 0, 0, 0};
    add(make(d, 0, 424242));
    expectAgreement(4000);
    const int biggest = words() == 1 ? zelko::kLpmTopBits : zelko::kLpmFullBits;
    EXPECT_EQ(zelko::lpmFirstBits(t), biggest);
    if (words() == 1) {
        uint32_t a[4] = {0x0A010200u, 0, 0, 0};
        rec longer = make(a, 40, 40);
        add(longer);
        expectAgreement(1000);
        del(longer);
        expectAgreement(1000);
    }
    for (size_t i = 0; i < live.size(); i++) {
        del(live[i]);
        noteForm();
        if (i % 2500 == 0 || i == 9600 || i == 9900 || i == 11500) expectAgreement(500);
    }
    expectAgreement(2000);
    del(make(d, 0, 0));
    noteForm();
    EXPECT_LT(zelko::lpmBytes(t), 256);
    if (words() == 1) EXPECT_EQ(forms, (std::vector<int>{0, 12, 18, 12, 0}));
    else EXPECT_EQ(forms, (std::vector<int>{0, 12, 18, zelko::kLpmFullBits, 18, 12, 0}));
    uint32_t any[4] = {0x0A000001u, 0, 0, 0};
    EXPECT_EQ(index(any), nullptr);
    zelko::lpmSetFullAt(was);
}

// A full table's array is backed only where routes lie: an IPv6 table's
// routes sit in a few registry blocks, so most of its 64 MB is never
// touched.
TEST_P(LpmIndex, FullArrayIsBackedWhereRoutesLie) {
    if (words() != 4) GTEST_SKIP() << "an IPv4 table's routes spread over its whole array";
    const int64_t was = zelko::lpmSetFullAt(10000);
    for (uint32_t i = 0; i < 12000; i++) {
        uint32_t a[4] = {0x2A000000u | (uint32_t(rng()) & 0x000FFFFFu), uint32_t(rng()), 0, 0};
        add(make(a, 48, int(i)));
    }
    ASSERT_EQ(zelko::lpmFirstBits(t), zelko::kLpmFullBits);
    expectAgreement(2000);
    EXPECT_LT(zelko::lpmBytes(t), 16 << 20);
    zelko::lpmSetFullAt(was);
}

// A big table without a prefix longer than 32 bits is looked up through
// its array alone, an IPv6 one too; the first longer prefix sends IPv4
// keys to the tree and IPv6 keys through the index's header, and once it
// goes the array serves again.
TEST_P(LpmIndex, TableOfShortPrefixesIsLookedUpThroughItsArray) {
    for (uint32_t i = 0; i < 9000; i++) {
        uint32_t a[4] = {uint32_t(rng()), uint32_t(rng()), 0, 0};
        static const int lens[] = {12, 18, 20, 24, 24, 28, 32};
        add(make(a, lens[i % 7], int(i)));
    }
    ASSERT_EQ(zelko::lpmFirstBits(t), zelko::kLpmTopBits);
    EXPECT_TRUE(t.index & zelko::kLpmNamedTag);
    expectAgreement(3000);
    uint32_t a[4] = {0x0A010200u, 0x12345678u, 0, 0};
    rec longer = make(a, 40, 40);
    add(longer);
    EXPECT_FALSE(t.index & zelko::kLpmNamedTag);
    expectAgreement(1000);
    del(longer);
    EXPECT_TRUE(t.index & zelko::kLpmNamedTag);
    expectAgreement(1000);
}

TEST_P(LpmIndex, TenRoutesCostAFewKilobytes) {
    for (int i = 0; i < 10; i++) {
        uint32_t a[4] = {0x0A000000u + (uint32_t(i) << 12), 0x20000u * uint32_t(i), 0, 0};
        add(make(a, words() == 1 ? 8 + 2 * i : 16 + 10 * i, i));
    }
    expectAgreement(200);
    EXPECT_LT(zelko::lpmBytes(t), 4096);
}

// A lone long prefix costs a few skip nodes, not a node per stride; a
// prefix that lands on its path splits them, and once it goes they join
// again. Keys on, beside and just off the path agree with the tree
// throughout.
TEST_P(LpmIndex, LoneLongPrefixesJoinAndSplitTheirChains) {
    uint32_t d[4] = {0, 0, 0, 0};
    add(make(d, 0, 1));
    uint32_t a[4] = {0x20010DB8u, 0x12345678u, 0x9ABCDEF0u, 0x0FEDCBA9u};
    int host = width();
    add(make(a, host, 2));
    expectAgreement(200);
    int64_t alone = zelko::lpmBytes(t);
    EXPECT_LT(alone, 64 + 16 * (host / 54 + 2) + 64);
    for (int len : {host / 2, host / 2 + 1, host - 7, 5}) {
        rec mid = make(a, len, 100 + len);
        add(mid);
        rec beside = make(a, len, 0);
        beside.addr[(len - 1) / 32] ^= 1u << (31 - (len - 1) % 32);  // the sibling prefix
        beside.check = checkOf(beside);
        add(beside);
        expectAgreement(200);
        del(mid);
        del(beside);
        expectAgreement(200);
        EXPECT_EQ(zelko::lpmBytes(t), alone) << len;
    }
}

// A prefix longer than the key (only the exported tree_add can store one in
// an IPv4 tree) is invisible to a 32-bit lookup, in the tree as through the
// index, which hands such keys to the tree.
TEST_P(LpmIndex, PrefixLongerThanTheKeyIsInvisible) {
    if (words() != 1) GTEST_SKIP() << "an IPv6 key is as long as any prefix the index keeps";
    uint32_t a[4] = {0x0A010200u, 0x12345678u, 0, 0};
    add(make(a, 24, 24));
    add(make(a, 40, 40));
    add(make(a, 200, 200));  // past every key width: the index keeps nothing of it
    expectAgreement(100);
    uint32_t k[4] = {0x0A010203u, 0, 0, 0};
    auto* r = static_cast<rec*>(index(k));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nexthop, 24);
}

INSTANTIATE_TEST_SUITE_P(Families, LpmIndex, ::testing::Values(family{"ipv4", 1}, family{"ipv6", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Readers look up keys under a /8 that never goes while the writer adds,
// replaces and deletes longer prefixes, crowds a stride into direct arrays
// (the full table's limit lowered so that the crowd reaches the largest)
// and empties it again: every answer is a whole record that covers the
// key. Run under ThreadSanitizer and AddressSanitizer.
TEST(LpmIndexConcurrency, ReadersSeeOldOrNewNeverAGap) {
    const int64_t was = zelko::lpmSetFullAt(8500);
    for (int words : {1, 4}) {
        prefix_tree t;
        tree_init(&t, sizeof(rec));
        auto make = [&](uint32_t a0, uint32_t a1, int msk, int nh) {
            rec r{};
            r.msk = msk;
            r.addr[0] = a0 & maskOf(msk, 0);
            r.addr[1] = a1 & maskOf(msk, 1);
            r.nexthop = nh;
            r.check = checkOf(r);
            return r;
        };
        rec base = make(0x0A000000u, 0, 8, 1);
        tree_add(&t, &base);

        std::atomic<bool> stop{false};
        std::atomic<long> lookups{0}, bad{0};
        auto reader = [&](unsigned seed) {
            std::mt19937 rng(seed);
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                zelko::FrameGuard frame;
                uint32_t key[4] = {0x0A000000u | uint32_t(rng() & 0x00FFFFFFu), uint32_t(rng() & 7), uint32_t(rng()), uint32_t(rng())};
                void* r = words == 1 ? zelko::lpmLookup4(t, key[0]) : zelko::lpmLookup6(t, key);
                auto* x = static_cast<rec*>(r);
                if (!x || rd(x->check) != checkOf(*x) || !covers(*x, key, words)) bad++;
                if (++n % 256 == 0) lookups += 256;
            }
            lookups += n % 256;
        };
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < 3; i++) threads.emplace_back(reader, 31 + i);

        std::mt19937 rng(5);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        std::vector<rec> crowd;
        bool fullSeen = false;
        long ops = 0;
        // The window is a floor, not the test: a loaded machine gets the work
        // done however long it takes, so the counts below measure nothing but
        // that the readers and the writer really ran side by side.
        int cycles = 0;  // crowds added and taken away again
        for (long round = 0;
             std::chrono::steady_clock::now() < until || ops <= 1000 || lookups.load() <= 1000 || cycles < 1;
             round++) {
            for (int i = 0; i < 200; i++, ops++) {
                static const int lens4[] = {9, 12, 16, 17, 20, 24, 32};
                static const int lens6[] = {9, 16, 24, 32, 33, 40, 48};
                int msk = words == 1 ? lens4[rng() % 7] : lens6[rng() % 7];
                rec r = make(0x0A000000u | (rng() & 0x00FFFFFFu), rng() & 7, msk, int(rng() % 1000));
                if (rng() % 3 == 0) tree_del(&t, &r);
                else tree_add(&t, &r);
            }
            // Every 40 rounds thousands of /24 (or /40) at once, enough to
            // take the index through every form, gone again 20 rounds later.
            if (round % 40 == 0) {
                for (uint32_t i = 0; i < 9000; i++) {
                    rec r = make(0x0A000000u | (i << 8), i, words == 1 ? 24 : 40, int(i));
                    tree_add(&t, &r);
                    crowd.push_back(r);
                }
                fullSeen |= zelko::lpmFirstBits(t) == (words == 1 ? zelko::kLpmTopBits : zelko::kLpmFullBits);
            } else if (round % 40 == 20) {
                for (const rec& r : crowd) tree_del(&t, &r);
                crowd.clear();
                cycles++;
            }
        }
        stop = true;
        for (auto& th : threads) th.join();
        EXPECT_EQ(bad.load(), 0) << words << " words";
        EXPECT_TRUE(fullSeen) << words << " words";
        EXPECT_GT(lookups.load(), 1000);
        EXPECT_GT(ops, 1000);
        zelko::tree_free(&t);
        zelko::reclaimAll();
    }
    zelko::lpmSetFullAt(was);
}

}  // namespace
