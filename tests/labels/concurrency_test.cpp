// Label and bridge entries replaced while packet threads use them: every
// frame leaves as the old entry or the new one says, never a mix of the
// two (a swap label with the other entry's neighbour, a bridged frame with
// half a pseudowire).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tables/retire.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

const std::string k7d = "02:00:00:00:07:02", k7s = "02:00:00:00:07:01";  // neighbour 7, port 0
const std::string k8d = "02:00:00:00:08:02", k8s = "02:00:00:00:08:01";  // neighbour 8, port 2
const std::string kFrom = "a2:00:00:00:00:0a", kTo = "a2:00:00:00:00:0b";

std::atomic<long> good{0}, bad{0};
Bytes labelledIn, bridgedIn;

bool startsWith(const unsigned char* f, int len, const Bytes& head) {
    return len >= int(head.size()) && std::memcmp(f, head.data(), head.size()) == 0;
}

// What may leave: label 100 swapped to 200 towards neighbour 7 or to 300
// towards neighbour 8; the bridged frame unchanged out of port 0 or under
// labels 400 and 401 towards neighbour 8.
void checkSent(int port, const unsigned char* f, int len) {
    const Bytes n7 = cat(macBytes(k7d), macBytes(k7s)), n8 = cat(macBytes(k8d), macBytes(k8s));
    const Bytes payload(labelledIn.begin() + 18, labelledIn.end());
    bool ok = false;
    if (port == 0) {
        ok = (len == int(labelledIn.size()) && startsWith(f, len, cat(cat(n7, unhex("8847 000c813f")), payload))) ||
             (len == int(bridgedIn.size()) && std::memcmp(f, bridgedIn.data(), bridgedIn.size()) == 0);
    } else if (port == 2) {
        ok = (len == int(labelledIn.size()) && startsWith(f, len, cat(cat(n8, unhex("8847 0012c13f")), payload))) ||
             (len == int(bridgedIn.size()) + 22 &&
              startsWith(f, len, cat(cat(n8, unhex("8847 001900ff 001911ff")), bridgedIn)));
    }
    (ok ? good : bad).fetch_add(1, std::memory_order_relaxed);
}

class LabelConcurrency : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        resetLibrary(6, 5);
        cmds({"mplspack add 1 1", "portvrf add 0 1", "portvrf add 2 1", "portbridge add 4 5",
              "neigh4 add 7 10.0.0.7 " + k7d + " 1 " + k7s + " 0", "neigh4 add 8 10.0.0.8 " + k8d + " 1 " + k8s + " 2",
              "bridgemac add 5 " + kFrom + " 4",
              // Both entries exist before the packet threads start: a frame
              // ahead of the first replacement must not find them missing.
              "bridgemac add 5 " + kTo + " 0", "label4 add 100 7 0 200"});
        labelledIn = Frame().eth(kDst, kSrc).mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).payload(Bytes(30, 7));
        bridgedIn = Frame().eth(kTo, kFrom, 0x88b5).payload(Bytes(46, 9));
        good = bad = 0;
        host().sendHook = checkSent;
    }
    void TearDown() override {
        host().sendHook = nullptr;
        Forwarding::TearDown();
    }
};

void packetThread(const std::atomic<bool>& stop, std::atomic<long>& frames) {
    feedUntil(stop, frames, [](long i, int& port) -> const Bytes& {
        port = i % 2 ? 1 : 4;
        return i % 2 ? labelledIn : bridgedIn;
    });
}

// Runs two packet threads for two seconds (and at least 20000 frames) while
// the command thread takes step(0), step(1), ...; then every frame must
// have left once, as the old or the new entries say.
template <class Step>
void replaceUnderTraffic(Step step) {
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread p1(packetThread, std::cref(stop), std::ref(frames));
    std::thread p2(packetThread, std::cref(stop), std::ref(frames));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < until || frames.load() < 20000; i++) step(i);
    stop = true;
    p1.join();
    p2.join();
    EXPECT_EQ(bad.load(), 0) << "of " << good.load() + bad.load() << " frames sent";
    // Every frame leaves once: none is lost to a lookup that missed the
    // entry, or to an entry seen half torn down, while it was replaced.
    EXPECT_EQ(good.load() + bad.load(), frames.load());
    EXPECT_GT(good.load(), 10000);
}

TEST_F(LabelConcurrency, ReplacedEntriesAreSeenOldOrNewNeverMixed) {
    replaceUnderTraffic([this](int i) {
        cmd(i % 2 ? "label4 add 100 7 0 200" : "label4 add 100 8 0 300");
        cmd(i % 2 ? "bridgemac add 5 " + kTo + " 0" : "bridgevpls add 5 " + kTo + " 0 8 400 401");
        // Neighbours of other ids in the same buckets come and go.
        cmd("neigh4 " + std::string(i % 3 ? "add" : "del") + " " + std::to_string(7 + 256 * (1 + i % 5)) +
            " 10.0.1.1 02:00:00:00:00:01 1 02:00:00:00:00:02 3");
    });
}

// Label 100 turns from a swap label into a replication label and back. Its
// one copy, under label 300 towards neighbour 8, is the frame the swap to
// 300 would send. A frame that finds the replication entry must find its
// member too: the list goes only with the entry, never before it.
TEST_F(LabelConcurrency, ReplicationLabelKeepsItsMembersUntilReplaced) {
    replaceUnderTraffic([this](int) {
        cmd("label4 add 100 7 0 200");
        // The member goes on the swap entry, whose action stays; the
        // replication action then comes whole, local delivery off.
        cmd("duplabel4 add 1 0 100 0 0 8 300");
        cmd("duplabloc4 del 1 0 100");
    });
}


// A BIER label removed while packet threads replicate through it. A frame
// sees the entry with its member and its own bits (a copy towards
// neighbour 8 and the payload delivered to neighbour 7), the entry with its
// member alone (re-created, its bits not yet set), or no entry: never the
// entry still delivering locally with its member already gone.
thread_local int copies, locals, strays;
std::atomic<long> bierBoth{0}, bierMixed{0};

void countBier(int port, const unsigned char*, int) { (port == 2 ? copies : port == 0 ? locals : strays)++; }

class BierConcurrency : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        resetLibrary(6, 5);
        cmds({"mplspack add 1 1", "portvrf add 0 1", "portvrf add 2 1",
              "neigh4 add 7 10.0.0.7 " + k7d + " 1 " + k7s + " 0", "neigh4 add 8 10.0.0.8 " + k8d + " 1 " + k8s + " 2",
              kMember, kLocal});
        const Bytes ip = Frame().ipv4("10.0.0.1", "10.0.0.7").udp(1, 2).payload(Bytes(30, 7)).bytes();
        // Label 200 at the bottom, a BIER header for IPv4 with bit 1 set.
        bierIn = cat(cat(cat(cat(macBytes(kDst), macBytes(kSrc)), unhex("8847 000c8140 50300000 0004 0000")),
                         cat(Bytes(28, 0), unhex("00000001"))),
                     ip);
        bierBoth = bierMixed = 0;
        host().sendHook = countBier;
    }
    void TearDown() override {
        host().sendHook = nullptr;
        Forwarding::TearDown();
    }
    const std::string kMember = "bierlabel4 add 1 0 200 0 0 8 301 0 0 0 0 0 0 0 1";
    const std::string kLocal = "bierlabloc4 add 1 0 200 0 0 0 0 0 0 0 1";
    Bytes bierIn;
};

void bierThread(const std::atomic<bool>& stop, const Bytes& in) {
    packet_context ctx{};
    ASSERT_EQ(initContext(&ctx), 0);
    while (!stop.load(std::memory_order_relaxed)) {
        if (!ctx.bufs[4] && allocPack(&ctx.bufHnds[4], &ctx.bufs[4], ZELKO_BUF_SIZE, ctx.scar) != 0) break;
        std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, in.data(), in.size());
        ctx.stat = ifaceStat[1];
        copies = locals = strays = 0;
        processDataPacket(&ctx, int(in.size()), 1);
        refillContext(&ctx);
        if (copies == 1 && locals == 1) bierBoth.fetch_add(1, std::memory_order_relaxed);
        else if (strays || copies > 1 || locals > copies) bierMixed.fetch_add(1, std::memory_order_relaxed);
    }
    freeContext(ctx);
}

TEST_F(BierConcurrency, RemovedBierLabelKeepsItsMembersUntilItIsGone) {
    std::atomic<bool> stop{false};
    std::thread p1(bierThread, std::cref(stop), std::cref(bierIn));
    std::thread p2(bierThread, std::cref(stop), std::cref(bierIn));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < until || bierBoth.load() < 10000; i++) {
        cmd("bierlabloc4 del 1 0 200 0 0 0 0 0 0 0 1");
        cmd(kMember);
        cmd(kLocal);
    }
    stop = true;
    p1.join();
    p2.join();
    EXPECT_EQ(bierMixed.load(), 0) << "with " << bierBoth.load() << " frames copied and delivered";
}

}  // namespace
}  // namespace zt
