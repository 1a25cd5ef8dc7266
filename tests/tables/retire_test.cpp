// Deferred release: grace times on an injected clock, and walk guards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "tables/retire.h"
#include "tables/table.h"

namespace {

int64_t fakeNow;
int64_t fakeClock() { return fakeNow; }

class Retire : public ::testing::Test {
protected:
    void SetUp() override {
        zelko::reclaimAll();
        fakeNow = 1'000'000'000;
        zelko::setRetireClock(fakeClock);
    }
    void TearDown() override {
        zelko::reclaimAll();
        zelko::setRetireClock(nullptr);
    }
    static void* block() { return std::malloc(32); }
};

TEST_F(Retire, EachClassIsFreedOnlyAfterItsGraceTime) {
    zelko::retire(block(), zelko::grace::array);
    zelko::retire(block(), zelko::grace::record);
    zelko::retire(nullptr, zelko::grace::record);  // nothing to keep
    EXPECT_EQ(zelko::retiredCount(), 2u);

    struct {
        int64_t after;  // ns since retiring
        size_t left;
    } steps[] = {{0, 2}, {999'999, 2}, {1'000'000, 1}, {9'999'999, 1}, {10'000'000, 0}};
    int64_t start = fakeNow;
    for (auto& s : steps) {
        fakeNow = start + s.after;
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), s.left) << s.after << " ns";
    }
}

TEST_F(Retire, TableWritesRetireReplacedArraysAndFreeThemLater) {
    sorted_table t;
    table_init(&t, 8, 1);
    int32_t r[2] = {1, 0};
    table_add(&t, r);
    EXPECT_EQ(zelko::retiredCount(), 0u);
    r[0] = 2;
    table_add(&t, r);  // grows to 258: the one-record array is retired
    EXPECT_EQ(t.alloc, 258);
    EXPECT_EQ(zelko::retiredCount(), 1u);
    fakeNow += 5'000'000;
    r[0] = 3;
    table_add(&t, r);  // a write call, but the array is young
    EXPECT_EQ(zelko::retiredCount(), 1u);
    fakeNow += 5'000'000;
    r[0] = 4;
    table_add(&t, r);  // 10 ms old now: freed by this write
    EXPECT_EQ(zelko::retiredCount(), 0u);
    table_deinit(&t);
    EXPECT_EQ(zelko::retiredCount(), 1u);
}

TEST_F(Retire, AGuardHoldsWhatIsRetiredDuringTheWalk) {
    zelko::retire(block(), zelko::grace::record);  // before the walk began
    {
        zelko::WalkGuard g;
        zelko::retire(block(), zelko::grace::record);
        zelko::retire(block(), zelko::grace::array);
        fakeNow += 3600'000'000'000;  // a walk blocked for an hour
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), 2u);  // the older block went
        {
            zelko::WalkGuard nested;
            zelko::reclaim();
            EXPECT_EQ(zelko::retiredCount(), 2u);
        }
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), 2u);
    }
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

TEST_F(Retire, ManyGuardsAtOnce) {
    // More guards than one thread would ever nest; all release their slots.
    {
        std::vector<std::unique_ptr<zelko::WalkGuard>> gs;
        for (int i = 0; i < 40; i++) gs.push_back(std::make_unique<zelko::WalkGuard>());
        zelko::retire(block(), zelko::grace::record);
        fakeNow += 2'000'000;
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), 1u);
    }
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

TEST_F(Retire, ReclaimAllIgnoresGuardsAndTime) {
    zelko::WalkGuard g;
    for (int i = 0; i < 1000; i++) zelko::retire(block(), i % 2 ? zelko::grace::array : zelko::grace::record);
    EXPECT_EQ(zelko::retiredCount(), 1000u);
    zelko::reclaimAll();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

}  // namespace
