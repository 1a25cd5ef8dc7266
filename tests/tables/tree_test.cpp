// Prefix tree: longest-prefix match, replacement, deletion, walk order.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tables/retire.h"
#include "tables/tree.h"

namespace {

// An IPv4 route as the tree sees it: length, address, then user fields.
struct route4 {
    int32_t msk;
    uint32_t addr;
    int32_t nexthop;
    int32_t pad;
    int64_t pack;
    int64_t byte;
};
// An IPv6-sized record: length, four address words, user field.
struct route6 {
    int32_t msk;
    uint32_t addr[4];
    int32_t nexthop;
};

uint32_t ip4(const char* s) {
    in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, s, &a), 1) << s;
    return ntohl(a.s_addr);
}

class PrefixTree : public ::testing::Test {
protected:
    prefix_tree t{};
    void SetUp() override { tree_init(&t, sizeof(route4)); }
    // Replaced and deleted records wait on a retire list that is not tied to one tree. Draining it
    // after the tree is freed keeps one test's leftovers out of the next test's counts.
    void TearDown() override {
        zelko::tree_free(&t);
        zelko::reclaimAll();
    }
    // The record lives on this stack frame and is gone on return, so later lookups work because
    // the tree keeps its own copy of sizeof(route4) bytes.
    void add(const char* a, int len, int nh, int64_t pack = 0) {
        route4 r{len, ip4(a), nh, 0, pack, 0};
        tree_add(&t, &r);
    }
    // Length and address are enough to name the prefix to delete, so the user fields stay zero.
    void del(const char* a, int len) {
        route4 r{len, ip4(a), 0, 0, 0, 0};
        tree_del(&t, &r);
    }
    // The nexthop of the match, -1 for none; checks the inline lookup agrees.
    int look(const char* a) {
        // A key has the same start as a record: the bit count, then the address in host order. 32
        // asks for a match on the full address.
        int32_t key[2] = {32, int32_t(ip4(a))};
        auto* r = static_cast<route4*>(tree_lpm(&t, key));
        EXPECT_EQ(zelko::lpm(t, key), r) << a;
        return r ? r->nexthop : -1;
    }
    struct probe {
        const char* addr;
        int want;
    };
    void expectLookups(std::initializer_list<probe> ps) {
        for (auto& p : ps) EXPECT_EQ(look(p.addr), p.want) << p.addr;
    }
    // Shows the address as stored, not masked to its length. inet_ntoa reuses one static buffer,
    // so its text is copied into a string at once.
    std::vector<std::string> walk() {
        std::vector<std::string> out;
        zelko::forEach<route4>(t, [&](route4& r) {
            in_addr a{htonl(r.addr)};
            out.push_back(std::string(inet_ntoa(a)) + "/" + std::to_string(r.msk));
        });
        return out;
    }
};

TEST_F(PrefixTree, NeverPopulatedTreeFindsNothing) {
    EXPECT_EQ(t.reclen, int(sizeof(route4)));
    // The root has no cache until a record is accepted, so lookups on an empty tree have to cope
    // with a null one.
    EXPECT_EQ(t.root.cache, nullptr);
    expectLookups({{"0.0.0.0", -1}, {"10.1.2.3", -1}, {"255.255.255.255", -1}});
    int32_t zeroBits[2] = {0, 0};
    EXPECT_EQ(tree_lpm(&t, zeroBits), nullptr);
    del("10.0.0.0", 8);  // nothing there: no effect
    EXPECT_TRUE(walk().empty());
}

TEST_F(PrefixTree, LongestPrefixWins) {
    add("10.0.0.0", 8, 8);
    add("10.1.0.0", 16, 16);
    add("10.1.2.0", 24, 24);
    add("10.1.2.128", 25, 25);
    add("10.1.2.3", 32, 32);
    add("10.1.2.0", 23, 23);  // shorter than the /24, inside the /16
    add("192.168.0.0", 12, 12);
    add("10.128.0.0", 9, 9);
    expectLookups({
        {"10.1.2.3", 32},   {"10.1.2.4", 24},     {"10.1.2.200", 25},  {"10.1.3.1", 23},
        {"10.1.4.1", 16},   {"10.2.0.1", 8},      {"10.200.0.1", 9},   {"11.0.0.1", -1},
        {"9.255.255.255", -1}, {"192.175.1.1", 12}, {"192.176.0.0", -1},
    });
}

TEST_F(PrefixTree, OnlyTheFirstLenBitsPlaceARecord) {
    add("10.1.2.3", 8, 1);  // stored under 10/8, carrying 10.1.2.3
    expectLookups({{"10.99.0.0", 1}, {"11.1.2.3", -1}});
    int32_t key[2] = {32, int32_t(ip4("10.0.0.0"))};
    auto* r = static_cast<route4*>(tree_lpm(&t, key));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->addr, ip4("10.1.2.3"));
}

TEST_F(PrefixTree, DefaultRouteMatchesWhatNothingElseDoes) {
    add("0.0.0.0", 0, 0);
    expectLookups({{"1.2.3.4", 0}, {"255.255.255.255", 0}});
    int32_t noBits[2] = {0, int32_t(ip4("10.0.0.1"))};
    EXPECT_NE(tree_lpm(&t, noBits), nullptr);  // a zero-bit key meets only the default
    add("10.0.0.0", 8, 8);
    add("10.1.0.0", 16, 16);
    expectLookups({{"10.1.9.9", 16}, {"10.2.0.1", 8}, {"11.0.0.1", 0}, {"0.0.0.0", 0}});
    del("0.0.0.0", 0);
    expectLookups({{"11.0.0.1", -1}, {"10.2.0.1", 8}});
    EXPECT_EQ(t.root.best, nullptr);
}

TEST_F(PrefixTree, AddingAPrefixAgainReplacesItsRecord) {
    add("10.0.0.0", 8, 1, 500);
    add("10.1.2.3", 8, 2, 7);  // same prefix, other address bits and fields
    auto got = walk();
    ASSERT_EQ(got, std::vector<std::string>{"10.1.2.3/8"});
    int32_t key[2] = {32, int32_t(ip4("10.5.5.5"))};
    auto* r = static_cast<route4*>(tree_lpm(&t, key));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nexthop, 2);
    EXPECT_EQ(r->pack, 7);  // the counters it carried
    del("10.9.9.9", 8);     // any address with the same first 8 bits
    expectLookups({{"10.5.5.5", -1}});
    EXPECT_TRUE(walk().empty());
}

TEST_F(PrefixTree, ReplacingAStrideTopRefreshesTheStrideBelow) {
    // The /16 makes 10.0.0.0 a stride top whose stride names the /8.
    add("10.0.0.0", 8, 1);
    add("10.1.0.0", 16, 16);
    add("10.0.0.0", 8, 2);
    expectLookups({{"10.2.0.1", 2}, {"10.1.0.1", 16}});
    // And the default route, which the root's own stride names.
    add("0.0.0.0", 0, 100);
    add("0.0.0.0", 0, 101);
    expectLookups({{"11.0.0.1", 101}, {"10.2.0.1", 2}});
}

TEST_F(PrefixTree, DeletionLeavesLongerAndShorterPrefixes) {
    add("10.0.0.0", 8, 8);
    add("10.1.0.0", 16, 16);
    add("10.1.2.0", 24, 24);
    del("10.0.0.0", 8);
    expectLookups({{"10.2.0.1", -1}, {"10.1.2.3", 24}, {"10.1.3.3", 16}});
    del("10.1.2.0", 24);
    expectLookups({{"10.1.2.3", 16}});
    del("10.1.0.0", 16);
    del("10.1.0.0", 16);  // already gone
    del("10.1.2.0", 20);  // never stored, path exists
    del("172.16.0.0", 12);  // path does not exist
    expectLookups({{"10.1.2.3", -1}});
    add("10.1.0.0", 16, 161);  // the nodes stay and are reused
    expectLookups({{"10.1.2.3", 161}});
}

TEST_F(PrefixTree, DeletedRecordStaysReadableForTheGraceTime) {
    // Static storage lets the clock lambda read it without a capture.
    static int64_t now;
    now = 5'000'000'000;
    zelko::reclaimAll();
    zelko::setRetireClock([] { return now; });
    add("10.0.0.0", 8, 8);
    add("10.0.0.0", 8, 9);  // replacement retires the old copy
    const auto records = [] { return zelko::retiredCount(zelko::grace::record); };
    EXPECT_EQ(records(), 1u);
    del("10.0.0.0", 8);
    EXPECT_EQ(records(), 2u);
    // Both records were retired at 5,000,000,000. With 999,999 elapsed they must still be held;
    // one unit more makes 1,000,000, and both must be gone after the next add.
    now += 999'999;
    add("20.0.0.0", 8, 20);
    EXPECT_EQ(records(), 2u);
    now += 1;
    add("30.0.0.0", 8, 30);
    EXPECT_EQ(records(), 0u);
    // The clock hook outlives the test, so it is reset here. The checks above are EXPECTs, which
    // carry on after a failure, so this line is still reached.
    zelko::setRetireClock(nullptr);
}

TEST_F(PrefixTree, WalkReportsDeepestFirstZeroSideFirst) {
    add("10.0.0.0", 8, 0);
    add("10.1.0.0", 16, 0);
    add("0.0.0.0", 0, 0);
    add("128.0.0.0", 1, 0);
    add("10.0.0.0", 16, 0);
    add("10.1.128.0", 17, 0);
    EXPECT_EQ(walk(), (std::vector<std::string>{"10.0.0.0/16", "10.1.128.0/17", "10.1.0.0/16", "10.0.0.0/8",
                                                "128.0.0.0/1", "0.0.0.0/0"}));
}

// The callback gets a record and an int and nothing else, so its output goes through this pointer,
// which must be set before a walk starts.
std::vector<int>* walked;
void onRoute(void* r, int arg) { walked->push_back(static_cast<route4*>(r)->nexthop + arg); }

TEST_F(PrefixTree, ExportedWalksPassTheArgument) {
    add("10.0.0.0", 8, 1);
    add("10.1.0.0", 16, 2);
    std::vector<int> got;
    walked = &got;
    tree_walk(&t, onRoute, 1000);
    EXPECT_EQ(got, (std::vector<int>{1002, 1001}));
    got.clear();
    tree_walkNode(&t.root, onRoute, 0);
    EXPECT_EQ(got, (std::vector<int>{2, 1}));
    // A null node makes no calls. The vector was not cleared, so its size stays at the two entries
    // of the walk before.
    tree_walkNode(nullptr, onRoute, 0);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(PrefixTree, CacheEntriesAreTheDeepestNodeOnTheByte) {
    add("10.0.0.0", 8, 8);
    prefix_node** c = t.root.cache;
    ASSERT_NE(c, nullptr);
    // 10 is 00001010, read from the top bit down: four zeros, one, zero, one, zero.
    prefix_node* ten = t.root.zero->zero->zero->zero->one->zero->one->zero;
    EXPECT_EQ(c[10], ten);
    EXPECT_EQ(static_cast<route4*>(ten->best)->nexthop, 8);
    for (int b = 0; b < 256; b++) EXPECT_NE(c[b], nullptr) << b;
    // 0x80 leaves the path at the first bit: the sibling created there.
    EXPECT_EQ(c[0x80], t.root.one);
    EXPECT_EQ(t.root.one->best, nullptr);
    // 11 shares seven bits with 10: the sibling at depth 8.
    EXPECT_EQ(c[11], t.root.zero->zero->zero->zero->one->zero->one->one);
}

TEST_F(PrefixTree, TooLongPrefixForTheRecordIsIgnored) {
    // The limit comes from the record size, not from IPv4: 32 bytes less the 4 of the length leave
    // 28 bytes, or 224 bits, user fields included. 225 is the first length past it.
    route4 r{32 * 7 + 1, ip4("10.0.0.0"), 1, 0, 0, 0};  // the record holds 224 bits
    tree_add(&t, &r);
    EXPECT_EQ(t.root.cache, nullptr);
    EXPECT_TRUE(walk().empty());
    tree_del(&t, &r);
}

void liveRecords(prefix_node* n, std::set<void*>& out) {
    if (!n) return;
    if (n->value) out.insert(n->value);
    liveRecords(n->zero, out);
    liveRecords(n->one, out);
}
// Counts nodes whose best is no longer the value of some node, which means it names a retired
// record. Pointers are compared and not followed, so a stale one does no harm here.
int staleBests(prefix_node* n, const std::set<void*>& live) {
    if (!n) return 0;
    int bad = n->best && !live.count(n->best);
    return bad + staleBests(n->zero, live) + staleBests(n->one, live);
}

// Every cache and best as a whole rebuild of each stride would make them:
// entry b of a top names the deepest node along b's eight bits, and a node's
// best is the deepest record from its top down to it. Changes refill only
// the part of a stride they touch; this catches a part they missed.
void expectAsRebuilt(prefix_node* top, int& bad) {
    if (!top || !top->cache) return;
    for (int b = 0; b < 256; b++) {
        prefix_node* n = top;
        for (int k = 7; k >= 0; k--) {
            // Takes the bits of b from the top, so the walk matches address order. It stops at the
            // first missing child, and the last node reached is what the entry must name.
            prefix_node* c = (b >> k) & 1 ? n->one : n->zero;
            if (!c) break;
            n = c;
        }
        bad += top->cache[b] != n;
    }
    struct walker {
        int& bad;
        void operator()(prefix_node* n, void* inherited, int depth, prefix_node* top) {
            if (!n) return;
            if (n->value) inherited = n->value;
            bad += n->best != inherited;
            // A node at depth 8 ends this stride and is the top of the next. Its own best is
            // checked here as part of the upper stride, and its cache and descendants in the
            // recursive call.
            if (depth == 8) return expectAsRebuilt(n, bad);
            (*this)(n->zero, inherited, depth + 1, top);
            (*this)(n->one, inherited, depth + 1, top);
        }
    } w{bad};
    w(top->zero, top->value, 1, top);
    w(top->one, top->value, 1, top);
}

// Random changes against a brute-force longest match. Lengths around the
// stride boundaries exercise tops gaining, replacing and losing records.
TEST_F(PrefixTree, AgreesWithBruteForceUnderRandomChanges) {
    // Keyed by length and masked address, as the tree identifies prefixes, so an add with other
    // host bits overwrites the same entry in both.
    std::map<std::pair<int, uint32_t>, int> ref;
    std::mt19937 rng(7);
    const int lens[] = {0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32};
    // Shifting a 32-bit value by 32 is undefined, so length 0 gets its own case. Length 8 gives
    // 0xFF000000.
    auto maskOf = [](int len) { return len ? ~0u << (32 - len) : 0u; };
    for (int op = 0; op < 4000; op++) {
        int len = lens[rng() % 13];
        // The first octet can be 10, 11, 14 or 15 and the others 0 to 15, so prefixes nest and
        // repeat often.
        uint32_t addr = (rng() & 0x0F0F0F0Fu) | 0x0A000000u;  // a crowded corner
        int nh = int(rng() % 100000);
        route4 r{len, addr, nh, 0, 0, 0};
        auto k = std::make_pair(len, addr & maskOf(len));
        if (rng() % 3 == 0) {
            tree_del(&t, &r);
            ref.erase(k);
        } else {
            tree_add(&t, &r);
            ref[k] = nh;
        }
        for (int q = 0; q < 8; q++) {
            // Odd probes stay in the crowded corner; even ones mix in a second random word and can
            // land anywhere.
            uint32_t a = (rng() & 0x0F0F0F0Fu) | (q & 1 ? 0x0A000000u : rng());
            // wantLen starts below zero so that a default route, of length 0, can still win.
            int want = -1, wantLen = -1;
            for (auto& [pk, v] : ref)
                if (pk.first > wantLen && (a & maskOf(pk.first)) == pk.second) want = v, wantLen = pk.first;
            int32_t key[2] = {32, int32_t(a)};
            auto* got = static_cast<route4*>(tree_lpm(&t, key));
            ASSERT_EQ(got ? got->nexthop : -1, want) << "op " << op << " addr " << std::hex << a;
        }
        if (op % 200 == 0) {
            std::set<void*> live;
            liveRecords(&t.root, live);
            // One stored record per reference entry: a lost delete or a duplicate would change the
            // count even when the probes above miss it.
            ASSERT_EQ(live.size(), ref.size());
            ASSERT_EQ(staleBests(&t.root, live), 0) << "op " << op;
            int bad = 0;
            expectAsRebuilt(&t.root, bad);
            ASSERT_EQ(bad, 0) << "op " << op;
            ASSERT_EQ(t.root.best, t.root.value);
        }
    }
}

TEST(PrefixTree6, MatchesAcrossAddressWords) {
    prefix_tree t;
    tree_init(&t, sizeof(route6));
    auto add = [&](std::vector<uint32_t> a, int len, int nh) {
        route6 r{len, {a[0], a[1], a[2], a[3]}, nh};
        tree_add(&t, &r);
    };
    add({0x20010db8, 0, 0, 0}, 32, 32);
    add({0x20010db8, 0x00010000, 0, 0}, 48, 48);
    add({0x20010db8, 0x00010000, 0, 1}, 128, 128);
    // Bit 65 is the top bit of the third word. 0xC0000000 has it set and matches, while a third
    // word of 0 falls back to the /48. A second word of 0x00020000 misses the /48 as well and
    // leaves the /32.
    add({0x20010db8, 0x00010000, 0x80000000, 0}, 65, 65);
    struct {
        std::vector<uint32_t> a;
        int want;
    } cases[] = {
        {{0x20010db8, 0x00010000, 0, 1}, 128}, {{0x20010db8, 0x00010000, 0, 2}, 48},
        {{0x20010db8, 0x00010000, 0xC0000000, 0}, 65}, {{0x20010db8, 0x00020000, 0, 1}, 32},
        {{0x20010db9, 0, 0, 0}, -1},
    };
    for (auto& c : cases) {
        int32_t key[5] = {128, int32_t(c.a[0]), int32_t(c.a[1]), int32_t(c.a[2]), int32_t(c.a[3])};
        auto* r = static_cast<route6*>(tree_lpm(&t, key));
        EXPECT_EQ(r ? r->nexthop : -1, c.want) << std::hex << c.a[1] << " " << c.a[3];
        EXPECT_EQ(zelko::lpm(t, key), static_cast<void*>(r));
    }
    tree_deinit(&t);
    EXPECT_EQ(t.reclen, 0);
    // Runs after tree_deinit has zeroed the record length, so freeing must not depend on reclen.
    zelko::tree_free(&t);
    zelko::reclaimAll();
}

}  // namespace
