// A hairpin turned into a bundle while packet threads send through it: a
// frame takes the hairpin or the bundle, never the hairpin into what is
// already a bundle member.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

const std::string k9d = "02:00:00:00:09:02", k9s = "02:00:00:00:09:01";  // neighbour 9, port 20

std::atomic<long> good{0}, bad{0};
Bytes labelledIn, expected;

// The swapped frame leaves port 3 (through the hairpin to port 4, a local
// connection to port 3) or a bundle member: port 0, or port 4 in the slots
// the hairpin left.
void checkSent(int port, const unsigned char* f, int len) {
    bool ok = (port == 0 || port == 3 || port == 4) && len == int(expected.size()) &&
              std::memcmp(f, expected.data(), expected.size()) == 0;
    (ok ? good : bad).fetch_add(1, std::memory_order_relaxed);
}

class BundleConcurrency : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        resetLibrary(6, 5);
        // Port 0 has no entry: a frame hairpinned into it is dropped.
        cmds({"mplspack add 1 1", "loconnifc add 4 3", "neigh4 add 9 10.0.0.9 " + k9d + " 1 " + k9s + " 20",
              "label4 add 100 9 0 200", "hairpin add 20 4"});
        labelledIn = Frame().eth(kDst, kSrc).mpls(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).payload(Bytes(30, 7));
        const Bytes payload(labelledIn.begin() + 18, labelledIn.end());
        expected = cat(cat(cat(macBytes(k9d), macBytes(k9s)), unhex("8847 000c813f")), payload);
        good = bad = 0;
        host().sendHook = checkSent;
    }
    void TearDown() override {
        host().sendHook = nullptr;
        Forwarding::TearDown();
    }
};

void packetThread(const std::atomic<bool>& stop, std::atomic<long>& frames) {
    feedUntil(stop, frames, [](long, int& port) -> const Bytes& {
        port = 1;
        return labelledIn;
    });
}

TEST_F(BundleConcurrency, HairpinTurnedBundleIsSeenAsOneOrTheOther) {
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread p1(packetThread, std::cref(stop), std::ref(frames));
    std::thread p2(packetThread, std::cref(stop), std::ref(frames));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < until || frames.load() < 20000; i++) {
        // Each slot in turn is the one whose line turns the hairpin into a
        // bundle, so the frames' own slot is among them.
        cmd("hairpin add 20 4");
        cmd("portbundle add 20 " + std::to_string(i % 16) + " 0");
    }
    stop = true;
    p1.join();
    p2.join();
    EXPECT_EQ(bad.load(), 0) << "of " << good.load() + bad.load() << " frames sent";
    EXPECT_EQ(good.load() + bad.load(), frames.load()) << "frames that left nowhere";
    EXPECT_GT(good.load(), 10000);
}

}  // namespace
}  // namespace zt
