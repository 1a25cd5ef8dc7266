// The ingress pipeline frame: entry counting, packet-out, punts and their
// budget, the port stage's gates, the position bound and truncated frames.
#include <atomic>
#include <cstring>
#include <thread>

#include "core/pipeline.h"
#include "core/port.h"
#include "core/portcmd.h"
#include "ip/forward.h"
#include "ip/policer.h"
#include "tables/table.h"
#include "tests/core/pipeline_fixture.h"

namespace zt {
namespace {

using Pipeline = Forwarding;
using zelko::add;
using zelko::find;
using zelko::portEntryOf;
using zelko::wr;

constexpr int kCpu = 3;

TEST_F(Pipeline, PuntCarriesPortMacsAndFrameAndCountsOnTheCpuPort) {
    Bytes arp = arpFrame();
    auto out = inject(1, arp);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, kCpu);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(1, arp)));
    EXPECT_EQ(stat(1).rx.pack, 1);
    EXPECT_EQ(stat(1).rx.byte, int64_t(arp.size()));
    EXPECT_EQ(stat(1).drop.pack, 0);
    EXPECT_EQ(stat(kCpu).tx.pack, 1);
    EXPECT_EQ(stat(kCpu).tx.byte, int64_t(arp.size() + 4));
}

TEST_F(Pipeline, PuntsVanishUncountedWhenTheCpuPortIsNotAPort) {
    for (int cpu : {-1, 4, 200}) {
        resetLibrary(4, cpu);
        EXPECT_TRUE(inject(1, arpFrame()).empty()) << cpu;
        for (int p = 0; p < 4; p++) EXPECT_EQ(stat(p).tx.pack + stat(p).drop.pack, 0) << cpu;
    }
}

// Eleven rate-limited punts per refill of 10: the budget is spent only once
// it is negative.
TEST_F(Pipeline, PuntBudgetLetsElevenThroughAndDropsTheTwelfth) {
    Bytes f = typedFrame(0x88b5);
    for (int i = 0; i < 11; i++) {
        auto out = inject(1, f);
        ASSERT_EQ(out.size(), 1u) << "punt " << i;
        EXPECT_EQ(hex(out[0].bytes), hex(punted(1, f)));
    }
    EXPECT_EQ(punts, -1);
    EXPECT_TRUE(inject(1, f).empty());
    EXPECT_EQ(punts, -1);
    EXPECT_EQ(stat(1).drop.pack, 1);
    EXPECT_EQ(stat(1).drop.byte, int64_t(f.size() - 14));  // counted from the header after the ethertype
    punts = 10;  // the counter thread's refill
    EXPECT_EQ(inject(1, f).size(), 1u);
}

TEST_F(Pipeline, UnconditionalPuntsIgnoreTheBudgetAndLengthFieldsBelow0x05dc) {
    struct Case {
        const char* name;
        Bytes frame;
        bool limited;
    };
    const Case cases[] = {
        {"ARP", arpFrame(), false},
        {"LLDP", lldpFrame(), false},
        {"MACsec", typedFrame(0x88e5), false},
        {"PPPoE discovery", padiFrame(), false},
        {"slow protocols", typedFrame(0x8809), false},
        {"802.3 length 0x05db", llcFrame(0x05db), false},
        {"802.3 length 0x0040", llcFrame(0x0040), false},
        {"ethertype 0x05dc", llcFrame(0x05dc), true},
        {"unknown 0x88b5", typedFrame(0x88b5), true},
        {"802.1ad S-tag", typedFrame(0x88a8), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        punts = 5;
        ASSERT_EQ(inject(1, c.frame).size(), 1u);
        EXPECT_EQ(punts, c.limited ? 4 : 5);
        punts = -1;
        EXPECT_EQ(inject(1, c.frame).size(), c.limited ? 0u : 1u);
        EXPECT_EQ(punts, -1);
    }
}

TEST_F(Pipeline, PacketOutLeavesTheNamedPortWithoutItsPortWord) {
    Bytes f = ipv4Frame();
    auto out = inject(kCpu, packetOut(1, f));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].port, 1);
    EXPECT_EQ(hex(out[0].bytes), hex(f));
    EXPECT_EQ(pkt.sgt, -1);
    // The flow hash of a packet-out is its MAC words.
    uint32_t w[3];
    for (int i = 0; i < 3; i++) w[i] = uint32_t(f[4 * i]) << 24 | f[4 * i + 1] << 16 | f[4 * i + 2] << 8 | f[4 * i + 3];
    EXPECT_EQ(pkt.hash, w[0] ^ w[1] ^ w[2]);
    // Counted received on the CPU port, and nothing else there.
    EXPECT_EQ(stat(kCpu).rx.pack, 1);
    EXPECT_EQ(stat(kCpu).rx.byte, int64_t(f.size() + 4));
    EXPECT_EQ(stat(kCpu).rxIpv4.pack, 0);
    EXPECT_EQ(stat(1).tx.pack, 1);
    EXPECT_EQ(stat(1).tx.byte, int64_t(f.size()));
}

TEST_F(Pipeline, PacketOutSkipsThePortStageOfTheCpuPort) {
    // Even a CPU port configured to drop everything passes controller frames.
    cmd("loconnifc add 3 0");
    EXPECT_EQ(inject(kCpu, packetOut(2, arpFrame())).size(), 1u);
}

TEST_F(Pipeline, PacketOutToANumberWithoutPortIsDiscardedUncounted) {
    for (int port : {4, 127, 128, -1, 0x7fffffff}) {
        EXPECT_TRUE(inject(kCpu, packetOut(uint32_t(port), ipv4Frame())).empty()) << port;
    }
    for (int p = 0; p < 4; p++) EXPECT_EQ(stat(p).tx.pack + stat(p).drop.pack, 0);
}

TEST_F(Pipeline, DataFramesStartWithHashAndTagZero) {
    pkt.hash = 77;
    pkt.sgt = -1;
    inject(1, arpFrame());
    EXPECT_EQ(pkt.hash, 0u);
    EXPECT_EQ(pkt.sgt, 0);
    // A port's sgtset gives every frame its tag.
    wr(portEntryOf(1)->sgtset, 300);
    inject(1, arpFrame());
    EXPECT_EQ(pkt.sgt, 300);
}

// Which ethertypes need a port entry, which mode lets them in, and which
// receive counter of the physical port they are counted in.
TEST_F(Pipeline, EthertypeDispatchGatesAndCounters) {
    using C = iface_pair iface_stat::*;
    struct Case {
        const char* name;
        std::vector<std::string> setup;
        Bytes frame;
        C counted;  // null: no ethertype counter moves
        bool dropped;
    };
    Bytes mpls = Frame().eth(kDst, kSrc).mpls(100).ipv4().udp(1, 2).bytes();
    const Case cases[] = {
        {"IPv4 without entry", {}, ipv4Frame(), nullptr, true},
        {"IPv6 without entry", {}, ipv6Frame(), nullptr, true},
        {"MPLS without entry", {}, mpls, nullptr, true},
        {"NSH without entry", {}, typedFrame(0x894f), nullptr, true},
        {"PolKA without entry", {}, typedFrame(0x8842), nullptr, true},
        {"bridged without entry", {}, typedFrame(0x6558), nullptr, true},
        {"IPv4 on a settings-only port", {"mplspack add 1 1"}, ipv4Frame(), nullptr, true},
        {"IPv6 on a bridge port", {"portbridge add 1 4"}, ipv6Frame(), nullptr, false},
        {"MPLS without mplspack", {"portvrf add 1 1"}, mpls, nullptr, true},
        {"MPLS with mplspack only", {"mplspack add 1 1"}, mpls, &iface_stat::rxMpls, false},
        {"NSH without nshpack", {"portvrf add 1 1"}, typedFrame(0x894f), nullptr, true},
        {"NSH with nshpack", {"nshpack add 1 1"}, typedFrame(0x894f), &iface_stat::rxNsh, false},
        {"PolKA on any entry", {"tcpmss4in add 1 1400"}, typedFrame(0x8842), &iface_stat::rxPolka, false},
        {"bridged on a routed port", {"portvrf add 1 1"}, typedFrame(0x6558), &iface_stat::rxBridged, true},
        {"bridged on a bridge port", {"portbridge add 1 4"}, typedFrame(0x6558), &iface_stat::rxBridged, false},
        {"IPv4 on a routed port", {"portvrf add 1 1"}, ipv4Frame(), &iface_stat::rxIpv4, false},
        {"IPv6 on a routed port", {"portvrf add 1 1"}, ipv6Frame(), &iface_stat::rxIpv6, false},
        {"PPPoE session without entry", {}, typedFrame(0x8864), &iface_stat::rxPppoe, false},
    };
    const C all[] = {&iface_stat::rxMpls, &iface_stat::rxVlan,    &iface_stat::rxIpv4,  &iface_stat::rxIpv6,
                     &iface_stat::rxPppoe, &iface_stat::rxBridged, &iface_stat::rxPolka, &iface_stat::rxNsh};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        for (const auto& l : c.setup) cmd(l);
        inject(1, c.frame);
        for (C k : all) {
            EXPECT_EQ((stat(1).*k).pack, k == c.counted ? 1 : 0);
            EXPECT_EQ((stat(1).*k).byte, k == c.counted ? int64_t(c.frame.size()) : 0);
        }
        // Only the gate's own drops are certain here; the stage behind an
        // open gate decides for itself.
        if (c.dropped) {
            EXPECT_EQ(stat(1).drop.pack, 1);
            EXPECT_EQ(stat(1).drop.byte, int64_t(c.frame.size() - 14));
        }
    }
}

// A chain of VLAN subinterfaces moves the header 4 bytes per tag; the
// dispatch refuses a header beyond position 1024 (124 tags still fit).
TEST_F(Pipeline, HeaderPositionBeyond1024Drops) {
    for (int tags : {124, 125}) {
        SCOPED_TRACE(tags);
        resetLibrary();
        Frame b;
        b.eth(kDst, kSrc);
        int port = 1;
        for (int i = 0; i < tags; i++) {
            b.vlan(i + 1);
            cmd("bundlevlan add " + std::to_string(port) + " " + std::to_string(i + 1) + " " +
                std::to_string(1000 + i));
            port = 1000 + i;
        }
        Bytes f = b.payload(cat(be16(0x0806), arpBody())).bytes();
        auto out = inject(1, f);
        EXPECT_EQ(stat(1).rxVlan.pack, tags);
        if (tags == 124) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(hex(out[0].bytes), hex(punted(port, f, 12 + 4 * tags)));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(stat(1).drop.pack, 1);
            EXPECT_EQ(stat(1).drop.byte, int64_t(f.size()) - (1026 - 512));
        }
    }
}

// No stage may read a header the frame does not hold: each of these is
// dropped, counted once, and nothing leaves.
TEST_F(Pipeline, TruncatedFramesDropWithNothingSent) {
    Bytes arp = arpFrame();
    Bytes tagged = Frame().eth(kDst, kSrc).vlan(100).payload(cat(be16(0x0806), arpBody())).bytes();
    Bytes out = packetOut(1, arp);
    struct Case {
        const char* name;
        int port;
        Bytes frame;
    };
    const Case cases[] = {
        {"empty frame", 1, {}},
        {"one byte", 1, Bytes(1, 0xff)},
        {"MACs and half an ethertype", 1, Bytes(arp.begin(), arp.begin() + 13)},
        {"VLAN tag without its control field", 1, Bytes(tagged.begin(), tagged.begin() + 14)},
        {"VLAN tag without the inner ethertype", 1, Bytes(tagged.begin(), tagged.begin() + 17)},
        {"packet-out without a whole header", kCpu, Bytes(out.begin(), out.begin() + 17)},
        {"packet-out of the port word only", kCpu, be32(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetLibrary();
        cmd("portvlan add 200 1 100");
        EXPECT_TRUE(inject(c.port, c.frame).empty());
        EXPECT_EQ(stat(c.port).rx.pack, 1);
        EXPECT_EQ(stat(c.port).drop.pack, 1);
        EXPECT_LE(stat(c.port).drop.byte, int64_t(c.frame.size()));
    }
}

// The other side of the bounds: a frame that holds exactly the headers a
// stage reads is handled, not dropped.
TEST_F(Pipeline, FramesHoldingJustTheirHeadersAreHandled) {
    cmd("portvlan add 200 1 100");
    Bytes bare = unhex("02000000000d 020000000005 88b5");
    Bytes tagged = unhex("02000000000d 020000000005 8100 0064 88b5");
    struct Case {
        const char* name;
        int port;
        Bytes in;
        int outPort;
        Bytes out;
    };
    const Case cases[] = {
        {"MACs and ethertype", 1, bare, kCpu, punted(1, bare)},
        {"tag and inner ethertype", 1, tagged, kCpu, punted(200, tagged, 16)},
        {"packet-out header only", kCpu, packetOut(2, bare), 2, bare},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = inject(c.port, c.in);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].port, c.outPort);
        EXPECT_EQ(hex(out[0].bytes), hex(c.out));
    }
    for (int p = 0; p < 4; p++) EXPECT_EQ(stat(p).drop.pack, 0);
}

TEST_F(Pipeline, FrameWithoutCounterRecordOrBufferIsHandledSafely) {
    // A port number the host never registered: no counters, still punted.
    auto out = inject(50, arpFrame());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(hex(out[0].bytes), hex(punted(50, arpFrame())));
    // Lengths the buffer cannot hold are refused before anything is read.
    pkt.stat = ifaceStat[1];
    processDataPacket(&pkt, -1, 1);
    processDataPacket(&pkt, ZELKO_BUF_SIZE, 1);
    EXPECT_EQ(stat(1).drop.pack, 2);
    EXPECT_EQ(stat(1).rx.pack, 0);
    EXPECT_TRUE(host().sent.size() == 1);
}

TEST_F(Pipeline, InputPolicerTakesTheFrameFromItsHeaderOn) {
    cmd("portvrf add 1 1");
    wr(portEntryOf(1)->ratein, 1);
    Bytes arp = arpFrame();
    EXPECT_TRUE(inject(1, arp).empty()) << "no policer entry";
    EXPECT_EQ(stat(1).drop.pack, 1);

    policer_entry p{};
    p.dir = 5;
    p.meter = 1;
    p.avail = 0;
    add(policer_table, p);
    EXPECT_TRUE(inject(1, arp).empty()) << "no tokens";
    EXPECT_EQ(stat(1).drop.pack, 2);

    find(policer_table, p)->avail = 1;
    EXPECT_EQ(inject(1, arp).size(), 1u);
    EXPECT_EQ(find(policer_table, p)->avail, 1 - int64_t(arp.size() - 14));
    EXPECT_TRUE(inject(1, arp).empty()) << "overdrawn";
}

// Two packet threads forward, punt and drop while the command thread
// rewrites the entries they read and the counter thread refills the punt
// budget and reads the counters. Under ThreadSanitizer this shows that every
// shared field is reached through relaxed accesses; in any build, that each
// frame is sent, punted or dropped exactly once.
TEST_F(Pipeline, ConcurrencyPacketThreadsWhileCommandsAndTheClockRun) {
    const std::string setup[] = {"portvlan add 200 1 100", "bundlevlan add 2 100 200", "loconnifc add 200 20",
                                 "tcpmss4in add 1 1", "tcpmss4in add 2 1"};
    for (const auto& l : setup) cmd(l);
    for (int slot = 0; slot < 16; slot++) cmd("portbundle add 20 " + std::to_string(slot) + (slot % 2 ? " 2" : " 0"));
    const Bytes tagged = Frame().eth(kDst, kSrc).vlan(100).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes();
    const Bytes unknown = typedFrame(0x88b5);
    constexpr int kRounds = 4000;
    std::atomic<bool> stop{false};

    // Each thread receives on a port of its own, so its port counters have
    // one writer and must be exact. A thread goes on past kRounds (in pairs
    // of frames) until one of its unknown frames found budget: on a loaded
    // machine the clock thread may not run at all while 4000 frames pass.
    int rounds[4] = {};
    auto packets = [&](int port) {
        packet_context ctx{};
        ASSERT_EQ(initContext(&ctx), 0);
        ctx.stat = ifaceStat[port];
        int i = 0;
        // counted(): with two threads counting, the drops sit in their areas.
        auto noneFoundBudget = [&] { return zelko::counted(ifaceStat[port], ifaceStat[port]->drop.pack) == i / 2; };
        for (; i < kRounds || (i < 1000 * kRounds && (i % 2 == 1 || noneFoundBudget())); i++) {
            const Bytes& f = i % 2 ? tagged : unknown;
            std::memcpy(ctx.bufs[4] + ZELKO_HEADROOM, f.data(), f.size());
            processDataPacket(&ctx, int(f.size()), port);
            refillContext(&ctx);
            if (i % 2 == 0 && i >= kRounds) std::this_thread::yield();  // let the clock run
        }
        rounds[port] = i;
        freeContext(ctx);
    };
    std::thread clock([&] {
        int64_t last = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            wr(punts, 10);
            // Port 1's rx has one writer, so a reader sees it only grow; the
            // CPU port's tx has two, whose unlocked adds may lose a count.
            int64_t now = zelko::counted(ifaceStat[1], ifaceStat[1]->rx.pack);
            EXPECT_GE(now, last);
            last = now;
        }
    });
    // Rewrites with the values already there: the frames' fate does not
    // change, only the memory under them is written.
    std::thread commands([&] {
        for (int i = 0; !stop.load(std::memory_order_relaxed); i++) {
            cmd(setup[i % std::size(setup)]);
            cmd("portbundle add 20 " + std::to_string(i % 16) + (i % 2 ? " 2" : " 0"));
        }
    });
    std::thread a(packets, 1), b(packets, 2);
    a.join();
    b.join();
    stop = true;
    clock.join();
    commands.join();

    int64_t forwarded = 0, puntedFrom[4] = {};
    for (const Sent& s : host().sent) {
        if (s.port == kCpu) puntedFrom[s.bytes[3] & 3]++;
        else forwarded += s.port == 0 || s.port == 2;
    }
    EXPECT_EQ(forwarded, rounds[1] / 2 + rounds[2] / 2) << "every tagged frame leaves a bundle member";
    for (int p : {1, 2}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(rounds[p] % 2, 0);
        EXPECT_EQ(stat(p).rx.pack, rounds[p]);
        EXPECT_EQ(stat(p).rxVlan.pack, rounds[p] / 2);
        EXPECT_EQ(puntedFrom[p] + stat(p).drop.pack, rounds[p] / 2) << "unknown frames: punted or over budget";
        EXPECT_GT(puntedFrom[p], 0);
    }
    host().sent.clear();
}

// Packet threads decide once per frame whether they count in place (alone)
// or in counter areas of their own (with others); threads that start and end
// while another one runs switch it between the two. Records that every
// thread counts in (port, VRF, route, neighbour, egress port) must still
// hold every frame.
TEST_F(Pipeline, SharedCountsStayExactWhileThreadsStartAndEnd) {
    cmds({"portvrf add 0 1", "portvrf add 1 1", "portvrf add 2 1",
          "neigh4 add 10 10.0.0.2 02:00:00:00:00:0a 1 02:00:00:00:00:0b 2", "route4 add 10.9.0.0/16 10 0.0.0.0 1"});
    const Bytes frame = Frame().eth(kDst, kSrc).ipv4("10.0.0.1", "10.9.0.1").udp(1, 2).bytes();
    host().discard = true;
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    auto feed = [&](int rx, const std::atomic<bool>& until) {
        feedUntil(until, frames, [&](long, int& port) -> const Bytes& {
            port = rx;
            return frame;
        });
    };
    std::thread first(feed, 0, std::cref(stop));
    while (frames.load() < 2000) std::this_thread::yield();  // alone for a while: in place
    for (int round = 0; round < 3; round++) {
        std::atomic<bool> done{false};
        const long from = frames.load();
        std::thread other(feed, 1, std::cref(done));
        while (frames.load() < from + 4000) std::this_thread::yield();
        done = true;
        other.join();
    }
    const long before = frames.load();
    while (frames.load() < before + 2000) std::this_thread::yield();  // alone again
    stop = true;
    first.join();
    host().discard = false;

    const int64_t total = frames.load();
    EXPECT_EQ(stat(0).rx.pack + stat(1).rx.pack, total);
    EXPECT_EQ(stat(2).tx.pack, total);
    neigh_entry* n = zelko::findNeigh(10);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(zelko::counted(n, n->pack), total);
    vrf2rib_entry* vrf = zelko::findVrf(vrf2rib4_table, 1);
    ASSERT_NE(vrf, nullptr);
    EXPECT_EQ(zelko::counted(vrf, vrf->pack), total);
    route4_entry* r = zelko::lpm4(*vrf, 0x0A090001);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zelko::counted(r, r->pack), total);
    EXPECT_EQ(zelko::counted(r, r->byte), total * int64_t(frame.size()));
}

}  // namespace
}  // namespace zt
