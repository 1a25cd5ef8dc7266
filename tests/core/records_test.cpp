// Record layouts (checked at compile time by including them) and the
// find-or-create makers of port and VRF entries.
#include <gtest/gtest.h>

#include <cstring>

#include "core/records.h"
#include "tables/retire.h"
#include "tests/fixture/fixture.h"

namespace {

// Fresh tables before each test; after it, what the entries still own is
// released and the tables emptied, so LeakSanitizer sees whether the makers
// free what they own.
class Makers : public ::testing::Test {
protected:
    void SetUp() override { zt::resetLibrary(); }
    void TearDown() override {
        for (auto& b : port2vrf_table.bucket)
            for (int i = 0; i < b.count; i++) zelko::releasePort(reinterpret_cast<port2vrf_entry*>(b.buffer) + i);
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

}  // namespace
