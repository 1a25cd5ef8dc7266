// A packet thread routes while the command thread rewrites the routes, the
// neighbours and the sampler it uses. Run under ThreadSanitizer and
// AddressSanitizer: an unsynchronised field or a record read after it was
// freed shows up there; a frame torn between old and new state shows up here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "tables/retire.h"
#include "tests/core/pipeline_fixture.h"
#include "tests/ip/ip_fixture.h"

namespace zt {
namespace {

using IpConcurrency = IpNet;

TEST_F(IpConcurrency, RoutingWhileRoutesNeighboursAndSamplerChange) {
    host().pcapPath.clear();
    auto udp = [](Frame f, int ttl) { return Bytes(f.ipv4("10.0.0.1", "10.5.1.1", ttl).udp(1, 2).payload(Bytes(20, 7))); };
    const Bytes in = udp(rx(), 64);
    // Every frame that may leave: forwarded to either neighbour, plainly or
    // behind a label, punted while the route is away, or a sampled copy.
    Bytes copy = be32(0x80000000u);
    Bytes routed = udp(rx(), 63);
    copy.insert(copy.end(), routed.begin(), routed.end());
    // A frame finding no route (before the first add) is punted with its
    // TTL already lowered: the TTL step runs before the lookup.
    Bytes punt = be32(0);
    punt.insert(punt.end(), routed.begin(), routed.end());
    const std::set<std::pair<int, Bytes>> allowed = {
        {1, udp(tx1(), 63)}, {2, udp(tx2(), 63)}, {1, udp(tx1().mpls(77, 63), 63)}, {3, copy}, {3, punt},
    };

    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, bad{0};
    std::thread packets([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 200; i++) {
                punts = 10;
                // Removed routes are freed once their grace time is over;
                // the frame marks let ThreadSanitizer see that order.
                zelko::FrameGuard mark;
                for (const Sent& s : inject(0, in))
                    if (!allowed.count({s.port, s.bytes})) bad++;
                frames++;
            }
            host().sent.clear();
        }
    });

    const std::string n1 = "neigh4 add 100 10.0.1.2 " + kN1Dmac + " 1 " + kN1Smac + " 1";
    const std::string lines[] = {
        "route4 add 10.5.0.0/16 100 0.0.0.0 1", "route4 add 10.5.0.0/16 200 0.0.0.0 1",
        "labroute4 add 10.5.1.0/24 100 0.0.0.0 1 77", "route4 del 10.5.0.0/16 0 0.0.0.0 1",
        "labroute4 del 10.5.1.0/24 0 0.0.0.0 1", n1, "sampler4 add 1 3", "sampler4 del 1", "route4 add 10.5.1.1/32 200 0.0.0.0 1",
        "route4 del 10.5.1.1/32 0 0.0.0.0 1",
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long ops = 0;
    for (size_t i = 0; std::chrono::steady_clock::now() < until || frames.load() <= 1000 || ops <= 1000; i++, ops++)
        cmd(lines[(i * 7) % std::size(lines)]);
    stop = true;
    packets.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(frames.load(), 1000);
    EXPECT_GT(ops, 1000);
}

}  // namespace
}  // namespace zt
