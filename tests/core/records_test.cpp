// Record layouts (checked at compile time by including them) and the
// find-or-create makers of port and VRF entries.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "core/records.h"
#include "tables/retire.h"
#include "tables/tree.h"
#include "tests/fixture/fixture.h"

namespace {

// Fresh tables before each test; after it, what the entries still own is
// released and the tables emptied, so LeakSanitizer sees whether the makers
// free what they own.
class Makers : public ::testing::Test {
protected:
    void SetUp() override { zt::resetLibrary(); }
    void TearDown() override {
        // The reset releases what port and VRF entries own.
        zt::resetLibrary();
        zelko::reclaimAll();
    }

    static port2vrf_entry* port(int n) {
        port2vrf_entry key{};
        key.port = n;
        return port2vrf_init(&key);
    }
    static int ports() {
        int n = 0;
        for (auto& b : port2vrf_table.bucket) n += b.count;
        return n;
    }
    // A rule, so the list owns a real buffer.
    static void addRule(sorted_table* t, int seq) {
        if (!t->buffer) table_init(t, sizeof(acl4_rule), 1);
        acl4_rule r{};
        r.seq = seq;
        table_add(t, &r);
    }
};

TEST_F(Makers, NewPortHasNoMonitorNoTagAndNothingElse) {
    port2vrf_entry* e = port(7);
    ASSERT_NE(e, nullptr);
    port2vrf_entry want{};
    want.port = 7;
    want.monitorPort = -1;
    want.sgtset = -1;
    EXPECT_EQ(std::memcmp(e, &want, sizeof want), 0);
    EXPECT_EQ(hasht_find(&port2vrf_table, &want), e);
}

TEST_F(Makers, ExistingPortIsReturnedWithItsSettingsAndCounters) {
    port2vrf_entry* e = port(7);
    e->cmd = 1;
    e->vrf = 3;
    e->tcpmss4in = 1400;
    e->monitorPort = 2;
    e->macsecRxPack = 11;
    e->macsecTxByte = 1500;
    addRule(&e->inacl4, 10);
    port2vrf_entry before = *e;

    // The template is not copied over an existing entry, whatever it holds.
    port2vrf_entry tmpl{};
    tmpl.port = 7;
    tmpl.cmd = 2;
    tmpl.tcpmss4in = 9;
    port2vrf_entry* again = port2vrf_init(&tmpl);
    EXPECT_EQ(again, e);
    EXPECT_EQ(std::memcmp(again, &before, sizeof before), 0);
    EXPECT_EQ(ports(), 1);
}

TEST_F(Makers, DeinitOfMissingPortChangesNothing) {
    port(5)->tcpmss6out = 1300;
    port2vrf_entry key{};
    key.port = 6;
    port2vrf_deinit(&key);
    EXPECT_EQ(ports(), 1);
    EXPECT_EQ(port(5)->tcpmss6out, 1300);
}

// Ports 5 and 260 fold to the same bucket, 260 sorting after 5: deleting 5
// moves 260 into its place, and must release the lists of 5, not of 260.
TEST_F(Makers, DeinitReleasesTheDeletedPortsTablesOnly) {
    ASSERT_EQ(hash_bucket(&port2vrf_table, port(5)), hash_bucket(&port2vrf_table, port(260)));
    port2vrf_entry* p5 = port(5);
    hasht_init(&p5->inspect4, sizeof(inspect4_entry), zelko::kInspect4Key);
    inspect4_entry s{};
    s.proto = 6;
    hasht_add(&p5->inspect4, &s);
    hasht_init(&p5->inspect6, sizeof(inspect6_entry), zelko::kInspect6Key);
    for (sorted_table* t : {&p5->inacl4, &p5->inacl6, &p5->outacl4, &p5->outacl6, &p5->inqos4, &p5->inqos6,
                            &p5->outqos4, &p5->outqos6})
        addRule(t, 1);
    port2vrf_entry* p260 = port(260);
    addRule(&p260->outacl4, 20);
    addRule(&p260->outacl4, 30);

    port2vrf_entry key{};
    key.port = 5;
    port2vrf_deinit(&key);

    EXPECT_EQ(hasht_find(&port2vrf_table, &key), nullptr);
    ASSERT_EQ(ports(), 1);
    p260 = port(260);
    ASSERT_NE(p260->outacl4.buffer, nullptr);
    ASSERT_EQ(p260->outacl4.count, 2);
    acl4_rule k{};
    k.seq = 30;
    EXPECT_EQ(table_find(&p260->outacl4, &k), 1);
    // Lists or sessions of port 5 left behind show up under LeakSanitizer.
}

TEST_F(Makers, PortCreatedAgainAfterDeinitStartsFresh) {
    port2vrf_entry* e = port(9);
    e->sgtset = 40;
    addRule(&e->inqos6, 1);
    port2vrf_entry key{};
    key.port = 9;
    port2vrf_deinit(&key);
    e = port(9);
    EXPECT_EQ(e->sgtset, -1);
    EXPECT_EQ(e->inqos6.buffer, nullptr);
}

struct Family {
    const char* name;
    bool v6;
    hash_table* table;
    vrf2rib_entry* (*find)(int);
    zelko::vrfGeometry g;
};

class VrfMakers : public Makers, public ::testing::WithParamInterface<Family> {
protected:
    // A route record whose first address word is `first`.
    std::vector<unsigned char> route(int msk, uint32_t first, int nexthop) {
        std::vector<unsigned char> r(GetParam().g.routeLen);
        if (GetParam().v6) {
            route6_entry e{};
            e.msk = msk;
            e.addr[0] = first;
            e.nexthop = nexthop;
            std::memcpy(r.data(), &e, sizeof e);
        } else {
            route4_entry e{};
            e.msk = msk;
            e.addr[0] = first;
            e.nexthop = nexthop;
            std::memcpy(r.data(), &e, sizeof e);
        }
        return r;
    }
    // Nexthop of the longest match for the address, 0 when nothing matches.
    int lookup(vrf2rib_entry* e, uint32_t first) {
        int32_t key[5] = {GetParam().v6 ? 128 : 32, int32_t(first), 0, 0, 0};
        void* hit = tree_lpm(&e->routes, key);
        if (!hit) return 0;
        return GetParam().v6 ? static_cast<route6_entry*>(hit)->nexthop : static_cast<route4_entry*>(hit)->nexthop;
    }
};

TEST_P(VrfMakers, NewVrfHasItsSubTablesShapedAndAclsAbsent) {
    const Family& f = GetParam();
    vrf2rib_entry* e = f.find(4);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->vrf, 4);
    EXPECT_EQ(e->routes.reclen, f.g.routeLen);
    struct {
        hash_table* t;
        int reclen, keylen;
    } subs[] = {{&e->natTrns, f.g.natLen, f.g.natKey},
                {&e->tunnels, f.g.tunnelLen, f.g.tunnelKey},
                {&e->mroutes, f.g.mrouteLen, f.g.mrouteKey}};
    for (auto& s : subs)
        for (auto& b : s.t->bucket) {
            ASSERT_EQ(b.reclen, s.reclen);
            ASSERT_EQ(b.keylen, s.keylen);
            ASSERT_EQ(b.count, 0);
            ASSERT_EQ(b.alloc, 1);
            ASSERT_NE(b.buffer, nullptr);
        }
    EXPECT_EQ(e->polkaIdx.reclen, 24);
    EXPECT_EQ(e->polkaIdx.keylen, 1);
    EXPECT_EQ(e->polkaIdx.count, 0);
    for (sorted_table* t : {&e->coppacl, &e->flowspec, &e->pbracl, &e->natacl}) {
        EXPECT_EQ(t->buffer, nullptr);
        EXPECT_EQ(t->reclen, 0);
    }
    EXPECT_EQ(e->sampler, 0);
    EXPECT_EQ(e->pack, 0);
}

TEST_P(VrfMakers, SecondInitReturnsTheSameVrfWithRoutesIntact) {
    const Family& f = GetParam();
    vrf2rib_entry* e = f.find(4);
    tree_add(&e->routes, route(8, 0x0a000000, 77).data());
    e->sampler = 5;

    vrf2rib_entry tmpl{};
    tmpl.vrf = 4;
    vrf2rib_entry* again = vrf2rib_init(f.table, &tmpl, f.g.routeLen, f.g.natLen, f.g.tunnelLen, f.g.mrouteLen,
                                        f.g.natKey, f.g.tunnelKey, f.g.mrouteKey);
    EXPECT_EQ(again, e);
    EXPECT_EQ(again->sampler, 5);
    // Nothing was set up in the template: it would leak.
    EXPECT_EQ(tmpl.natTrns.bucket[0].buffer, nullptr);
    EXPECT_EQ(tmpl.routes.reclen, 0);
    EXPECT_EQ(lookup(again, 0x0a010203), 77);
    EXPECT_EQ(f.find(4), e);
}

// VRFs created later in the same bucket (1, 256 and 65536 share one) leave
// every VRF with its own routes, also when its tree holds nothing but a
// default route.
TEST_P(VrfMakers, LaterVrfsInTheSameBucketLeaveRoutesWithTheirVrf) {
    const Family& f = GetParam();
    f.find(65536);
    tree_add(&f.find(256)->routes, route(0, 0, 256).data());
    tree_add(&f.find(65536)->routes, route(16, 0x0a010000, 65536).data());
    tree_add(&f.find(1)->routes, route(0, 0, 1).data());
    ASSERT_EQ(hash_bucket(f.table, f.find(1)), hash_bucket(f.table, f.find(256)));
    ASSERT_EQ(hash_bucket(f.table, f.find(1)), hash_bucket(f.table, f.find(65536)));

    struct {
        int vrf;
        uint32_t dst;
        int want;
    } cases[] = {{1, 0x0b000001, 1},
                 {256, 0x0b000001, 256},
                 {256, 0x0a010203, 256},
                 {65536, 0x0a010203, 65536},
                 {65536, 0x0b000001, 0}};
    for (auto& c : cases)
        EXPECT_EQ(lookup(f.find(c.vrf), c.dst), c.want) << "vrf " << c.vrf << " dst " << std::hex << c.dst;
}

TEST_P(VrfMakers, ReleaseFreesMulticastFloodLists) {
    const Family& f = GetParam();
    vrf2rib_entry* e = f.find(2);
    std::vector<unsigned char> m(f.g.mrouteLen);
    m[0] = 1;
    size_t at = f.v6 ? offsetof(mroute6_entry, flood) : offsetof(mroute4_entry, flood);
    auto* stored = static_cast<unsigned char*>(hasht_addinited(
        &e->mroutes, m.data(), reinterpret_cast<sorted_table*>(m.data() + at), sizeof(flood_member), zelko::kFloodKey));
    flood_member mem{};
    mem.kind = 1;
    table_add(reinterpret_cast<sorted_table*>(stored + at), &mem);
    mem.target = 2;
    table_add(reinterpret_cast<sorted_table*>(stored + at), &mem);
    // TearDown releases the VRF; a flood list left behind is a leak.
}

INSTANTIATE_TEST_SUITE_P(Families, VrfMakers,
                         ::testing::Values(Family{"ipv4", false, &vrf2rib4_table, zelko::vrf4, zelko::kVrf4},
                                           Family{"ipv6", true, &vrf2rib6_table, zelko::vrf6, zelko::kVrf6}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
