// Flood lists changed while packet threads flood through them: members
// come and go, a replication label is stored whole and turned back into a
// replication entry again and again. Every copy that leaves is one a member
// of the list asked for, and nothing is read after its release (the
// sanitizer builds watch that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

const std::string k7d = "02:00:00:00:07:02", k7s = "02:00:00:00:07:01";  // neighbour 7, port 0
const std::string k8d = "02:00:00:00:08:02", k8s = "02:00:00:00:08:01";  // neighbour 8, port 2
const std::string kRoute = "1 0 232.1.1.1 10.0.0.1 1 0";

std::atomic<long> good{0}, bad{0};
std::atomic<bool> shown{false};
Bytes groupIn, labelIn;
Bytes allowed[4];  // every frame that may leave, MACs included

void checkSent(int port, const unsigned char* f, int len) {
    bool ok = false;
    for (const Bytes& a : allowed) ok = ok || (len == int(a.size()) && std::memcmp(f, a.data(), a.size()) == 0);
    (ok ? good : bad).fetch_add(1, std::memory_order_relaxed);
    if (!ok && !shown.exchange(true)) ADD_FAILURE() << "port " << port << ": " << hex(Bytes(f, f + len));
}

class McastConcurrency : public Forwarding {
protected:
    void SetUp() override {
        Forwarding::SetUp();
        cmds({"mplspack add 1 1", "portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1",
              "neigh4 add 7 10.0.0.7 " + k7d + " 1 " + k7s + " 0", "neigh4 add 8 10.0.0.8 " + k8d + " 1 " + k8s + " 2",
              "myaddr4 add 232.0.0.0/8 0.0.0.0 1", "mneiroute4 add " + kRoute + " 7", "label4 add 100 7 0 200"});
        auto ip = [](int ttl) {
            return Frame().ipv4("10.0.0.1", "232.1.1.1", ttl).udp(1000, 2000).payload(Bytes(30, 7)).bytes();
        };
        const Bytes n7 = cat(macBytes(k7d), macBytes(k7s)), n8 = cat(macBytes(k8d), macBytes(k8s));
        groupIn = cat(cat(cat(macBytes(kDst), macBytes(kSrc)), be16(0x0800)), ip(64));
        labelIn = cat(cat(cat(macBytes(kDst), macBytes(kSrc)), unhex("8847 00064140")), ip(64));
        allowed[0] = cat(cat(n7, be16(0x0800)), ip(63));                     // route: plain to 7
        allowed[1] = cat(cat(n8, unhex("8847 001f413f")), ip(63));           // route: label 500 to 8
        allowed[2] = cat(cat(n7, unhex("8847 000c813f")), ip(64));           // label 100 swapped to 200
        allowed[3] = cat(cat(n8, unhex("8847 001f513f")), ip(64));           // label 100 copied under 501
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
        port = 1;
        return i % 2 ? labelIn : groupIn;
    });
}

TEST_F(McastConcurrency, MembersAndReplicationLabelsChangeUnderFloodingThreads) {
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread p1(packetThread, std::cref(stop), std::ref(frames));
    std::thread p2(packetThread, std::cref(stop), std::ref(frames));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; std::chrono::steady_clock::now() < until || frames.load() < 20000; i++) {
        const std::string verb = i % 2 ? "add " : "del ";
        cmd("mneiroute4 " + verb + kRoute + " 7");
        cmd("mlabroute4 " + std::string(i % 3 ? "add " : "del ") + kRoute + " 8 500");
        // Whole store, then a replication entry again with one member.
        if (i % 2) {
            cmd("label4 add 100 7 0 200");
        } else {
            cmd("duplabel4 add 1 0 100 0 0 8 501");
            cmd("duplabloc4 del 1 0 100");
        }
    }
    stop = true;
    p1.join();
    p2.join();
    EXPECT_EQ(bad.load(), 0) << "of " << good.load() + bad.load() << " frames sent";
    EXPECT_GT(good.load(), 10000);
}

}  // namespace
}  // namespace zt
