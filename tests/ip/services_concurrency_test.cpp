// A packet thread sends frames through access lists, QoS, NAT and flowspec
// while the command thread rewrites the rules, translations and policers
// and the counter thread refills the policers and reports the counters.
// Under ThreadSanitizer and AddressSanitizer a compiled list read after it
// was retired, or a shared field written without the relaxed accessors,
// shows up; here, a frame that leaves in a form no configuration gives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "control/stats.h"
#include "ip/acl.h"
#include "tables/retire.h"
#include "tests/core/pipeline_fixture.h"
#include "tests/ip/ip_fixture.h"
#include "tests/ip/rules.h"

namespace zt {
namespace {

using ServicesConcurrency = IpNet;

TEST_F(ServicesConcurrency, FramesWhileRulesTranslationsAndPolicersChange) {
    host().pcapPath.clear();
    auto udp = [](Frame f, const char* src, int ttl) {
        return Bytes(f.ipv4(src, "10.0.1.2", ttl).udp(41000, 42000).payload(Bytes(20, 7)));
    };
    const Bytes in = udp(rx(), "10.0.0.1", 64);
    Bytes punted = be32(0);
    Bytes asSent = Bytes(in.begin() + 12, in.end());  // punts carry the frame as it entered
    Bytes macs(in.begin(), in.begin() + 12);
    punted.insert(punted.end(), macs.begin(), macs.end());
    // An ingress-list punt leaves before the TTL step; a NAT punt too.
    Bytes puntIn = punted;
    puntIn.insert(puntIn.end(), asSent.begin(), asSent.end());
    const std::set<std::pair<int, Bytes>> allowed = {
        {1, udp(tx1(), "10.0.0.1", 63)}, {1, udp(tx1(), "192.0.2.1", 63)}, {3, puntIn},
    };

    cmds({"inacl4 add 0 " + any(100, "permit").v4(), "natcfg4 add 1 " + any(10, "deny").v4(),
          "inqos add 5 100000 100", "inqos4 add 0 5 " + any(10, "permit").v4()});
    // A list long enough that its compiles are put off: frames walk its
    // records between the settles below. The filler rules (TCP, after the
    // permit) never decide.
    for (int i = 0; i < 2 * zelko::kAclEagerRules; i++) cmd("inacl4 add 0 " + proto(1000 + i, "deny", 6).v4());
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0}, bad{0};
    std::thread packets([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            for (int i = 0; i < 200; i++) {
                zelko::FrameGuard mark;
                for (const Sent& s : inject(0, in))
                    if (!allowed.count({s.port, s.bytes})) bad++;
                frames++;
            }
            host().sent.clear();
        }
    });
    std::thread counters([&] {
        FILE* sink = std::fopen("/dev/null", "w");
        for (uint32_t tick = 1; !stop.load(std::memory_order_relaxed); tick++) {
            zelko::refillBudgets();
            zelko::statLong(sink);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::fclose(sink);
    });

    const std::string lines[] = {
        "inacl4 add 0 " + proto(50, "deny", 6).v4(),
        "inacl4 add 0 " + toPort(60, "punt", 17, 42000).v4(),
        "inacl4 del 0 60",
        "inacl4 add 0 " + any(100, "permit").v4(),
        "natcfg4 add 1 " + any(10, "permit").v4(),
        "nattrns4 add 1 17 10.0.0.1 41000 10.0.1.2 42000 192.0.2.1 41000 10.0.1.2 42000",
        "nattrns4 del 1 17 10.0.0.1 41000 10.0.1.2 42000 192.0.2.1 41000 10.0.1.2 42000",
        "natcfg4 add 1 " + any(10, "deny").v4(),
        "inqos add 5 100000 100",
        "flowspec4 add 1 0 100000 100 " + proto(10, "deny", 17).v4(),
        "flowspec4 del 1 0 100000 100 " + proto(10, "deny", 17).v4(),
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    long ops = 0;
    for (size_t i = 0; std::chrono::steady_clock::now() < until || frames.load() <= 1000 || ops <= 1000; i++, ops++) {
        cmd(lines[(i * 7) % std::size(lines)]);
        if (i % 16 == 0) zelko::aclSettle();
        // Keep the policer from dropping: this test is about the tables.
        zelko::refillBudgets();
    }
    stop = true;
    packets.join();
    counters.join();

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(frames.load(), 1000);
    EXPECT_GT(ops, 1000);
}

}  // namespace
}  // namespace zt
