// Sorted tables and hash tables: order, search results, resize steps, fold.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tables/table.h"

namespace {

struct rec1 {  // one key word and a payload
    int32_t key;
    int32_t val;
    int64_t pack;
};
struct rec2 {  // two key words
    int32_t a;
    int32_t b;
    int32_t val;
    int32_t pad;
};

class SortedTable : public ::testing::Test {
protected:
    sorted_table t{};
    void SetUp() override { table_init(&t, sizeof(rec1), 1); }
    void TearDown() override {
        table_deinit(&t);
        zelko::reclaimAll();
    }
    void put(int32_t k, int32_t v = 0) {
        rec1 r{k, v, 0};
        table_add(&t, &r);
    }
    int find(int32_t k) {
        rec1 r{k, 0, 0};
        return table_find(&t, &r);
    }
    void drop(int32_t k) {
        rec1 r{k, 0, 0};
        table_del(&t, &r);
    }
    rec1* at(int pos) { return static_cast<rec1*>(zelko::recordAt(t, pos)); }
    std::vector<int32_t> keys() {
        std::vector<int32_t> out;
        for (int i = 0; i < t.count; i++) out.push_back(at(i)->key);
        return out;
    }
};

TEST_F(SortedTable, InitHoldsOneRecordWithoutResizing) {
    EXPECT_EQ(t.reclen, int(sizeof(rec1)));
    EXPECT_EQ(t.keylen, 1);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.alloc, 1);
    ASSERT_NE(t.buffer, nullptr);
    put(5);
    EXPECT_EQ(t.alloc, 1);
    EXPECT_EQ(t.count, 1);
}

TEST_F(SortedTable, FindGivesPositionOrComplementOfInsertionPoint) {
    EXPECT_EQ(find(7), -1);  // empty
    put(9);
    put(5);
    struct {
        int32_t key;
        int want;
    } cases[] = {{5, 0}, {9, 1}, {7, -2}, {12, -3}, {1, -1}, {-1, -1}};
    for (auto& c : cases) EXPECT_EQ(find(c.key), c.want) << "key " << c.key;
}

TEST_F(SortedTable, KeysAreSignedWords) {
    for (int32_t k : {0, 7, -1, int32_t(0x80000000), 0x7fffffff, -100}) put(k);
    EXPECT_EQ(keys(), (std::vector<int32_t>{int32_t(0x80000000), -100, -1, 0, 7, 0x7fffffff}));
}

TEST(SortedTableKeys, LaterWordsDecideOnlyOnEqualFirstWords) {
    sorted_table t;
    table_init(&t, sizeof(rec2), 2);
    rec2 in[] = {{1, 5, 0, 0}, {0, 9, 0, 0}, {1, -3, 0, 0}, {-1, 100, 0, 0}, {0, -9, 0, 0}};
    for (auto& r : in) table_add(&t, &r);
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < t.count; i++) {
        auto* r = static_cast<rec2*>(zelko::recordAt(t, i));
        got.push_back({r->a, r->b});
    }
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{-1, 100}, {0, -9}, {0, 9}, {1, -3}, {1, 5}}));
    rec2 k{1, -3, 0, 0};
    EXPECT_EQ(table_find(&t, &k), 3);
    table_deinit(&t);
    zelko::reclaimAll();
}

TEST(SortedTableKeys, ZeroKeyWordsStillCompareTheFirstWord) {
    sorted_table t;
    table_init(&t, sizeof(rec1), 0);
    rec1 a{3, 1, 0}, b{3, 2, 0}, c{1, 0, 0};
    table_add(&t, &a);
    table_add(&t, &b);  // same first word: replaces
    table_add(&t, &c);
    EXPECT_EQ(t.count, 2);
    EXPECT_EQ(static_cast<rec1*>(zelko::recordAt(t, 1))->val, 2);
    table_deinit(&t);
    zelko::reclaimAll();
}

// The new record takes the old one's position; a reader that holds the old
// one still reads it whole until the grace time is over.
TEST_F(SortedTable, AddingAnExistingKeyReplacesTheWholeRecordAtItsPosition) {
    for (int k = 0; k < 10; k++) put(k * 2, k);
    int alloc = t.alloc;
    unsigned char* buf = t.buffer;
    rec1* held = at(4);
    rec1 r{8, 777, 42};
    auto* got = static_cast<rec1*>(table_add(&t, &r));
    EXPECT_EQ(got, at(4));
    EXPECT_EQ(find(8), 4);
    EXPECT_EQ(got->val, 777);
    EXPECT_EQ(got->pack, 42);
    EXPECT_EQ(held->key, 8);
    EXPECT_EQ(held->val, 4);
    EXPECT_EQ(t.count, 10);
    EXPECT_EQ(t.alloc, alloc);
    EXPECT_EQ(t.buffer, buf);
}

TEST_F(SortedTable, AddReturnsTheStoredRecordAndDeleteKeepsOrder) {
    for (int k : {4, 1, 3}) {
        rec1 r{k, k * 10, 0};
        auto* got = static_cast<rec1*>(table_add(&t, &r));
        EXPECT_EQ(got->key, k);
        EXPECT_EQ(got->val, k * 10);
    }
    drop(3);
    EXPECT_EQ(keys(), (std::vector<int32_t>{1, 4}));
    drop(1);
    drop(4);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(find(4), -1);
}

TEST_F(SortedTable, DeletingAnAbsentKeyChangesNothing) {
    for (int k = 0; k < 600; k++) put(k);
    for (int k = 600; k > 300; k--) drop(k);  // one of these is absent
    unsigned char* buf = t.buffer;
    int alloc = t.alloc, count = t.count;
    drop(100000);
    drop(-5);
    EXPECT_EQ(t.buffer, buf);
    EXPECT_EQ(t.alloc, alloc);
    EXPECT_EQ(t.count, count);
    // And on an empty table.
    sorted_table e;
    table_init(&e, sizeof(rec1), 1);
    rec1 r{1, 0, 0};
    table_del(&e, &r);
    EXPECT_EQ(e.alloc, 1);
    EXPECT_EQ(e.count, 0);
    table_deinit(&e);
}

TEST_F(SortedTable, CapacityGrowsAndShrinksInStepsOf256WithHysteresis) {
    struct step {
        int count;  // add or delete until this many records
        int alloc;  // expected capacity then
    };
    // Growth: at the 2nd, 259th and 516th record; shrink when more than 512
    // places are free, back to 256 free; never below 258.
    step steps[] = {{1, 1},     {2, 258},   {258, 258}, {259, 515}, {515, 515}, {516, 772},
                    {260, 772}, {259, 515}, {3, 515},   {2, 258},   {1, 258},   {0, 258}};
    int n = 0;
    for (auto& s : steps) {
        while (n < s.count) put(n++);
        while (n > s.count) drop(--n);
        EXPECT_EQ(t.count, s.count);
        EXPECT_EQ(t.alloc, s.alloc) << "at " << s.count << " records";
    }
}

TEST_F(SortedTable, ResizeKeepsTheRecordsInUse) {
    for (int k = 0; k < 700; k++) put(k, k + 1);
    // Asked for room for none, a shrink to 256 places would cut off 444
    // records; the records in use count as needed.
    table_resize(&t, 0);
    EXPECT_EQ(t.alloc, 772);
    table_resize(&t, 100);
    EXPECT_EQ(t.alloc, 772);
    for (int k = 0; k < 700; k++) {
        int p = find(k);
        ASSERT_EQ(p, k);
        EXPECT_EQ(at(p)->val, k + 1);
    }
}

// A reader takes one directory and searches it alone: delayed while the
// writer deletes most of the table, it still finds what that directory
// held, in valid memory (AddressSanitizer sees a read of freed memory);
// a fresh view sees only what is left. The guard stands for the frame mark
// of a packet thread delayed past the grace time.
TEST_F(SortedTable, AReaderKeepsTheDirectoryItTook) {
    for (int k = 0; k < 1000; k++) put(k, k + 1);
    zelko::WalkGuard reading;
    zelko::tableView old = zelko::viewOf(t);
    for (int k = 999; k >= 100; k--) drop(k);
    ASSERT_EQ(t.alloc, 515);
    EXPECT_EQ(old.count, 1000);
    rec1 key{600, 0, 0};
    int pos = zelko::searchView(old, &key);
    ASSERT_EQ(pos, 600);
    EXPECT_EQ(reinterpret_cast<rec1*>(old.at(pos))->val, 601);
    zelko::tableView now = zelko::viewOf(t);
    EXPECT_EQ(now.count, 100);
    EXPECT_LT(zelko::searchView(now, &key), 0);
    // After a deinit a reader sees no records at all.
    table_deinit(&t);
    EXPECT_EQ(zelko::viewOf(t).count, 0);
    EXPECT_EQ(zelko::fastFind(t, key), nullptr);
    table_init(&t, sizeof(rec1), 1);
}

TEST_F(SortedTable, DeinitFreesTheRecordsAndKeepsAlloc) {
    for (int k = 0; k < 3; k++) put(k);
    table_deinit(&t);
    EXPECT_EQ(t.buffer, nullptr);
    EXPECT_EQ(t.count, 0);
    EXPECT_EQ(t.alloc, 258);
    rec1 r{1, 0, 0};
    EXPECT_EQ(table_find(&t, &r), -1);
    EXPECT_EQ(zelko::fastFind(t, r), nullptr);
    table_init(&t, sizeof(rec1), 1);  // TearDown deinits again
}

// A released table that is added to again stores the records it is given,
// in order, under the capacity it kept.
TEST_F(SortedTable, AddAfterDeinitStoresTheRecord) {
    for (int k = 0; k < 3; k++) put(k);
    table_deinit(&t);
    for (int k : {7, 5}) {
        rec1 r{k, k * 10, 0};
        auto* got = static_cast<rec1*>(table_add(&t, &r));
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->val, k * 10);
    }
    EXPECT_EQ(t.count, 2);
    EXPECT_EQ(t.alloc, 258);
    EXPECT_NE(t.buffer, nullptr);
    EXPECT_EQ(find(5), 0);
    EXPECT_EQ(find(7), 1);
    rec1 k7{7, 0, 0};
    auto* got = zelko::fastFind(t, k7);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->val, 70);
    drop(5);
    EXPECT_EQ(find(7), 0);
    EXPECT_EQ(t.count, 1);
    // A hash table too: its buckets work again after hasht_deinit.
    hash_table h{};
    hasht_init(&h, sizeof(rec1), 1);
    hasht_deinit(&h);
    rec1 r{0x01020304, 9, 0};
    ASSERT_NE(hasht_add(&h, &r), nullptr);
    auto* found = static_cast<rec1*>(zelko::lookupWord(h, 0x01020304));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->val, 9);
    hasht_deinit(&h);
}

// Records do not move: a record found before others are added to or
// removed from its table stays that record, whole, wherever the others sort.
TEST_F(SortedTable, HeldRecordsStayTheirRecord) {
    for (int k = 10; k < 20; k++) put(k, k * 100);
    rec1 k15{15, 0, 0};
    rec1* held = zelko::fastFind(t, k15);
    ASSERT_NE(held, nullptr);
    for (int k = 0; k < 10; k++) put(k, k);       // before it
    for (int k = 20; k < 300; k++) put(k, k);     // after it, through a growth
    for (int k = 10; k < 15; k++) drop(k);        // before it again
    EXPECT_EQ(held->key, 15);
    EXPECT_EQ(held->val, 1500);
    EXPECT_EQ(zelko::fastFind(t, k15), held);
    EXPECT_EQ(at(find(15)), held);
}

std::vector<int32_t>* seen;
void record(void* rec, int arg) { seen->push_back(static_cast<rec1*>(rec)->key * 100 + arg); }

TEST_F(SortedTable, WalkVisitsInKeyOrderWithTheArgument) {
    for (int k : {3, -2, 1}) put(k);
    std::vector<int32_t> got;
    seen = &got;
    table_walk(&t, record, 7);
    EXPECT_EQ(got, (std::vector<int32_t>{-193, 107, 307}));
}

// A visitor that deletes the record it is shown: the walk reads count and
// buffer afresh, so it ends without reading past the shrunken table.
sorted_table* walked;
void deleteSelf(void* rec, int) {
    rec1 k = *static_cast<rec1*>(rec);
    seen->push_back(k.key);
    table_del(walked, &k);
}

TEST_F(SortedTable, WalkToleratesAVisitorThatDeletes) {
    for (int k = 0; k < 600; k++) put(k);
    std::vector<int32_t> got;
    seen = &got;
    walked = &t;
    table_walk(&t, deleteSelf, 0);
    // Each deletion moves the next record into the visited place: every
    // other record is shown and removed.
    ASSERT_EQ(got.size(), 300u);
    for (int i = 0; i < 300; i++) EXPECT_EQ(got[i], 2 * i);
    EXPECT_EQ(t.count, 300);
}

// ---- hash tables -----------------------------------------------------------

TEST(HashFold, Examples) {
    struct {
        std::vector<uint32_t> key;
        int bucket;
    } cases[] = {
        {{0x01020304}, 4},
        {{0}, 0},
        {{0x12345678, 0x12345678}, 0},  // words XOR to 0
        {{0xFFFFFFFF}, 0},              // 0xFFFF^0xFFFF
        {{0x000000AB}, 0xAB},
        {{0x0000AB00}, 0xAB},
        {{0x00AB0000}, 0xAB},
        {{0x01000000, 0x00000002}, 3},
    };
    for (auto& c : cases) {
        hash_table h;
        hasht_init(&h, 16, int(c.key.size()));
        uint32_t key[4] = {};
        for (size_t i = 0; i < c.key.size(); i++) key[i] = c.key[i];
        EXPECT_EQ(hash_bucket(&h, key), &h.bucket[c.bucket]) << std::hex << c.key[0];
        EXPECT_EQ(zelko::bucketFold(key, int(c.key.size())), c.bucket);
        hasht_deinit(&h);
    }
    EXPECT_EQ(zelko::bucketFold("\x04\x03\x02\x01", 0), 0);  // no key words
    zelko::reclaimAll();
}

class HashTable : public ::testing::Test {
protected:
    hash_table h{};
    void SetUp() override { hasht_init(&h, sizeof(rec1), 1); }
    void TearDown() override {
        hasht_deinit(&h);
        zelko::reclaimAll();
    }
};

TEST_F(HashTable, InitGivesEveryBucketOneRecordOfRoom) {
    for (auto& b : h.bucket) {
        EXPECT_EQ(b.reclen, int(sizeof(rec1)));
        EXPECT_EQ(b.keylen, 1);
        EXPECT_EQ(b.count, 0);
        EXPECT_EQ(b.alloc, 1);
        EXPECT_NE(b.buffer, nullptr);
    }
}

TEST_F(HashTable, RecordsLiveInTheirBucketAndFastPathAgrees) {
    std::vector<int32_t> ks;
    for (int i = 0; i < 5000; i++) ks.push_back(int32_t(uint32_t(i) * 2654435761u));
    for (int32_t k : ks) {
        rec1 r{k, k ^ 0x55, 0};
        zelko::add(h, r);
    }
    for (int32_t k : ks) {
        rec1 key{k, 0, 0};
        auto* viaCall = zelko::find(h, key);
        ASSERT_NE(viaCall, nullptr);
        EXPECT_EQ(viaCall->val, k ^ 0x55);
        EXPECT_EQ(zelko::fastFind(h, key), viaCall);
        EXPECT_EQ(zelko::lookupWord(h, k), viaCall);
        sorted_table* b = hash_bucket(&h, &key);
        EXPECT_EQ(b, &h.bucket[zelko::bucketFold(&key, 1)]);
        EXPECT_EQ(zelko::recordAt(*b, table_find(b, &key)), viaCall);
    }
    for (int32_t miss : {1, 3, -7}) {
        rec1 key{miss, 0, 0};
        EXPECT_EQ(zelko::find(h, key), nullptr);
        EXPECT_EQ(zelko::fastFind(h, key), nullptr);
        EXPECT_EQ(zelko::lookupWord(h, miss), nullptr);
    }
    for (int32_t k : ks) {
        rec1 key{k, 0, 0};
        zelko::del(h, key);
        EXPECT_EQ(hasht_find(&h, &key), nullptr);
    }
    for (auto& b : h.bucket) EXPECT_EQ(b.count, 0);
}

// A bucket of one record: 5 and 0x50000 fold to the same bucket, and only
// the record's own key finds it.
TEST_F(HashTable, OneRecordBucketMatchesOnlyItsKey) {
    rec1 r{5, 1, 0};
    auto* in = zelko::add(h, r);
    EXPECT_EQ(zelko::bucketFold(&r.key, 1), 5);
    int32_t twin = 0x50000;
    EXPECT_EQ(zelko::bucketFold(&twin, 1), 5);
    EXPECT_EQ(zelko::lookupWord(h, 5), in);
    EXPECT_EQ(zelko::lookupWord(h, twin), nullptr);
    rec1 t{twin, 2, 0};
    auto* second = zelko::add(h, t);
    EXPECT_EQ(zelko::lookupWord(h, twin), second);
    EXPECT_EQ(static_cast<rec1*>(zelko::lookupWord(h, 5))->val, 1);
}

// The one-word lookup on tables it is not made for: no key words compare the
// first word in bucket 0, and a longer key is never named by one word.
TEST(HashLookupWord, OtherKeyLengths) {
    hash_table none{}, two{};
    hasht_init(&none, sizeof(rec1), 0);
    hasht_init(&two, sizeof(rec1), 2);
    rec1 r{0x01020304, 7, 0};
    zelko::add(none, r);
    zelko::add(two, r);
    EXPECT_EQ(zelko::lookupWord(none, 0x01020304), hasht_find(&none, &r));
    EXPECT_NE(zelko::lookupWord(none, 0x01020304), nullptr);
    EXPECT_EQ(zelko::lookupWord(none, 5), nullptr);
    EXPECT_EQ(zelko::lookupWord(two, 0x01020304), nullptr);
    hasht_deinit(&none);
    hasht_deinit(&two);
    zelko::reclaimAll();
}

// The two-word lookup finds what hasht_find finds: keys sharing a first word
// and keys of either sign, so both words' order decides; misses on either
// word; and the tables it is not made for.
TEST(HashLookupPair, AgreesWithTheGeneralLookup) {
    hash_table t{};
    hasht_init(&t, sizeof(rec2), 2);
    std::vector<std::pair<int32_t, int32_t>> ks;
    for (int32_t a : {-3, 0, 1, 100, 4095, int32_t(0x80000000)})
        for (int32_t b : {-100000, -1, 0, 2, 7, 1 << 20}) ks.push_back({a, b});
    for (auto [a, b] : ks) {
        rec2 r{a, b, 0, 0};
        zelko::add(t, r);
    }
    for (auto [a, b] : ks) {
        rec2 key{a, b, 0, 0};
        void* want = hasht_find(&t, &key);
        ASSERT_NE(want, nullptr);
        EXPECT_EQ(zelko::lookupPair(t, a, b), want) << a << " " << b;
    }
    for (auto [a, b] : std::vector<std::pair<int32_t, int32_t>>{{-3, 1}, {2, 0}, {100, -2}, {4095, 1 << 21}})
        EXPECT_EQ(zelko::lookupPair(t, a, b), nullptr) << a << " " << b;

    hash_table one{}, three{};
    hasht_init(&one, sizeof(rec2), 1);
    hasht_init(&three, sizeof(rec2), 3);
    rec2 r{5, 9, 0, 0};
    zelko::add(one, r);
    zelko::add(three, r);
    EXPECT_EQ(zelko::lookupPair(one, 5, 1234), hasht_find(&one, &r));  // the second word is no key
    EXPECT_NE(zelko::lookupPair(one, 5, 1234), nullptr);
    EXPECT_EQ(zelko::lookupPair(three, 5, 9), nullptr);

    // A bucket of one record: either word wrong misses ({5, 9}, {9, 5} and
    // {5, 0xC0005} fold alike).
    hash_table lone{};
    hasht_init(&lone, sizeof(rec2), 2);
    void* only = zelko::add(lone, r);
    EXPECT_EQ(zelko::lookupPair(lone, 5, 9), only);
    EXPECT_EQ(zelko::lookupPair(lone, 9, 5), nullptr);
    EXPECT_EQ(zelko::lookupPair(lone, 5, 0xC0005), nullptr);
    hasht_deinit(&lone);
    hasht_deinit(&t);
    hasht_deinit(&one);
    hasht_deinit(&three);
    zelko::reclaimAll();
}

TEST_F(HashTable, WalkGoesBucketByBucketInKeyOrder) {
    // 0x100 and 0x1 fold to bucket 1; 0x2 to bucket 2; 0x0 to bucket 0.
    for (int32_t k : {0x2, 0x100, 0x1, 0x0}) {
        rec1 r{k, 0, 0};
        hasht_add(&h, &r);
    }
    std::vector<int32_t> got;
    seen = &got;
    hasht_walk(&h, record, 0);
    EXPECT_EQ(got, (std::vector<int32_t>{0x0, 0x1 * 100, 0x100 * 100, 0x2 * 100}));
}

struct withSub {
    int32_t key1, key2, key3;
    int32_t extra;
    sorted_table sub;
};

TEST(HashAddInited, NewKeyGetsAnEmptySubTableExistingKeyIsLeftAlone) {
    hash_table h;
    hasht_init(&h, sizeof(withSub), 3);
    withSub rec{};
    rec.key1 = 1;
    rec.key2 = 2;
    rec.key3 = 3;
    rec.extra = 10;
    auto* stored = zelko::addinited(h, rec, rec.sub, 68, 3);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->extra, 10);
    EXPECT_EQ(stored->sub.reclen, 68);
    EXPECT_EQ(stored->sub.keylen, 3);
    EXPECT_EQ(stored->sub.count, 0);
    EXPECT_EQ(stored->sub.alloc, 1);
    unsigned char member[68] = {7};
    table_add(&stored->sub, member);
    unsigned char* subBuf = stored->sub.buffer;

    // Same key again with other contents and a poisoned sub-table field.
    withSub again{};
    again.key1 = 1;
    again.key2 = 2;
    again.key3 = 3;
    again.extra = 99;
    again.sub.reclen = -1;
    again.sub.buffer = reinterpret_cast<unsigned char*>(uintptr_t(0xdead));
    auto* same = zelko::addinited(h, again, again.sub, 68, 3);
    EXPECT_EQ(same, stored);
    EXPECT_EQ(same->extra, 10);
    EXPECT_EQ(same->sub.count, 1);
    EXPECT_EQ(same->sub.buffer, subBuf);
    EXPECT_EQ(again.sub.reclen, -1);  // untouched
    EXPECT_EQ(again.sub.buffer, reinterpret_cast<unsigned char*>(uintptr_t(0xdead)));
    int total = 0;
    for (auto& b : h.bucket) total += b.count;
    EXPECT_EQ(total, 1);

    table_deinit(&stored->sub);
    hasht_deinit(&h);
    zelko::reclaimAll();
}

}  // namespace
