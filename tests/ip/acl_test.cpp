// Access-list rules: the text form, the matchers and first-match walks, the
// compiled lists against a plain walk in seq order, and the rule commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <string>

#include "control/stats.h"
#include "core/port.h"
#include "ip/acl.h"
#include "ip/route.h"
#include "ip/rulecmd.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"

namespace zt {
namespace {

using zelko::acl_hit;
using zelko::acl_key;

// Collects what a report writer prints to a stream. The stream must be closed before buf and len
// are read, because open_memstream only brings them up to date on a flush or close; the buffer
// then belongs to the caller, who frees it.
std::string captured(void (*write)(FILE*, const char*, int, sorted_table&), const char* name, int owner,
                     sorted_table& t) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    write(out, name, owner, t);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Finds the port's entry in the live table, or null if the port has none. The key is a zeroed
// record with just the port filled in.
port2vrf_entry* port(int p) {
    port2vrf_entry k{};
    k.port = p;
    return static_cast<port2vrf_entry*>(hasht_find(&port2vrf_table, &k));
}

// The table is a parameter because IPv4 and IPv6 keep separate entries for the same VRF.
vrf2rib_entry* vrf(hash_table& t, int v) {
    vrf2rib_entry k{};
    k.vrf = v;
    return static_cast<vrf2rib_entry*>(hasht_find(&t, &k));
}

using AclRules = Dataplane;

// After the action the tokens come in value and mask pairs: protocol, source, target, source port,
// target port, tos, flow, sgt. The values differ from each other, so two swapped fields would
// show; 4660 is 0x1234.
TEST_F(AclRules, TokensFillTheRuleInOrder) {
    cmd("inacl4 add 2 10 permit 6 255 10.1.0.0 255.255.0.0 192.0.2.1 255.255.255.255 1024 65535 80 65535 "
        "16 252 4660 65535 7 15");
    sorted_table& t = port(2)->inacl4;
    ASSERT_EQ(t.count, 1);
    const auto& r = *static_cast<const acl4_rule*>(zelko::recordAt(t, 0));
    EXPECT_EQ(r.seq, 10);
    EXPECT_EQ(r.action, 0);
    EXPECT_EQ(r.proto, 6);
    EXPECT_EQ(r.protoMask, 255);
    EXPECT_EQ(r.srcAddr, 0x0a010000u);
    EXPECT_EQ(r.srcMask, 0xffff0000u);
    EXPECT_EQ(r.trgAddr, 0xc0000201u);
    EXPECT_EQ(r.trgMask, 0xffffffffu);
    EXPECT_EQ(r.srcPort, 1024);
    EXPECT_EQ(r.srcPortMask, 65535);
    EXPECT_EQ(r.trgPort, 80);
    EXPECT_EQ(r.trgPortMask, 65535);
    EXPECT_EQ(r.tos, 16);
    EXPECT_EQ(r.tosMask, 252);
    EXPECT_EQ(r.flow, 4660);
    EXPECT_EQ(r.flowMask, 65535);
    EXPECT_EQ(r.sgt, 7);
    EXPECT_EQ(r.sgtMask, 15);

    // The order is the same for IPv6, but an address fills four words. The mask ffff:ffff::
    // therefore sets word 0 to all ones and leaves word 1 at zero.
    cmd("inacl6 add 2 20 punt 17 255 2001:db8:: ffff:ffff:: :: :: 0 0 53 65535 0 0 0 0 0 0");
    const auto& r6 = *static_cast<const acl6_rule*>(zelko::recordAt(port(2)->inacl6, 0));
    EXPECT_EQ(r6.seq, 20);
    EXPECT_EQ(r6.action, 2);
    EXPECT_EQ(r6.srcAddr[0], 0x20010db8u);
    EXPECT_EQ(r6.srcMask[0], 0xffffffffu);
    EXPECT_EQ(r6.srcMask[1], 0u);
    EXPECT_EQ(r6.trgPort, 53);

    // The actions are 0 for permit, 1 for deny and 2 for punt. A word that is not recognised,
    // including one in the wrong case or an empty one, reads as deny, so a mistyped action does
    // not let traffic through.
    EXPECT_EQ(readAclMod("permit"), 0);
    EXPECT_EQ(readAclMod("punt"), 2);
    EXPECT_EQ(readAclMod("deny"), 1);
    EXPECT_EQ(readAclMod("Permit"), 1);
    EXPECT_EQ(readAclMod(""), 1);
}

// A rule with all masks zero matches any packet, which leaves seq and action as the only things
// that differ between two such rules.
acl4_rule rule4(int seq, int action) {
    acl4_rule r{};
    r.seq = seq;
    r.action = action;
    return r;
}

// The matcher masks the key only and compares it with the stored value as it stands. It returns 0
// for a match, like memcmp.
TEST_F(AclRules, MatcherComparesMaskedKeyWithTheStoredValue) {
    acl4_rule key{};
    key.srcAddr = 0x0a010101;  // 10.1.1.1
    key.trgAddr = 0xc0000201;
    key.proto = 1;
    key.srcPort = key.trgPort = 77;  // an ICMP echo identifier
    key.tos = 0x10;
    key.flow = 0x1234;
    key.sgt = 5;
    struct Case {
        const char* name;
        acl4_rule r;
        bool match;
    } cases[] = {
        {"all zero matches anything", rule4(1, 0), true},
        {"value with bits outside its mask", [] {
             acl4_rule r = rule4(1, 0);
             r.srcAddr = 0x0a010101;
             r.srcMask = 0xffffff00;
             return r;
         }(), false},
        {"prefix", [] {
             acl4_rule r = rule4(1, 0);
             r.srcAddr = 0x0a010100;
             r.srcMask = 0xffffff00;
             return r;
         }(), true},
        {"icmp identifier as both ports", [] {
             acl4_rule r = rule4(1, 0);
             r.proto = 1, r.protoMask = 255;
             r.srcPort = 77, r.srcPortMask = 65535;
             r.trgPort = 77, r.trgPortMask = 65535;
             return r;
         }(), true},
        {"other protocol", [] {
             acl4_rule r = rule4(1, 0);
             r.proto = 6, r.protoMask = 255;
             return r;
         }(), false},
        {"sgt", [] {
             // A mask need not cover the whole value: the key's 5 masked with 4 leaves 4.
             acl4_rule r = rule4(1, 0);
             r.sgt = 4, r.sgtMask = 4;
             return r;
         }(), true},
        {"identification", [] {
             // 0x1234 masked with 0xff00 leaves 0x1200, so only the high byte is compared.
             acl4_rule r = rule4(1, 0);
             r.flow = 0x1200, r.flowMask = 0xff00;
             return r;
         }(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acl4_matcher(&key, &c.r) == 0, c.match);
    }

    acl6_rule k6{}, r6{};
    k6.srcAddr[3] = 1;
    EXPECT_EQ(acl6_matcher(&k6, &r6), 0);
    r6.srcAddr[3] = 1;  // outside a zero mask
    EXPECT_NE(acl6_matcher(&k6, &r6), 0);
    // With the mask filled in, the same stored 1 is compared with the key's 1 and matches.
    r6.srcMask[3] = 0xffffffff;
    EXPECT_EQ(acl6_matcher(&k6, &r6), 0);
}

TEST_F(AclRules, SearchAndApplyTakeTheFirstMatchAndCountIt) {
    sorted_table t{};
    acl4init(&t);
    acl4_rule key{};
    // An empty list gives no rule, and apply_acl turns that into 1, a deny.
    EXPECT_EQ(search_ace(&t, &key, acl4_matcher, 60), nullptr);
    EXPECT_EQ(apply_acl(&t, &key, acl4_matcher, 60), 1);
    acl4_rule deny = rule4(10, 1), permit = rule4(20, 0);
    // The permit is added first on purpose: the deny has the lower seq, 10 against 20, and must
    // still end up in front.
    table_add(&t, &permit);
    table_add(&t, &deny);
    auto* hit = static_cast<acl4_rule*>(search_ace(&t, &key, acl4_matcher, 60));
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit->seq, 10);
    EXPECT_EQ(apply_acl(&t, &key, acl4_matcher, 40), 1);
    const auto* first = static_cast<const acl4_rule*>(zelko::recordAt(t, 0));
    const auto* second = static_cast<const acl4_rule*>(zelko::recordAt(t, 1));
    // The search of 60 bytes and the apply of 40 both hit the deny, which makes 2 packets and 100
    // bytes. The two earlier calls found an empty list and left no count.
    EXPECT_EQ(first->pack, 2);
    EXPECT_EQ(first->byte, 100);
    EXPECT_EQ(second->pack, 0);
    // The table is local to the test, so its records must be released by hand.
    table_deinit(&t);
}

// ---- the compiled lists give the first match of a walk in seq order ---------

// Values drawn from small pools so that rules overlap, shadow each other
// and share masks, as real lists do.
struct Pools {
    // The fixed seed gives the same rules and keys on each run, so a failure can be repeated.
    std::mt19937 rng{12345};
    // The list must not be empty, or size() - 1 would wrap round to a huge index.
    uint32_t pick(std::initializer_list<uint32_t> v) {
        return *(v.begin() + std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng));
    }
    // Most fields of most rules are wildcards, so that keys do match.
    bool wild() { return std::uniform_int_distribution<int>(0, 9)(rng) < 7; }
    // The mask 0x00ff00ff is no prefix, so a compile that assumed contiguous masks would be
    // caught.
    uint32_t addrMask() { return wild() ? 0 : pick({0xff000000, 0xffff0000, 0xffffff00, 0xffffffff, 0x00ff00ff}); }
    uint32_t addr() { return pick({0x0a000001, 0x0a000101, 0x0a010101, 0xc0000201, 0x0a0000ff, 0}); }
    uint32_t small() { return pick({0, 1, 6, 17, 80, 443, 53}); }
    // The mask 0xfff0 covers a block of values: 17 becomes 16, and 443 becomes 432.
    uint32_t smallMask() { return wild() ? 0 : pick({0xff, 0xffff, 0xfff0, 0xffffffff}); }
    // A value under a mask, sometimes with stray bits (such rules never match).
    uint32_t under(uint32_t v, uint32_t m) { return std::uniform_int_distribution<int>(0, 9)(rng) == 0 ? v : v & m; }
};

// W is the number of 32-bit words in an address, 1 for acl4_rule and 4 for acl6_rule. Viewing the
// addresses as word arrays lets one template serve both rule types.
template <class Rule, int W>
Rule randomRule(Pools& p, int seq) {
    Rule r{};
    r.seq = seq;
    r.action = int32_t(p.pick({0, 1, 2}));
    uint32_t* sa = reinterpret_cast<uint32_t*>(&r.srcAddr);
    uint32_t* sm = reinterpret_cast<uint32_t*>(&r.srcMask);
    uint32_t* ta = reinterpret_cast<uint32_t*>(&r.trgAddr);
    uint32_t* tm = reinterpret_cast<uint32_t*>(&r.trgMask);
    for (int i = 0; i < W; i++) {
        // The mask has to be drawn before the address, because under() needs it to trim the value.
        sm[i] = p.addrMask(), sa[i] = p.under(p.addr(), sm[i]);
        tm[i] = p.addrMask(), ta[i] = p.under(p.addr(), tm[i]);
    }
    int32_t* f = &r.proto;  // proto .. sgtMask: six value/mask pairs
    for (int i = 0; i < 6; i++) {
        uint32_t m = p.smallMask();
        // The loop relies on the twelve fields lying next to each other, each value directly
        // before its mask.
        f[2 * i + 1] = int32_t(m);
        f[2 * i] = int32_t(p.under(p.small(), m));
    }
    return r;
}

// Builds the same random packet twice: as a rule record, which the matcher takes as its key, and
// as the word list that aclFirst takes. Both must describe one packet, or the comparison would
// mean nothing.
template <class Rule, int W>
void keyOf(Pools& p, Rule& k, acl_key& key) {
    k = Rule{};
    uint32_t* sa = reinterpret_cast<uint32_t*>(&k.srcAddr);
    uint32_t* ta = reinterpret_cast<uint32_t*>(&k.trgAddr);
    for (int i = 0; i < W; i++) sa[i] = p.addr(), ta[i] = p.addr();
    int32_t* f = &k.proto;
    // Only the value fields are filled; the key's own masks stay zero, as matching goes by the
    // rule's masks.
    for (int i = 0; i < 6; i++) f[2 * i] = int32_t(p.small());
    key.v6 = W == 4;
    int n = 0;
    // The words run source, target, then protocol, source port, target port, tos, flow and sgt.
    // For IPv4 the protocol is thus word 2 and the target port word 4; for IPv6 they are words 8
    // and 10.
    for (int i = 0; i < W; i++) key.w[n++] = sa[i];
    for (int i = 0; i < W; i++) key.w[n++] = ta[i];
    for (int i = 0; i < 6; i++) key.w[n++] = uint32_t(f[2 * i]);
}

// Checks aclFirst against a plain walk that takes the first record the matcher accepts. The table
// lives through all 40 rounds, so 1000 changes pile up in it and 8000 keys are tried against its
// growing contents.
template <class Rule, int W>
void compareWithWalk(acl_matcher matcher) {
    Pools p;
    sorted_table t{};
    int checked = 0, matched = 0;
    for (int round = 0; round < 40; round++) {
        // Grow, replace and delete rules, recompiling after each change as
        // the commands do.
        for (int i = 0; i < 25; i++) {
            // The seq runs from -50 to 349. Negative numbers test the sort order, and with 1000
            // draws from 400 numbers many adds replace an existing rule.
            Rule r = randomRule<Rule, W>(p, int(p.rng() % 400) - 50);
            // About one change in seven is a delete, and its random seq may name a rule that is
            // not there.
            zelko::applyRule(p.rng() % 7 == 0, t, r);
        }
        // The view is taken after the round's last change, so the walk sees the same rules as the
        // lookup.
        zelko::tableView v = zelko::viewOf(t);
        for (int k = 0; k < 200; k++) {
            Rule key;
            acl_key words;
            keyOf<Rule, W>(p, key, words);
            const Rule* want = nullptr;
            for (int i = 0; i < v.count && !want; i++)
                if (matcher(&key, v.at(i)) == 0) want = reinterpret_cast<const Rule*>(v.at(i));
            acl_hit hit;
            bool got = zelko::aclFirst(t, words, 1, hit);
            ASSERT_EQ(got, want != nullptr) << "round " << round;
            if (want) {
                // A seq occurs once in a list, so an equal seq means the same rule was found.
                ASSERT_EQ(hit.seq, want->seq) << "round " << round;
                ASSERT_EQ(hit.action, want->action);
                matched++;
            }
            checked++;
        }
    }
    // The pools must exercise both outcomes.
    EXPECT_GT(matched, checked / 10);
    // Of the 8000 keys more than 800 have to match and at least one has to miss.
    EXPECT_LT(matched, checked);
    table_deinit(&t);
}

TEST_F(AclRules, CompiledListFindsWhatAWalkInSeqOrderFinds) {
    compareWithWalk<acl4_rule, 1>(acl4_matcher);
    compareWithWalk<acl6_rule, 4>(acl6_matcher);
}

// ---- commands ----------------------------------------------------------------

int64_t packets(sorted_table& t, int32_t seq) {
    // A rule is found by its seq alone. The result -1 tells an absent rule from one that has
    // counted nothing yet.
    auto* r = static_cast<const acl4_rule*>(zelko::lookupIn(t, &seq));
    return r ? r->pack : -1;
}

TEST_F(AclRules, ReplacingARuleRestartsItsCountersAndDelRemovesIt) {
    // Every value and mask is zero, so a rule with this tail matches any packet, including the
    // all-zero key below.
    const std::string tail = " 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0";
    cmds({"inacl4 add 1 10 deny" + tail, "inacl4 add 1 20 permit" + tail});
    sorted_table& t = port(1)->inacl4;
    acl_key key{};
    acl_hit hit;
    // A successful aclFirst also counts the packet, here 1 packet of 100 bytes on rule 10; rule 20
    // is never reached.
    ASSERT_TRUE(zelko::aclFirst(t, key, 100, hit));
    EXPECT_EQ(hit.seq, 10);
    EXPECT_EQ(hit.action, 1);
    EXPECT_EQ(captured(zelko::statAcl, "inacl4_cnt", 1, t), "inacl4_cnt 1 10 1 100\r\ninacl4_cnt 1 20 0 0\r\n");

    cmd("inacl4 add 1 20 deny" + tail);  // another rule changes: rule 10 keeps its count
    EXPECT_EQ(packets(t, 10), 1);
    cmd("inacl4 add 1 10 permit" + tail);
    EXPECT_EQ(packets(t, 10), 0);
    // The new rule 10 decides at once with its new action, although its predecessor had already
    // been in use.
    ASSERT_TRUE(zelko::aclFirst(t, key, 100, hit));
    EXPECT_EQ(hit.action, 0);

    cmd("inacl4 del 1 10");
    ASSERT_TRUE(zelko::aclFirst(t, key, 100, hit));
    EXPECT_EQ(hit.seq, 20);
    cmd("inacl4 del 1 20");
    EXPECT_EQ(t.count, 0);
    EXPECT_NE(t.buffer, nullptr);  // the list stays, empty
    // No match is reported as false, and no default action is filled in for the caller.
    EXPECT_FALSE(zelko::aclFirst(t, key, 100, hit));
    EXPECT_EQ(captured(zelko::statAcl, "inacl4_cnt", 1, t), "");
}

// A clean-up that deletes rules from a port or VRF that never had the list
// must not create an empty one: an empty ingress list punts everything and
// an empty CoPP list drops all local traffic.
TEST_F(AclRules, DelOnAListThatDoesNotExistLeavesItSo) {
    cmds({"inacl4 del 1 10", "inacl6 del 1 10", "outacl4 del 1 10", "outacl6 del 1 10", "inqos4 del 1 5 10",
          "inqos6 del 1 5 10", "outqos4 del 1 5 10", "outqos6 del 1 5 10", "copp4 del 7 10", "copp6 del 7 10",
          "natcfg4 del 7 10", "natcfg6 del 7 10", "flowspec4 del 7 0 1000 100 10", "flowspec6 del 7 0 1000 100 10",
          "pbr4norm del 7 0 0 10", "pbr6lab del 7 0 0 0 10"});
    port2vrf_entry* e = port(1);
    ASSERT_NE(e, nullptr);  // the entry itself is created, as for any port command
    // A null buffer means that the list was never created. That differs from an emptied list,
    // which keeps its buffer, as the test above shows.
    for (sorted_table* t : {&e->inacl4, &e->inacl6, &e->outacl4, &e->outacl6, &e->inqos4, &e->inqos6,
                            &e->outqos4, &e->outqos6})
        EXPECT_EQ(t->buffer, nullptr);
    for (hash_table* ht : {&vrf2rib4_table, &vrf2rib6_table}) {
        vrf2rib_entry* v = vrf(*ht, 7);
        ASSERT_NE(v, nullptr);
        for (sorted_table* t : {&v->coppacl, &v->natacl, &v->flowspec, &v->pbracl}) EXPECT_EQ(t->buffer, nullptr);
    }
}

TEST_F(AclRules, EveryRuleCommandFillsItsTable) {
    // The target port 80 acts as a marker: it only lands in trgPort if the command skipped the
    // right number of leading arguments.
    const std::string r4 = " 30 permit 6 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 80 65535 0 0 0 0 0 0";
    const std::string r6 = " 30 permit 6 255 :: :: :: :: 0 0 80 65535 0 0 0 0 0 0";
    // What comes before the rule differs by command: a port or VRF, then a meter for qos, three
    // numbers for flowspec, and for pbr a VRF and next hop, plus a label in the lab form.
    cmds({"outacl4 add 2" + r4, "inqos4 add 2 9" + r4, "outqos6 add 2 9" + r6, "copp4 add 3" + r4,
          "natcfg6 add 3" + r6, "flowspec4 add 3 0 1000 100" + r4, "pbr4vrf add 3 7 0" + r4,
          "pbr6hop add 3 7 55" + r6, "pbr4lab add 3 7 55 16" + r4, "pbr6norm add 3 0 0" + r6});
    // The lambdas return copies, so a rule read here keeps its values when a later command
    // replaces the record.
    auto rule = [](sorted_table& t) { return *static_cast<const acl4_rule*>(zelko::recordAt(t, 0)); };
    auto rule6 = [](sorted_table& t) { return *static_cast<const acl6_rule*>(zelko::recordAt(t, 0)); };
    EXPECT_EQ(rule(port(2)->outacl4).trgPort, 80);
    EXPECT_EQ(rule(port(2)->inqos4).meter, 9);
    EXPECT_EQ(rule6(port(2)->outqos6).meter, 9);
    vrf2rib_entry* v4 = vrf(vrf2rib4_table, 3);
    vrf2rib_entry* v6 = vrf(vrf2rib6_table, 3);
    EXPECT_EQ(rule(v4->coppacl).seq, 30);
    EXPECT_EQ(rule6(v6->natacl).seq, 30);
    EXPECT_EQ(rule(v4->flowspec).seq, 30);
    // The last pbr4 command replaced the VRF rule with the label rule.
    acl4_rule lab = rule(v4->pbracl);
    // Both pbr4 commands use VRF 3 and seq 30, so they address the same record. The kinds seen
    // here are 1 for norm, 3 for hop and 4 for lab.
    EXPECT_EQ(lab.pbrKind, 4);
    EXPECT_EQ(lab.pbrVrf, 7);
    EXPECT_EQ(lab.nexthop, 55);
    EXPECT_EQ(lab.pbrLabel, 16);
    EXPECT_EQ(lab.trgPort, 80);
    acl6_rule norm = rule6(v6->pbracl);
    EXPECT_EQ(norm.pbrKind, 1);
    EXPECT_EQ(norm.pbrVrf, 0);
    // The same seq again turns the norm rule into a hop rule in place.
    cmd("pbr6hop add 3 7 55" + r6);
    EXPECT_EQ(rule6(v6->pbracl).pbrKind, 3);
    EXPECT_EQ(rule6(v6->pbracl).nexthop, 55);
}

// A controller loads a long list one line at a time. Every line is in force
// at once (frames walk the records until the list is compiled), the compile
// runs once no line is waiting, and a port removed before that is skipped.
TEST_F(AclRules, LongListLoadedLineByLineIsInForceAtOnceAndCompiledWhenSettled) {
    // Three times kAclEagerRules makes the list long enough for its compile to be put off.
    const int n = 3 * zelko::kAclEagerRules;
    auto ruleLine = [](int port, int i, const char* action) {
        // Rule i gets seq 10 * (i + 1) and target port 1000 + i, so each port leads to one rule.
        // For i = 100 that is seq 1010 and port 1100.
        return "inacl4 add " + std::to_string(port) + " " + std::to_string(10 * (i + 1)) + " " + action +
               " 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 " + std::to_string(1000 + i) + " 65535 0 0 0 0 0 0";
    };
    // Looks up a UDP packet by its target port, using the IPv4 word order: word 2 is the protocol
    // and word 4 the target port. It gives -1 when no rule matches.
    auto firstSeq = [](sorted_table& t, int dport) {
        acl_key k{};
        k.w[2] = 17;
        k.w[4] = uint32_t(dport);
        acl_hit h;
        return zelko::aclFirst(t, k, 40, h) ? h.seq : -1;
    };
    for (int i = 0; i < n; i++) {
        cmd(ruleLine(1, i, i % 2 ? "permit" : "deny"));
        // The rule just added decides its own flow before any compile.
        ASSERT_EQ(firstSeq(port(1)->inacl4, 1000 + i), 10 * (i + 1)) << i;
    }
    // This rule sorts in front of all the others and takes port 1100 away from the rule with seq
    // 1010.
    cmd("inacl4 add 1 5 deny 17 255 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 1100 65535 0 0 0 0 0 0");
    sorted_table& t = port(1)->inacl4;
    EXPECT_EQ(firstSeq(t, 1100), 5);
    // Overdue after its time, so a stream of other lines cannot hold it off.
    EXPECT_TRUE(zelko::aclPending());
    // usleep counts microseconds, so this waits 5 ms longer than the settle time.
    usleep((zelko::kAclSettleMs + 5) * 1000);
    EXPECT_TRUE(zelko::aclOverdue());
    zelko::aclSettle();
    EXPECT_FALSE(zelko::aclPending());
    EXPECT_FALSE(zelko::aclOverdue());
    ASSERT_NE(zelko::dirAux(zelko::dirOf(t)), nullptr) << "settled list compiled";
    // The compiled list must give the answers the walk gave, including rule 5 in front of rule
    // 1010 for port 1100.
    for (int i = 0; i < n; i++) ASSERT_EQ(firstSeq(t, 1000 + i), i == 100 ? 5 : 10 * (i + 1)) << i;
    // Port 999 lies just below the first rule's 1000.
    EXPECT_EQ(firstSeq(t, 999), -1);

    // Port 2 gets a long list, then goes before the compile: nothing is
    // compiled into its released tables.
    for (int i = 0; i < n; i++) cmd(ruleLine(2, i, "deny"));
    cmd("inacl4 add 2 1 permit 0 0 0.0.0.0 0.0.0.0 0.0.0.0 0.0.0.0 0 0 0 0 0 0 0 0 0 0");
    cmd("portvrf del 2 1");
    ASSERT_EQ(port(2), nullptr);
    usleep(20000);
    cmd("portvrf add 3 1");  // frees what was retired
    // Port 2 is still noted as waiting when its tables are gone, so the settle has to skip it and
    // also clear the note, or aclPending would stay true.
    zelko::aclSettle();
    EXPECT_FALSE(zelko::aclPending());
}

}  // namespace
}  // namespace zt
