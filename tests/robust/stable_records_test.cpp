// Records a reader found stay that record: a neighbour, a port entry, a VLAN
// entry, a bundle or a VRF held by a packet thread must not come to name
// another record when the command thread adds, replaces or removes records
// sharing its bucket. The keys below are chosen to share buckets and to sort
// before the held record, so that a table moving records inside its bucket
// would hand the holder the newcomer.
//
//   0x1100 and 0x1001 fold to bucket 0x11, 0x2200 and 0x2002 to 0x22,
//   0x3300 and 0x3003 to 0x33, 0x4400 and 0x4004 to 0x44; the VLAN keys
//   {100, 0} and {4, 96} both fold to bucket 100. 0x2031, 0x4073, 0x5014
//   and {200, 172} sort after the held records in the same buckets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/records.h"
#include "ip/forward.h"
#include "tables/retire.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"
#include "tests/fixture/frame.h"

namespace zt {
namespace {

constexpr int kNeigh = 0x1100, kNeighFirst = 0x1001;
constexpr int kSubif = 0x1100, kSubifFirst = 0x1001;
constexpr int kBundle = 0x3300, kBundleFirst = 0x3003;
constexpr int kVrf = 0x4400, kVrfFirst = 0x4004;

static_assert(((kNeigh >> 8) ^ (kNeigh & 0xff)) == ((kNeighFirst >> 8) ^ (kNeighFirst & 0xff)));
static_assert(((kBundle >> 8) ^ (kBundle & 0xff)) == ((kBundleFirst >> 8) ^ (kBundleFirst & 0xff)));
static_assert(((kVrf >> 8) ^ (kVrf & 0xff)) == ((kVrfFirst >> 8) ^ (kVrfFirst & 0xff)));
static_assert((100 ^ 0) == (4 ^ 96));

std::string num(int v) { return std::to_string(v); }

using StableRecords = Dataplane;

// The reproduction of the fault: hold the neighbour found for 0x1100, add
// 4097 (same bucket, sorts first); the held pointer reads 0x1100 and its
// port, also after 4097 is gone again. The same for every kind of record a
// frame holds.
TEST_F(StableRecords, AHeldRecordStaysItsRecordWhileItsBucketChanges) {
    cmds({"neigh4 add " + num(kNeigh) + " 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 1",
          "portvrf add " + num(kSubif) + " 1", "portvlan add 7 0 100", "portbundle add " + num(kBundle) + " 0 2",
          "portvrf add 0 " + num(kVrf), "route4 add 10.9.0.0 16 " + num(kNeigh) + " 0.0.0.0 " + num(kVrf)});
    // A record sorting after each, so that every bucket has grown past one
    // record's room before the newcomers arrive.
    cmds({"neigh4 add " + num(0x2031) + " 10.0.1.4 02:00:00:00:01:04 1 02:00:00:00:01:01 1",
          "portvrf add " + num(0x2031) + " 1", "portvlan add 8 172 200", "portbundle add " + num(0x4073) + " 0 2",
          "route4 add 10.9.0.0 16 " + num(kNeigh) + " 0.0.0.0 " + num(0x5014)});
    neigh_entry* n = zelko::findNeigh(kNeigh);
    port2vrf_entry* p = zelko::findPort(kSubif);
    auto* v = static_cast<vlanin_entry*>(zelko::lookupPair(vlanin_table, 100, 0));
    auto* b = static_cast<bundle_entry*>(zelko::lookupWord(bundle_table, kBundle));
    vrf2rib_entry* vrf = zelko::findVrf(vrf2rib4_table, kVrf);
    ASSERT_TRUE(n && p && v && b && vrf);

    auto same = [&](const char* when) {
        EXPECT_EQ(n->id, kNeigh) << when;
        EXPECT_EQ(n->port, 1) << when;
        EXPECT_EQ(n->dmac[5], 0x02) << when;
        EXPECT_EQ(p->port, kSubif) << when;
        EXPECT_EQ(p->vrf, 1) << when;
        EXPECT_EQ(v->vlan, 100) << when;
        EXPECT_EQ(v->port, 0) << when;
        EXPECT_EQ(v->id, 7) << when;
        EXPECT_EQ(b->port, kBundle) << when;
        EXPECT_EQ(b->members[0], 2) << when;
        EXPECT_EQ(vrf->vrf, kVrf) << when;
        // And the tables still hand out these very records.
        EXPECT_EQ(zelko::findNeigh(kNeigh), n) << when;
        EXPECT_EQ(zelko::findPort(kSubif), p) << when;
        EXPECT_EQ(zelko::lookupPair(vlanin_table, 100, 0), v) << when;
        EXPECT_EQ(zelko::lookupWord(bundle_table, kBundle), b) << when;
        EXPECT_EQ(zelko::findVrf(vrf2rib4_table, kVrf), vrf) << when;
    };

    cmds({"neigh4 add " + num(kNeighFirst) + " 10.0.1.3 02:00:00:00:01:99 1 02:00:00:00:01:01 2",
          "portvrf add " + num(kSubifFirst) + " 3", "portvlan add 9 96 4",
          "portbundle add " + num(kBundleFirst) + " 0 3", "route4 add 10.9.0.0 16 " + num(kNeigh) + " 0.0.0.0 " + num(kVrfFirst)});
    same("after the newcomers were added");
    cmds({"neigh4 del " + num(kNeighFirst) + " 10.0.1.3 x 1", "portvrf del " + num(kSubifFirst) + " 3",
          "portvlan del 9 96 4", "portbundle del " + num(kBundleFirst) + " 0 3"});
    same("after they were removed");
}

// A replaced record is replaced whole: the old record stays as it was for
// whoever holds it, and the table hands out the new one.
TEST_F(StableRecords, AReplacedNeighbourIsSeenOldOrNewNeverMixed) {
    cmd("neigh4 add " + num(kNeigh) + " 10.0.1.2 02:00:00:00:01:02 1 02:00:00:00:01:01 1");
    neigh_entry* held = zelko::findNeigh(kNeigh);
    ASSERT_NE(held, nullptr);
    cmd("neigh4 add " + num(kNeigh) + " 10.0.1.2 02:00:00:00:02:02 1 02:00:00:00:01:01 2");
    EXPECT_EQ(held->port, 1);
    EXPECT_EQ(held->dmac[4], 0x01);
    neigh_entry* now = zelko::findNeigh(kNeigh);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->port, 2);
    EXPECT_EQ(now->dmac[4], 0x02);
}

// ---- under concurrent change ------------------------------------------------

// The MACs each legitimate path puts on a frame, and the one port each may
// leave from. A frame with any other MAC, or on another port, was handled
// under a record that is not the one its lookup named.
constexpr uint8_t kMacA1 = 0xa1, kMacA2 = 0xa2, kMacB = 0xb0, kMacWrong = 0xee;
std::atomic<long> good{0}, wrong{0}, viaSubif{0};

void checkSent(int port, const unsigned char* frame, int len) {
    if (len < 14) {
        wrong.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    uint8_t tag = frame[5];
    bool ok = (tag == kMacA1 && port == 1) || (tag == kMacA2 && port == 2) || (tag == kMacB && port == 2);
    (ok ? good : wrong).fetch_add(1, std::memory_order_relaxed);
    if (tag == kMacB) viaSubif.fetch_add(1, std::memory_order_relaxed);
}

std::string mac(uint8_t last) {
    char b[32];
    std::snprintf(b, sizeof b, "02:00:00:00:00:%02x", last);
    return b;
}

class StableRecordsUnderChange : public Dataplane {
protected:
    void SetUp() override {
        Dataplane::SetUp();
        good = 0;
        wrong = 0;
        viaSubif = 0;
    }
    void TearDown() override {
        host().sendHook = nullptr;
        Dataplane::TearDown();
    }
};

void packetThread(const std::vector<Bytes>& in, const std::atomic<bool>& stop, std::atomic<long>& frames) {
    feedUntil(stop, frames, [&in](long i, int&) -> const Bytes& { return in[size_t(i) % in.size()]; });
}

// Two paths, each through records that share buckets with records the
// command thread churns:
//   untagged on port 0 -> VRF 0x4400 -> neighbour 0x1100, which is replaced
//     back and forth between (port 1, MAC a1) and (port 2, MAC a2);
//   VLAN 100 on port 0 -> subinterface 0x1100 -> VRF 1 -> neighbour 0x2200
//     (MAC b0) -> bundle 0x3300 -> port 2.
// Churned beside them: neighbour 0x1001 and 0x2002, subinterface 0x1001, the
// VLAN {4, 96}, bundle (or hairpin) 0x3003 and new VRFs of bucket 0x44, every
// one of them leading to MAC ee or to port 1 for MAC b0; the VLAN entry
// {100, 0} and neighbour 0x2200 are replaced by copies of themselves.
TEST_F(StableRecordsUnderChange, FramesLeaveWithTheirOwnRecordsMacAndPort) {
    const std::string smac = "02:00:00:00:01:01";
    cmds({"portvrf add 0 " + num(kVrf), "portvrf add 1 1", "portvrf add 2 1", "portvrf add " + num(kBundle) + " 1",
          "portvrf add " + num(kSubif) + " 1", "portvlan add " + num(kSubif) + " 0 100",
          "portvrf add " + num(kSubifFirst) + " 3", "route4 add 10.5.0.0 16 " + num(kNeigh) + " 0.0.0.0 " + num(kVrf),
          "route4 add 10.6.0.0 16 " + num(0x2200) + " 0.0.0.0 1",
          "route4 add 10.0.0.0 8 " + num(kNeighFirst) + " 0.0.0.0 3",
          "neigh4 add " + num(kNeigh) + " 10.0.1.2 " + mac(kMacA1) + " " + num(kVrf) + " " + smac + " 1",
          "neigh4 add " + num(0x2200) + " 10.0.2.2 " + mac(kMacB) + " 1 " + smac + " " + num(kBundle),
          "neigh4 add " + num(kNeighFirst) + " 10.0.3.2 " + mac(kMacWrong) + " 3 " + smac + " 1"});
    for (int s = 0; s < 16; s++) cmd("portbundle add " + num(kBundle) + " " + num(s) + " 2");

    const std::string our = "02:00:00:00:00:01", peer = "02:00:00:00:00:aa";
    std::vector<Bytes> in;
    for (int k = 0; k < 8; k++) {
        std::string host = "." + num(k) + "." + num(k + 1);
        in.push_back(Frame().eth(our, peer).ipv4("10.0.0.1", "10.5" + host).udp(1, 2).payload(Bytes(20, 1)));
        in.push_back(Frame().eth(our, peer).vlan(100).ipv4("10.0.0.1", "10.6" + host).udp(1, 2).payload(Bytes(20, 1)));
    }

    for (const Bytes& f : in) ASSERT_EQ(inject(0, f).size(), 1u) << hex(f);
    host().sendHook = checkSent;
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    std::thread packets(packetThread, std::cref(in), std::cref(stop), std::ref(frames));

    // New VRFs of bucket 0x44 below 0x4400 (the table never removes VRFs).
    std::vector<int> vrfs;
    for (int k = 1; k < kVrf; k++)
        if (((k >> 8) ^ (k & 0xff)) == 0x44) vrfs.push_back(k);

    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    long ops = 0;
    for (int i = 0; std::chrono::steady_clock::now() < until || frames.load() < 4000; i++, ops++) {
        const bool on = i % 2 == 0;
        const std::string verb = on ? "add " : "del ";
        cmd("neigh4 " + verb + num(kNeighFirst) + " 10.0.3.2 " + mac(kMacWrong) + " 3 " + smac + " 1");
        cmd("neigh4 " + verb + num(0x2002) + " 10.0.3.3 " + mac(kMacWrong) + " 3 " + smac + " 1");
        cmd(i % 3 ? "neigh4 add " + num(kNeigh) + " 10.0.1.2 " + mac(kMacA1) + " " + num(kVrf) + " " + smac + " 1"
                  : "neigh4 add " + num(kNeigh) + " 10.0.1.2 " + mac(kMacA2) + " " + num(kVrf) + " " + smac + " 2");
        cmd("portvrf " + verb + num(kSubifFirst) + " 3");
        cmd("portvlan " + verb + num(kSubifFirst) + " 96 4");
        // The held VLAN entry and the held path's neighbour replaced whole.
        cmd("portvlan add " + num(kSubif) + " 0 100");
        cmd("neigh4 add " + num(0x2200) + " 10.0.2.2 " + mac(kMacB) + " 1 " + smac + " " + num(kBundle));
        // The bundle beside the held one: added slot by slot, replaced by a
        // hairpin, removed.
        if (i % 3 == 2) cmd("hairpin add " + num(kBundleFirst) + " 1");
        else cmd("portbundle " + verb + num(kBundleFirst) + " " + num(i % 16) + " 1");
        if (i % 50 == 0 && size_t(i / 50) < vrfs.size())
            cmd("route4 add 10.0.0.0 8 " + num(kNeighFirst) + " 0.0.0.0 " + num(vrfs[size_t(i / 50)]));
        // Routes in the VRF that 0x1001 leads to, so a frame handled under it
        // leaves and shows.
        if (on) cmd("portvrf add " + num(kSubifFirst) + " 3");
    }
    stop = true;
    packets.join();

    EXPECT_EQ(wrong.load(), 0) << "of " << good.load() + wrong.load() << " frames sent";
    EXPECT_GT(good.load(), 2000);
    EXPECT_GT(viaSubif.load(), 500);
    EXPECT_GT(ops, 100);
}

}  // namespace
}  // namespace zt
