// The whole data plane under load from every side at once: the command
// thread adds, replaces and deletes routes, neighbours, VLAN subinterfaces,
// bundle slots, bridge and label entries in a loop; two packet threads
// forward frames that hit exactly those entries; the counter thread runs its
// ticks and long reports and the console shows every table. Run under
// ThreadSanitizer (an unsynchronised shared field) and AddressSanitizer (a
// reader handed memory that was freed before its grace time ran out); the
// checks here catch frames that leave torn or with bytes they did not bring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/console.h"
#include "control/stats.h"
#include "core/records.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zt {
namespace {

// Every frame the packet threads send ends with this; so does whatever the
// data plane makes of it (forwarded, tagged, labelled, punted, copied).
const Bytes kTail = unhex("de ad be ef 5a 5a 01 02");
const std::string kOur = "02:00:00:00:00:01", kPeer = "02:00:00:00:00:aa";
const std::string kBridged = "02:00:00:00:05:05";

std::atomic<long> sentFrames{0}, tornFrames{0};

void checkSent(int port, const unsigned char* frame, int len) {
    sentFrames.fetch_add(1, std::memory_order_relaxed);
    if (len < 14 + int(kTail.size()) || std::memcmp(frame + len - kTail.size(), kTail.data(), kTail.size()) != 0)
        tornFrames.fetch_add(1, std::memory_order_relaxed);
}

struct Input {
    int port;
    Bytes bytes;
};

std::vector<Input> inputs() {
    std::vector<Input> in;
    auto tail = [](Frame f) { return Bytes(f.payload(kTail)); };
    for (int k = 0; k < 64; k += 3) {
        std::string v4 = "10.5." + std::to_string(k) + ".1";
        char v6[64];
        std::snprintf(v6, sizeof v6, "2001:db8:5:%x::1", k);
        in.push_back({0, tail(Frame().eth(kOur, kPeer).ipv4("10.0.0.1", v4).udp(1, 2).payload(Bytes(20, 1)))});
        in.push_back({0, tail(Frame().eth(kOur, kPeer).ipv6("2001:db8::1", v6).udp(1, 2).payload(Bytes(20, 1)))});
        in.push_back({0, tail(Frame().eth(kOur, kPeer).vlan(100).ipv4("10.0.0.1", v4).udp(1, 2).payload(Bytes(20, 1)))});
    }
    in.push_back({0, tail(Frame().eth(kOur, kPeer).ipv4("10.0.0.1", "10.6.1.1").udp(1, 2).payload(Bytes(20, 1)))});
    for (int label = 100; label < 108; label++)
        in.push_back({0, tail(Frame().eth(kOur, kPeer).mpls(label).ipv4("10.0.0.1", "10.5.3.1").udp(1, 2))});
    in.push_back({2, tail(Frame().eth(kBridged, kPeer).ipv4().udp(1, 2).payload(Bytes(20, 1)))});
    in.push_back({0, tail(Frame().eth("ff:ff:ff:ff:ff:ff", kPeer, 0x0806).payload(Bytes(28, 0)))});
    return in;
}

class DataplaneConcurrency : public Dataplane {
protected:
    void SetUp() override {
        Dataplane::SetUp();
        host().sendHook = checkSent;
        sentFrames = 0;
        tornFrames = 0;
    }
    void TearDown() override {
        host().sendHook = nullptr;
        Dataplane::TearDown();
    }
};

// One packet thread: its own context, frames in a loop, each marked so
// that what the command thread retires meanwhile outlives it.
void packetThread(const std::vector<Input>& in, const std::atomic<bool>& stop, std::atomic<long>& frames,
                  unsigned seed) {
    packet_context ctx{};
    ASSERT_EQ(initContext(&ctx), 0);
    for (size_t i = seed; !stop.load(std::memory_order_relaxed); i++) {
        const Input& f = in[i % in.size()];
        if (!ctx.bufs[4] && allocPack(&ctx.bufHnds[4], &ctx.bufs[4], ZELKO_BUF_SIZE, ctx.scar) != 0) break;
        std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, f.bytes.data(), f.bytes.size());
        ctx.stat = ifaceStat[f.port];
        {
            zelko::FrameGuard mark;
            processDataPacket(&ctx, int(f.bytes.size()), f.port);
        }
        refillContext(&ctx);
        frames.fetch_add(1, std::memory_order_relaxed);
    }
    freeContext(ctx);
}

// The counter thread and the console: reports and displays while tables change.
void readerThread(const std::atomic<bool>& stop, std::atomic<long>& rounds) {
    FILE* out = std::fopen("/dev/null", "w");
    ASSERT_NE(out, nullptr);
    for (uint32_t tick = 1; !stop.load(std::memory_order_relaxed); tick++) {
        zelko::statTick(tick % 10 ? tick : 150, out);
        for (const char* w : {"i", "p", "b", "m", "4", "6", "n", "q", "o", "v"}) zelko::consoleCommand(w, out);
        rounds.fetch_add(1, std::memory_order_relaxed);
    }
    std::fclose(out);
}

std::string mac(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "02:00:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
    return b;
}

TEST_F(DataplaneConcurrency, ForwardingReportingAndDisplayingWhileEveryTableChanges) {
    const std::string n1s = "02:00:00:00:01:01";
    cmds({"portvrf add 0 1", "portvrf add 1 1", "portvrf add 200 1", "portvrf add 201 1", "portvrf add 20 1",
          "mplspack add 0 1", "portvlan add 200 0 100", "portvlan add 201 1 300", "portbundle add 20 0 1",
          "portbundle add 20 1 2", "portbridge add 2 5",
          "neigh4 add 100 10.0.1.2 02:00:00:00:01:02 1 " + n1s + " 1",
          "neigh4 add 101 10.0.1.3 02:00:00:00:01:03 1 " + n1s + " 201",
          "neigh4 add 102 10.0.1.4 02:00:00:00:01:04 1 " + n1s + " 20",
          "neigh6 add 110 2001:db8:1::2 02:00:00:00:01:02 1 " + n1s + " 1",
          "neigh6 add 111 2001:db8:1::3 02:00:00:00:01:03 1 " + n1s + " 201"});

    const std::vector<Input> in = inputs();
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, rounds{0};
    std::thread p1(packetThread, std::cref(in), std::cref(stop), std::ref(frames), 0u);
    std::thread p2(packetThread, std::cref(in), std::cref(stop), std::ref(frames), 7u);
    std::thread reader(readerThread, std::cref(stop), std::ref(rounds));

    char line[256];
    auto run = [&](const char* fmt, auto... v) {
        std::snprintf(line, sizeof line, fmt, v...);
        doOneCommand(&cmdc, line);
    };
    const int v4hops[] = {100, 101, 102}, v6hops[] = {110, 111};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    long ops = 0;
    for (int i = 0; std::chrono::steady_clock::now() < until || frames.load() < 2000 || rounds.load() < 20; i++) {
        const int k = i % 64, gone = (i + 32) % 64;
        // Routes: replaced with another next hop, deleted, labelled.
        run("route4 add 10.5.%d.0 24 %d 0.0.0.0 1", k, v4hops[i % 3]);
        run("route4 del 10.5.%d.0 24 0 0.0.0.0 1", gone);
        run("route6 add 2001:db8:5:%x:: 64 %d :: 1", k, v6hops[i % 2]);
        run("route6 del 2001:db8:5:%x:: 64 0 :: 1", gone);
        run("labroute4 add 10.6.0.0 16 100 0.0.0.0 1 %d", 16 + i % 1000);
        // Many more prefixes now and then, so arrays and stride caches are
        // rebuilt under the readers.
        if (i % 97 == 0)
            for (int j = 0; j < 200; j++) run("route4 %s 10.%d.%d.0 24 100 0.0.0.0 1", i % 2 ? "add" : "del", 100 + j % 50, j);
        // Neighbours: new MACs, a new port, and gone for a while.
        run("neigh4 add 100 10.0.1.2 %s 1 %s 1", mac(i).c_str(), n1s.c_str());
        if (i % 50 == 0) run("neigh4 del 101 10.0.1.3 x 1");
        else run("neigh4 add 101 10.0.1.3 %s 1 %s %d", mac(i + 1).c_str(), n1s.c_str(), i % 2 ? 201 : 20);
        run("neigh6 add 111 2001:db8:1::3 %s 1 %s 201", mac(i + 2).c_str(), n1s.c_str());
        // VLAN subinterfaces and bundle slots.
        if (i % 40 == 0) run("portvlan del 200 0 100");
        else run("portvlan add 200 0 100");
        run("portvlan add 201 1 %d", 300 + i % 8);
        run("portbundle add 20 %d %d", i % 16, 1 + i % 2);
        // Bridge and label entries, straight into their tables: the one
        // every bridged frame looks for, and enough others to resize arrays.
        bridge_entry br{};
        br.bridge = 5;
        br.macHigh = 0x0200;
        br.macLow = 0x00000505;
        br.kind = 1;
        br.port = 1;
        if (i % 3) zelko::add(bridge_table, br);
        else zelko::del(bridge_table, br);
        br.macLow = uint32_t(i % 3000);
        zelko::add(bridge_table, br);
        br.macLow = uint32_t((i + 1500) % 3000);
        zelko::del(bridge_table, br);
        mpls_entry m{};
        m.label = 100 + i % 8;
        m.cmd = 1 + i % 3;
        m.vrf = 1;
        m.ip = 4;
        m.nexthop = 100;
        m.swap = 200;
        if (i % 5) zelko::add(mpls_table, m);
        else zelko::del(mpls_table, m);
        ops++;
    }
    stop = true;
    p1.join();
    p2.join();
    reader.join();

    EXPECT_EQ(tornFrames.load(), 0) << "of " << sentFrames.load() << " frames sent";
    EXPECT_GT(sentFrames.load(), 1000);
    EXPECT_GT(ops, 100);
    std::printf("%ld command rounds, %ld frames (%ld sent), %ld report rounds\n", ops, frames.load(),
                sentFrames.load(), rounds.load());
}

}  // namespace
}  // namespace zt
