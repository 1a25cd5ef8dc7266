// The packet context: creation, refill, and the buffer stack of nested work.
#include <atomic>
#include <cstring>
#include <thread>

#include "core/context.h"
#include "tests/fixture/fixture.h"

namespace {

using zt::host;

// These tests start from the context the base fixture provides as pkt. The tests that build their
// own context use the suites ContextInit and ContextConcurrency, because gtest does not allow TEST
// and TEST_F in one suite.
class Context : public zt::Dataplane {};

TEST_F(Context, InitObtainsFiveFrameBuffersAndTheMacBuffer) {
    for (int k = 0; k < 5; k++) EXPECT_NE(pkt.bufs[k], nullptr) << k;
    EXPECT_NE(pkt.macs, nullptr);
    EXPECT_NE(pkt.encr, nullptr);
    EXPECT_NE(pkt.dgst, nullptr);
}

// With 3 grants, initContext makes 4 calls, keeps bufs[0] to bufs[2] and returns 1 with macs still
// null. Buffers already obtained stay in the context after a failure, so the caller still has to
// release them.
TEST(ContextInit, StopsAtTheFirstBufferTheHostRefuses) {
    // Six allocations in order: bufs[0..4], then macs.
    for (int granted = 0; granted <= 6; granted++) {
        SCOPED_TRACE(granted);
        zt::resetHost();
        // The number of allocations the fake host grants before it refuses; -1, used further down,
        // lifts the limit.
        host().poolLeft = granted;
        packet_context ctx{};
        // A marker address that is only compared, never followed. It is set back to null before
        // the context goes to freeContext.
        ctx.stat = reinterpret_cast<iface_stat*>(0x1);  // left alone
        ctx.hash = 77;
        ctx.sgt = -5;
        EXPECT_EQ(initContext(&ctx), granted == 6 ? 0 : 1);
        // The refused request is counted too, hence granted + 1. With all six granted there is no
        // seventh, so encr and dgst cost no request of their own.
        EXPECT_EQ(host().allocCalls, granted == 6 ? 6 : granted + 1);
        for (int k = 0; k < 5; k++) EXPECT_EQ(ctx.bufs[k] != nullptr, k < granted) << k;
        EXPECT_EQ(ctx.macs != nullptr, granted == 6);
        EXPECT_EQ(ctx.stat, reinterpret_cast<iface_stat*>(0x1));
        EXPECT_EQ(ctx.hash, 77u);
        EXPECT_EQ(ctx.sgt, -5);
        ctx.stat = nullptr;
        zt::freeContext(ctx);
    }
}

TEST_F(Context, RefillOnAFullContextAsksTheHostForNothing) {
    long before = host().allocCalls;
    EXPECT_EQ(refillContext(&pkt), 0);
    EXPECT_EQ(host().allocCalls, before);
}

TEST_F(Context, RefillFillsSparesInOrderAndStopsAtTheFirstFailure) {
    unsigned char* frame = pkt.bufs[4];
    // Slot 1 stays filled, so the refill has to step over it. The memory is freed through the
    // handle, and both pointers are cleared because a stale one would look like a filled slot.
    for (int k : {0, 2, 3}) {
        std::free(pkt.bufHnds[k]);
        pkt.bufs[k] = nullptr;
        pkt.bufHnds[k] = nullptr;
    }
    // The single grant goes to slot 0. Slot 2 is then refused and slot 3 must not be tried.
    host().poolLeft = 1;
    EXPECT_EQ(refillContext(&pkt), 1);
    EXPECT_NE(pkt.bufs[0], nullptr);
    EXPECT_EQ(pkt.bufs[2], nullptr);
    EXPECT_EQ(pkt.bufs[3], nullptr);
    host().poolLeft = -1;
    EXPECT_EQ(refillContext(&pkt), 0);
    for (int k = 0; k < 4; k++) EXPECT_NE(pkt.bufs[k], nullptr) << k;
    EXPECT_EQ(pkt.bufs[4], frame);  // the frame buffer is the host's business
}

TEST_F(Context, ShiftMovesTheStackDownAndLeavesTheOuterAlone) {
    pkt.hash = 0x1234;
    pkt.sgt = 9;
    pkt.stat = ifaceStat[1];
    // A copy for the byte-wise comparison below, which shows that shifting writes nothing to the
    // outer context when its spares are present.
    packet_context before = pkt;
    packet_context inner{};
    long calls = host().allocCalls;
    ASSERT_EQ(shiftContext(&inner, &pkt), 0);
    EXPECT_EQ(host().allocCalls, calls);
    EXPECT_EQ(std::memcmp(&before, &pkt, sizeof pkt), 0);
    EXPECT_EQ(inner.bufs[4], pkt.bufs[3]);
    EXPECT_EQ(inner.bufHnds[4], pkt.bufHnds[3]);
    // Each outer buffer appears one slot higher in the inner context, so the outer top spare
    // becomes the inner frame buffer. Both contexts point at the same memory; nothing is copied or
    // allocated.
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(inner.bufs[k + 1], pkt.bufs[k]) << k;
        EXPECT_EQ(inner.bufHnds[k + 1], pkt.bufHnds[k]) << k;
    }
    // Nothing moves into the lowest slot, so every level of nesting has one spare fewer than the
    // level around it.
    EXPECT_EQ(inner.bufs[0], nullptr);
    EXPECT_EQ(inner.bufHnds[0], nullptr);
    EXPECT_EQ(inner.stat, pkt.stat);
    EXPECT_EQ(inner.hash, 0x1234u);
    EXPECT_EQ(inner.sgt, 9);
    EXPECT_EQ(inner.macs, pkt.macs);
    EXPECT_EQ(inner.macsHnd, pkt.macsHnd);
    EXPECT_EQ(inner.encr, pkt.encr);
    EXPECT_EQ(inner.dgst, pkt.dgst);
}

TEST_F(Context, ShiftWithoutTheSecondSpareFailsWithoutAskingTheHost) {
    // The handles are taken out of the context while their memory is still allocated, so the test
    // itself must free them at the end.
    void* hnd = pkt.bufHnds[2];
    pkt.bufs[2] = nullptr;
    pkt.bufHnds[2] = nullptr;
    pkt.bufs[3] = nullptr;  // would need allocPack if step 1 did not stop it
    void* hnd3 = pkt.bufHnds[3];
    pkt.bufHnds[3] = nullptr;
    packet_context inner{};
    long calls = host().allocCalls;
    EXPECT_EQ(shiftContext(&inner, &pkt), 1);
    EXPECT_EQ(host().allocCalls, calls);
    EXPECT_EQ(inner.bufs[4], nullptr);
    std::free(hnd);
    std::free(hnd3);
}

TEST_F(Context, ShiftObtainsAMissingTopSpareOrFails) {
    std::free(pkt.bufHnds[3]);
    pkt.bufs[3] = nullptr;
    pkt.bufHnds[3] = nullptr;
    packet_context inner{};
    // With the pool empty the first shift fails and leaves the slot null. Once the limit is
    // lifted, the same call succeeds.
    host().poolLeft = 0;
    EXPECT_EQ(shiftContext(&inner, &pkt), 1);
    EXPECT_EQ(pkt.bufs[3], nullptr);
    host().poolLeft = -1;
    ASSERT_EQ(shiftContext(&inner, &pkt), 0);
    // The new buffer is recorded in the outer context as well as the inner one, so the outer stack
    // still knows about it when the nested work ends.
    EXPECT_NE(pkt.bufs[3], nullptr);
    EXPECT_EQ(inner.bufs[4], pkt.bufs[3]);
}

TEST_F(Context, ABufferTheHostTookInNestedWorkIsGoneFromTheOuterStack) {
    // The host now keeps each buffer it is given to send, so sendFrame has to clear the slot it
    // sent from.
    host().takeBuffers = true;
    unsigned char* frame = pkt.bufs[4];
    unsigned char* copy = pkt.bufs[3];
    bool ran = zelko::nested(pkt, [&](packet_context& inner) {
        EXPECT_EQ(inner.bufs[4], copy);
        std::memset(inner.bufs[4] + 512, 0x42, 60);
        EXPECT_TRUE(zelko::sendFrame(inner, 4, 512, 60, 1));
        EXPECT_EQ(inner.bufs[4], nullptr);
    });
    EXPECT_TRUE(ran);
    // The loss has to reach the outer context. Otherwise pkt would still point at a buffer that
    // now belongs to the host, and later work could write into it.
    EXPECT_EQ(pkt.bufs[3], nullptr);
    EXPECT_EQ(pkt.bufHnds[3], nullptr);
    EXPECT_EQ(pkt.bufs[4], frame);
    ASSERT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(host().sent[0].port, 1);
    EXPECT_EQ(host().sent[0].bytes, zt::Bytes(60, 0x42));
    EXPECT_EQ(ifaceStat[1]->tx.pack, 1);
    EXPECT_EQ(ifaceStat[1]->tx.byte, 60);

    long calls = host().allocCalls;
    EXPECT_EQ(refillContext(&pkt), 0);
    // Only slot 3 is empty, so the refill costs exactly one request.
    EXPECT_EQ(host().allocCalls, calls + 1);
    EXPECT_NE(pkt.bufs[3], nullptr);
}

// Every level uses up one spare: l1 works in pkt.bufs[3], l2 in pkt.bufs[2] and l3 in pkt.bufs[1].
// In l3 only slots 3 and 4 are filled, so a fourth level finds slot 2 empty and is refused without
// a request to the host.
TEST_F(Context, NestingGoesThreeLevelsDeep) {
    unsigned char* expect[3] = {pkt.bufs[3], pkt.bufs[2], pkt.bufs[1]};
    int deepest = 0;
    // Starts as true so that the final false can only come from the refused call.
    bool fourth = true;
    zelko::nested(pkt, [&](packet_context& l1) {
        EXPECT_EQ(l1.bufs[4], expect[0]);
        deepest = 1;
        zelko::nested(l1, [&](packet_context& l2) {
            EXPECT_EQ(l2.bufs[4], expect[1]);
            deepest = 2;
            zelko::nested(l2, [&](packet_context& l3) {
                EXPECT_EQ(l3.bufs[4], expect[2]);
                deepest = 3;
                long calls = host().allocCalls;
                fourth = zelko::nested(l3, [&](packet_context&) { deepest = 4; });
                EXPECT_EQ(host().allocCalls, calls);
            });
        });
    });
    EXPECT_EQ(deepest, 3);
    EXPECT_FALSE(fourth);
    // After all levels have returned, the outer stack holds the same buffers in the same slots,
    // since no send took one away.
    EXPECT_EQ(pkt.bufs[3], expect[0]);
    EXPECT_EQ(pkt.bufs[2], expect[1]);
    EXPECT_EQ(pkt.bufs[1], expect[2]);
}

TEST_F(Context, SendingCountsTxAndKeepsTheBufferUnlessTheHostTakesIt) {
    unsigned char* frame = pkt.bufs[4];
    EXPECT_TRUE(zelko::sendFrame(pkt, 4, 500, 70, 2));
    EXPECT_EQ(pkt.bufs[4], frame);
    EXPECT_EQ(ifaceStat[2]->tx.pack, 1);
    EXPECT_EQ(ifaceStat[2]->tx.byte, 70);
    // Ports the host does not have and frames outside the buffer go nowhere.
    struct { int slot, pos, len, port; } refused[] = {
        {4, 512, 60, 4}, {4, 512, 60, -1}, {4, 512, 60, 128}, {4, -1, 60, 0},
        {4, 512, -1, 0}, {4, ZELKO_BUF_SIZE - 10, 11, 0}, {5, 512, 60, 0}, {-1, 512, 60, 0},
    };
    for (auto r : refused) EXPECT_FALSE(zelko::sendFrame(pkt, r.slot, r.pos, r.len, r.port));
    // The one recorded frame is the accepted send from the start of the test.
    EXPECT_EQ(host().sent.size(), 1u);
    EXPECT_EQ(ifaceStat[0]->tx.pack, 0);
}

}  // namespace

namespace {

// A packet thread sends while the counter export reads the port's tx pair:
// the counters are shared without locks, through relaxed accesses.
TEST(ContextConcurrency, SendingCountsWhileTheCounterThreadReads) {
    zt::resetHost();
    zt::resetLibrary(4, 3);
    packet_context ctx{};
    ASSERT_EQ(initContext(&ctx), 0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        int64_t last = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Only the sending thread raises the counter, so a later read must never be lower than
            // an earlier one.
            int64_t now = zelko::rd(ifaceStat[1]->tx.pack);
            EXPECT_GE(now, last);
            last = now;
        }
    });
    constexpr int kFrames = 2000;
    for (int i = 0; i < kFrames; i++) zelko::sendFrame(ctx, 4, 512, 64, 1);
    stop = true;
    // The join comes before the plain reads below, so no other thread touches the counters at that
    // point.
    reader.join();
    EXPECT_EQ(ifaceStat[1]->tx.pack, kFrames);
    EXPECT_EQ(ifaceStat[1]->tx.byte, int64_t(kFrames) * 64);
    zt::host().sent.clear();
    zt::freeContext(ctx);
}

}  // namespace
