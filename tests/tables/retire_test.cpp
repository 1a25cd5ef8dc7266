// Deferred release: grace times on an injected clock, and walk guards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <memory>
#include <thread>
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

// What a table write replaces (a directory, a record) is retired and freed
// by a later write once the table grace time has passed; an empty table
// owns nothing to retire.
TEST_F(Retire, TableWritesRetireWhatTheyReplaceAndFreeItLater) {
    sorted_table t;
    table_init(&t, 8, 1);
    int32_t r[2] = {1, 0};
    table_add(&t, r);  // the empty table's directory is shared: nothing retired
    EXPECT_EQ(zelko::retiredCount(), 0u);
    r[0] = 2;
    table_add(&t, r);  // the one-record directory is retired
    EXPECT_EQ(t.alloc, 258);
    EXPECT_EQ(zelko::retiredCount(), 1u);
    fakeNow += 5'000'000;
    r[1] = 7;
    table_add(&t, r);  // a replaced record; the directory is young
    EXPECT_EQ(zelko::retiredCount(), 2u);
    fakeNow += 5'000'000;
    r[0] = 4;
    table_add(&t, r);  // the first is 10 ms old now: freed by this write
    EXPECT_EQ(zelko::retiredCount(), 2u);
    fakeNow += 5'000'000;
    table_del(&t, r);  // directory and record retired, the other 10 ms old
    EXPECT_EQ(zelko::retiredCount(), 3u);
    fakeNow += 10'000'000;
    table_deinit(&t);  // two records and a directory; nothing freed by a deinit
    EXPECT_EQ(zelko::retiredCount(), 6u);
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 3u);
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
            fakeNow += 1'000'000;
            zelko::reclaim();
            EXPECT_EQ(zelko::retiredCount(), 2u);
        }
        fakeNow += 1'000'000;
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), 2u);
    }
    fakeNow += 1'000'000;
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
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

TEST_F(Retire, FreeingWaitsForTheSlotScanGapUnlessTheBacklogIsLong) {
    zelko::retire(block(), zelko::grace::record);
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
    zelko::retire(block(), zelko::grace::record);
    fakeNow += 1'100'000;  // old enough, but the last scan was 1.1 ms ago: fine
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
    for (int i = 0; i < 5000; i++) zelko::retire(block(), zelko::grace::record);
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

// A packet thread preempted in mid-frame for longer than the grace time
// still holds what was retired after its frame began.
TEST_F(Retire, AMarkedFrameHoldsWhatIsRetiredDuringIt) {
    std::atomic<int> stage{0};
    std::thread packet([&] {
        zelko::frameBegin();
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        zelko::frameEnd();
        stage = 3;
        while (stage.load() != 4) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    zelko::retire(block(), zelko::grace::record);
    fakeNow += 50'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 1u);
    stage = 2;
    while (stage.load() != 3) std::this_thread::yield();
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
    stage = 4;
    packet.join();
}

TEST_F(Retire, EndedPacketThreadsGiveTheirSlotsBack) {
    // More threads over time than there are slots: each marks a frame and
    // ends. The next thread must still find a slot, or its frame would not
    // hold anything.
    for (int i = 0; i < 600; i++) std::thread([] { zelko::FrameGuard f; }).join();
    std::atomic<int> stage{0};
    std::thread packet([&] {
        zelko::FrameGuard f;
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    zelko::retire(block(), zelko::grace::record);
    fakeNow += 50'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 1u);
    stage = 2;
    packet.join();
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

}  // namespace

namespace {

// Frame marks nest: a frame run inside another on the same thread (a
// hairpin, a flood or monitor copy) must leave the outer frame protected
// when it ends, whether it is marked with a guard or with begin and end.
TEST_F(Retire, ANestedFrameKeepsTheOuterFramesMark) {
    for (bool guards : {true, false}) {
        SCOPED_TRACE(guards ? "FrameGuard" : "frameBegin/frameEnd");
        {
            zelko::FrameGuard outer;
            if (guards) {
                zelko::FrameGuard inner;
            } else {
                zelko::frameBegin();
                zelko::frameEnd();
            }
            zelko::retire(block(), zelko::grace::record);  // while the outer frame still runs
            fakeNow += 3600'000'000'000;
            zelko::reclaim();
            EXPECT_EQ(zelko::retiredCount(), 1u);
        }
        fakeNow += 1'000'000;
        zelko::reclaim();
        EXPECT_EQ(zelko::retiredCount(), 0u);
    }
}

}  // namespace

namespace {

int released = 0;
void countRelease(void* p) {
    released++;
    std::free(p);
}

// A handle retired with its deleter is released by it, after the grace time
// and not while a frame that began before still runs.
TEST_F(Retire, RetireWithRunsTheDeleterAfterGraceAndGuards) {
    released = 0;
    {
        zelko::FrameGuard frame;
        zelko::retireWith(block(), countRelease, zelko::grace::record);
        zelko::retireWith(nullptr, countRelease, zelko::grace::record);  // nothing to release
        fakeNow += 10'000'000;
        zelko::reclaim();
        EXPECT_EQ(released, 0);
    }
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(released, 1);
    zelko::retireWith(block(), countRelease, zelko::grace::array);
    zelko::reclaimAll();
    EXPECT_EQ(released, 2);
}

}  // namespace

namespace {

// Each packet thread's slot is given back when the thread ends: after more
// threads than there are slots have come and gone, a new thread's frame
// still holds what is retired during it.
TEST_F(Retire, FrameSlotsOfEndedThreadsAreReused) {
    for (int i = 0; i < 300; i++) std::thread([] { zelko::FrameGuard g; }).join();
    std::atomic<int> stage{0};
    std::thread t([&] {
        zelko::FrameGuard g;
        stage.store(1);
        while (stage.load() != 2) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    zelko::retire(block(), zelko::grace::record);
    fakeNow += 3600'000'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 1u);
    stage.store(2);
    t.join();
    fakeNow += 1'000'000;
    zelko::reclaim();
    EXPECT_EQ(zelko::retiredCount(), 0u);
}

}  // namespace

namespace {

// On the system's clock, blocks are stamped in batches by later reclaims
// and the time is read coarsely in between. Both may only free later: a
// block is never freed before its grace time has passed since it was
// retired, and a stream of writes still frees it soon after.
int64_t releasedAt[2];
int releasedCount;
void noteRelease(void* p) {
    releasedAt[releasedCount++] = zelko::monotonicNs();
    std::free(p);
}

TEST(RetireOnTheSystemClock, FreedAfterTheGraceTimeAndNotLongAfter) {
    zelko::reclaimAll();
    zelko::setRetireClock(nullptr);
    releasedCount = 0;
    struct {
        zelko::grace g;
        int64_t graceNs;
    } kinds[] = {{zelko::grace::record, zelko::kRecordGraceNs}, {zelko::grace::array, zelko::kArrayGraceNs}};
    for (int k = 0; k < 2; k++) {
        int64_t retiredAt = zelko::monotonicNs();
        zelko::retireWith(std::malloc(16), noteRelease, kinds[k].g);
        // Writes keep coming, as on a busy command thread.
        while (releasedCount == k && zelko::monotonicNs() - retiredAt < 2'000'000'000) zelko::reclaim();
        ASSERT_EQ(releasedCount, k + 1);
        EXPECT_GE(releasedAt[k] - retiredAt, kinds[k].graceNs);
        EXPECT_LT(releasedAt[k] - retiredAt, kinds[k].graceNs + 100'000'000);
    }
}

}  // namespace
