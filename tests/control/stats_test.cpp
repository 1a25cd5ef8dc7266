// The counter export: every line format byte for byte, the order of a
// report, the tick cadence, the waiting reply, the budgets it refills.
#include <gtest/gtest.h>

#include <atomic>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <initializer_list>
#include <set>
#include <sstream>
#include <thread>
#include <string>

#include "control/stats.h"
#include "core/records.h"
#include "tables/table.h"
#include "tables/tree.h"
#include "tests/fixture/fixture.h"
#ifdef ZELKO_WITH_ZELKOCTL
#include "tools/report.h"
#endif

namespace zt {
namespace {

using zelko::add;

// Lines as the controller receives them.
std::string crlf(std::initializer_list<const char*> lines) {
    std::string s;
    // An expected report is the concatenation of its lines, with a CR LF pair after the last one
    // too, so comparing whole strings also catches a missing terminator or a stray extra line.
    for (const char* l : lines) s += std::string(l) + "\r\n";
    return s;
}

// Runs a writer against an in-memory stream and returns exactly the bytes it wrote. The stream is
// closed once the writer returns, so a writer must not keep the pointer.
std::string captured(const std::function<void(FILE*)>& write) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    write(out);
    // The buffer address and length are only valid after a flush or close, so the close has to
    // come before the string is built.
    std::fclose(out);
    // Building from the counted length rather than from a C string keeps NUL bytes in the output
    // visible to a comparison. The buffer belongs to the caller, hence the free below.
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// Fixture that turns the report entry points into strings: one numbered tick, the per-second lines
// alone, and the long report alone. Tests fill the tables first and then compare the whole text.
class Export : public Dataplane {
protected:
    // The number decides what is due: an ordinary tick writes at most a waiting reply, while ticks
    // 10 and 150 add report lines.
    std::string tick(uint32_t n) {
        return captured([&](FILE* out) { zelko::statTick(n, out); });
    }
    std::string second() { return captured(zelko::statSecond); }
    std::string longReport() { return captured(zelko::statLong); }

    // Ports produce a line each in every report; most tests want only the
    // lines of their records.
    void noPorts() { dataPorts = 0; }

    // Sets packets and bytes together, since the two are printed side by side in that order.
    static void setPair(iface_pair& p, int64_t pack, int64_t byte) {
        p.pack = pack;
        p.byte = byte;
    }
};

// Fields other than the id and the two counters stay zero. Tunnels and PPPoE sessions refer to
// such a record by its id, so the id must equal their nexthop or neighbor value for them to be
// joined.
neigh_entry neighbour(int id, int64_t pack, int64_t byte) {
    neigh_entry n{};
    n.id = id;
    n.pack = pack;
    n.byte = byte;
    return n;
}

// R must be the rule type that the list holds, acl4_rule or acl6_rule to suit the family, because
// its size is what the list is set up with on first use.
template <class R>
void addRule(sorted_table& list, int seq, int64_t pack, int64_t byte) {
    // A list without a buffer has not been set up yet. Testing for that lets several rules go into
    // one list, as a second table_init would start it afresh.
    if (!list.buffer) table_init(&list, sizeof(R), 1);
    R r{};
    r.seq = seq;
    r.pack = pack;
    r.byte = byte;
    table_add(&list, &r);
}

// ---- once a second -----------------------------------------------------------

TEST_F(Export, PortAndStateLinesInPortOrderBeforeBundlesAndSubinterfaces) {
    resetLibrary(2, 1);
    // Each pair gets its own numbers, so the line also proves the column order: receive, transmit,
    // drop, each as packets then bytes.
    setPair(ifaceStat[0]->rx, 10, 1000);
    setPair(ifaceStat[0]->tx, 20, 2000);
    setPair(ifaceStat[0]->drop, 3, 30);
    setPair(ifaceStat[1]->rx, 1, 64);
    // Port 1 is up and port 0 is left alone, which is why the two state lines end in 1 and 0.
    host().states[1] = 1;
    // A bundle has a single pair of counters. It lands in the transmit columns, and the receive
    // and drop columns read 0: "counter 9 0 0 7 700 0 0".
    bundle_entry b{};
    b.port = 9;
    b.kind = 1;
    b.pack = 7;
    b.byte = 700;
    add(bundle_table, b);
    cmd("portvlan add 200 1 100");
    // The one command creates two records: a receive entry found by VLAN and port, and a transmit
    // entry found by the subinterface id. The report joins them into one line, with 4 400 from the
    // first and 5 500 from the second.
    vlanin_entry ik{};
    ik.vlan = 100;
    ik.port = 1;
    vlanout_entry ok{};
    ok.id = 200;
    vlanin_entry* in = zelko::find(vlanin_table, ik);
    vlanout_entry* out = zelko::find(vlanout_table, ok);
    // Both lookups must succeed before the counters are written through the pointers, or a failed
    // command would crash the test instead of failing it.
    ASSERT_TRUE(in && out);
    in->pack = 4;
    in->byte = 400;
    out->pack = 5;
    out->byte = 500;

    EXPECT_EQ(second(), crlf({
                            "counter 0 10 1000 20 2000 3 30",
                            "state 0 0",
                            "counter 1 1 64 0 0 0 0",
                            "state 1 1",
                            "counter 9 0 0 7 700 0 0",
                            "counter 200 4 400 5 500 0 0",
                        }));
}

TEST_F(Export, SubinterfaceLineNeedsItsReceiveEntry) {
    noPorts();
    // The QinQ inner tag is received on the outer subinterface, not the port.
    cmds({"portvlan add 200 1 100", "portqinq add 300 1 200 100 50"});
    // Bucket order: 300 folds to bucket 0x2d, 200 to 0xc8.
    EXPECT_EQ(second(), crlf({"counter 300 0 0 0 0 0 0", "counter 200 0 0 0 0 0 0"}));

    // The receive entry of subinterface 300 is keyed by inner tag 50 and port 200, the outer
    // subinterface. Removing it leaves the transmit entry of 300 in place.
    vlanin_entry k{};
    k.vlan = 50;
    k.port = 200;
    zelko::del(vlanin_table, k);
    vlanout_entry o{};
    o.id = 300;
    // Proves that the transmit entry survived, so the line that vanishes below is due to the
    // missing receive entry alone.
    ASSERT_TRUE(zelko::find(vlanout_table, o));
    EXPECT_EQ(second(), crlf({"counter 200 0 0 0 0 0 0"}));
}

// ---- the long report's global tables ----------------------------------------

TEST_F(Export, TableLines) {
    // Each case holds its setup as a function, not as ready-made records, because the tables are
    // reset between cases and can only be filled after that.
    struct {
        const char* name;
        std::function<void()> setup;
        std::string lines;
    } cases[] = {
        {"pppoe with its neighbour",
         [] {
             // One counter line is made from two records. The id is the aclport, 300, the receive
             // columns come from the session (5 500) and the transmit columns from its neighbour
             // (6 600). The neighbour is then reported a second time under its own id.
             pppoe_entry s{};
             s.port = 1;
             s.session = 7;
             s.aclport = 300;
             s.neighbor = 4096;
             s.pack = 5;
             s.byte = 500;
             add(pppoe_table, s);
             add(neigh_table, neighbour(4096, 6, 600));
         },
         crlf({"counter 300 5 500 6 600 0 0", "neigh_cnt 4096 6 600"})},
        {"pppoe without its neighbour",
         [] {
             // Neighbour 4096 is not added here, so the transmit half cannot be found and the
             // whole line is left out, rather than printed with zeros.
             pppoe_entry s{};
             s.session = 7;
             s.aclport = 300;
             s.neighbor = 4096;
             add(pppoe_table, s);
         },
         ""},
        {"nsh",
         [] {
             nsh_entry e{};
             e.spi = 100;
             e.si = 255;
             e.pack = 3;
             e.byte = 300;
             add(nsh_table, e);
         },
         crlf({"nsh_cnt 100 255 3 300"})},
        {"mpls",
         [] {
             mpls_entry e{};
             e.label = 16;
             e.pack = 4;
             e.byte = 400;
             add(mpls_table, e);
         },
         crlf({"mpls_cnt 16 4 400"})},
        {"neigh with 64-bit counters",
         [] { add(neigh_table, neighbour(5000, 5000000000LL, 6000000000000LL)); },
         crlf({"neigh_cnt 5000 5000000000 6000000000000"})},
        {"bridge",
         [] {
             // The MAC is split into the upper 16 and the lower 32 bits: 0x001b gives 00:1b and
             // 0x210a0b0d gives 21:0a:0b:0d. Leading zeros within a byte are kept.
             bridge_entry e{};
             e.bridge = 5;
             e.macHigh = 0x001b;
             e.macLow = 0x210a0b0d;
             e.rxPack = 1;
             e.rxByte = 2;
             e.txPack = 3;
             e.txByte = 4;
             add(bridge_table, e);
         },
         crlf({"bridge_cnt 5 00:1b:21:0a:0b:0d 1 2 3 4"})},
        {"bridge with high MAC bytes",
         [] {
             // Bytes of 0x80 and above, such as fe, ff and ab, would print with extra digits if
             // they were sign extended on the way to the format.
             bridge_entry e{};
             e.bridge = 1;
             e.macHigh = 0xfeff;
             e.macLow = 0xabcdef01u;
             add(bridge_table, e);
         },
         crlf({"bridge_cnt 1 fe:ff:ab:cd:ef:01 0 0 0 0"})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a reset, records of an earlier case would appear in the next report. The ports
        // are switched off after it, because the reset is also what sets the port count.
        resetLibrary();
        noPorts();
        c.setup();
        EXPECT_EQ(longReport(), c.lines);
    }
}

TEST_F(Export, EthertypeLinesPerPortInPairOrder) {
    resetLibrary(1, 0);
    // The pairs are listed in report order and numbered from 1, so a swapped field shows as a
    // swapped number. The type is printed in decimal: rxVlan is second and appears as 33024, which
    // is 0x8100, with 2 packets and 200 bytes.
    iface_stat& s = *ifaceStat[0];
    iface_pair* pairs[] = {&s.rxMpls, &s.rxVlan, &s.rxIpv4, &s.rxIpv6, &s.rxPppoe, &s.rxBridged, &s.rxPolka, &s.rxNsh};
    for (int i = 0; i < 8; i++) setPair(*pairs[i], i + 1, 100 * (i + 1));
    EXPECT_EQ(longReport(), crlf({
                                "ethertype 0 34887 1 100",
                                "ethertype 0 33024 2 200",
                                "ethertype 0 2048 3 300",
                                "ethertype 0 34525 4 400",
                                "ethertype 0 34916 5 500",
                                "ethertype 0 25944 6 600",
                                "ethertype 0 34882 7 700",
                                "ethertype 0 35151 8 800",
                            }));
}

// ---- VRF blocks --------------------------------------------------------------

route4_entry route4(uint32_t addr, int msk, int64_t n) {
    // Derives all four counters from n so that none can be mistaken for another: n = 3 prints as
    // "3 30 4 40", the forwarding pair followed by the RPF pair.
    route4_entry r{};
    r.addr[0] = addr;
    r.msk = msk;
    r.pack = n;
    r.byte = 10 * n;
    r.rpfPack = n + 1;
    r.rpfByte = 10 * (n + 1);
    return r;
}

TEST_F(Export, Ipv4VrfBlock) {
    noPorts();
    vrf2rib_entry* v = zelko::vrf4(1);
    v->pack = 11;
    v->byte = 1100;
    // Walk order: deeper prefixes before the ones above them, 0 side first.
    for (auto r : {route4(0, 0, 1), route4(0x0a000000, 8, 2), route4(0x0a010000, 16, 3), route4(0xc0a80000, 16, 4)})
        tree_add(&v->routes, &r);

    nat4_entry n{};
    n.proto = 6;
    n.srcAddr = 0x0a000001;
    n.trgAddr = 0x08080808;
    n.srcPort = 1024;
    n.trgPort = 80;
    n.pack = 2;
    n.byte = 120;
    add(v->natTrns, n);

    // A tunnel gives its own tunnel4_cnt line and, right after it, a counter line under its
    // aclport. As with PPPoE, the transmit columns come from the neighbour that nexthop names,
    // here 4100 with 9 900.
    tunnel4_entry t{};
    t.proto = 47;
    t.srcAddr = 0xc0000201;
    t.trgAddr = 0xc0000202;
    t.aclport = 150;
    t.nexthop = 4100;
    t.pack = 8;
    t.byte = 800;
    add(v->tunnels, t);
    // The same record is changed and added again, so the two tunnels differ in source address. The
    // second keeps its tunnel4_cnt line and loses only the counter line.
    t.srcAddr = 0xc0000203;  // its neighbour is missing: no counter line
    t.nexthop = 4101;
    t.pack = 1;
    t.byte = 100;
    add(v->tunnels, t);
    add(neigh_table, neighbour(4100, 9, 900));

    // The line names the source before the group, the reverse of the order in which the fields are
    // set here.
    mroute4_entry m{};
    m.group = 0xe0000101;
    m.source = 0x0a000005;
    m.pack = 3;
    m.byte = 300;
    add(v->mroutes, m);

    // The index table takes its record without a table_init here, unlike the rule lists, so the
    // VRF record must come with it ready.
    polkaIdx_entry pi{};
    pi.index = 2;
    pi.pack = 4;
    pi.byte = 40;
    table_add(&v->polkaIdx, &pi);

    // The lists are filled in the reverse of the report order, which is natacl, pbracl, coppacl,
    // flowspec. The two natacl rules go in as 10 then 5 and come out as 5 then 10, so rules are
    // ordered by sequence number and not by insertion.
    addRule<acl4_rule>(v->flowspec, 40, 1, 11);
    addRule<acl4_rule>(v->coppacl, 30, 2, 22);
    addRule<acl4_rule>(v->pbracl, 20, 3, 33);
    addRule<acl4_rule>(v->natacl, 10, 4, 44);
    addRule<acl4_rule>(v->natacl, 5, 5, 55);

    EXPECT_EQ(longReport(), crlf({
                                "neigh_cnt 4100 9 900",
                                "vrf4_cnt 1 11 1100",
                                "route4_cnt 1 10.1.0.0 16 3 30 4 40",
                                "route4_cnt 1 10.0.0.0 8 2 20 3 30",
                                "route4_cnt 1 192.168.0.0 16 4 40 5 50",
                                "route4_cnt 1 0.0.0.0 0 1 10 2 20",
                                "nattrns4_cnt 1 6 10.0.0.1 8.8.8.8 1024 80 2 120",
                                "tunnel4_cnt 1 47 192.0.2.1 192.0.2.2 0 0 8 800",
                                "counter 150 8 800 9 900 0 0",
                                "tunnel4_cnt 1 47 192.0.2.3 192.0.2.2 0 0 1 100",
                                "mroute4_cnt 1 10.0.0.5 224.0.1.1 3 300",
                                "polka_cnt 1 2 4 40",
                                "natacl4_cnt 1 5 5 55",
                                "natacl4_cnt 1 10 4 44",
                                "pbracl4_cnt 1 20 3 33",
                                "coppacl4_cnt 1 30 2 22",
                                "flowspec4_cnt 1 40 1 11",
                            }));
}

TEST_F(Export, Ipv6VrfBlock) {
    noPorts();
    // VRF 2 is used so that its number cannot be confused with the 1 of the IPv4 test. The block
    // has the same shape as for IPv4, except that the index table is reported as mpolka_cnt
    // instead of polka_cnt.
    vrf2rib_entry* v = zelko::vrf6(2);
    v->pack = 1;
    v->byte = 2;
    route6_entry r{};
    r.msk = 32;
    // Addresses are four 32-bit words with the most significant first, so this one word gives
    // 2001:db8::.
    r.addr[0] = 0x20010db8;
    r.pack = 5;
    r.byte = 6;
    r.rpfPack = 7;
    r.rpfByte = 8;
    tree_add(&v->routes, &r);

    nat6_entry n{};
    n.proto = 17;
    n.srcAddr[0] = 0x20010db8;
    n.srcAddr[3] = 1;
    n.trgAddr[0] = 0x20010db8;
    // The upper half of the second word is the third group of the address: 0x00090000 prints as
    // 2001:db8:9::2, with the remaining zero groups shortened.
    n.trgAddr[1] = 0x00090000;
    n.trgAddr[3] = 2;
    n.srcPort = 53;
    n.trgPort = 5353;
    n.pack = 1;
    n.byte = 90;
    add(v->natTrns, n);

    tunnel6_entry t{};
    t.proto = 17;
    // The tunnel endpoints are link-local addresses with a zero run in the middle, which checks
    // the shortening to fe80::1 and fe80::2.
    t.srcAddr[0] = 0xfe800000;
    t.srcAddr[3] = 1;
    t.trgAddr[0] = 0xfe800000;
    t.trgAddr[3] = 2;
    t.srcPort = 4789;
    t.trgPort = 4789;
    t.aclport = 160;
    t.nexthop = 4200;
    t.pack = 3;
    t.byte = 30;
    add(v->tunnels, t);
    add(neigh_table, neighbour(4200, 4, 40));

    mroute6_entry m{};
    m.group[0] = 0xff0e0000;
    m.group[3] = 0x101;
    m.source[0] = 0x20010db8;
    m.source[3] = 5;
    m.pack = 2;
    m.byte = 20;
    add(v->mroutes, m);

    polkaIdx_entry pi{};
    pi.index = 7;
    pi.pack = 1;
    pi.byte = 10;
    table_add(&v->polkaIdx, &pi);

    addRule<acl6_rule>(v->natacl, 1, 1, 1);
    addRule<acl6_rule>(v->pbracl, 2, 2, 2);
    addRule<acl6_rule>(v->coppacl, 3, 3, 3);
    addRule<acl6_rule>(v->flowspec, 4, 4, 4);

    EXPECT_EQ(longReport(), crlf({
                                "neigh_cnt 4200 4 40",
                                "vrf6_cnt 2 1 2",
                                "route6_cnt 2 2001:db8:: 32 5 6 7 8",
                                "nattrns6_cnt 2 17 2001:db8::1 2001:db8:9::2 53 5353 1 90",
                                "tunnel6_cnt 2 17 fe80::1 fe80::2 4789 4789 3 30",
                                "counter 160 3 30 4 40 0 0",
                                "mroute6_cnt 2 2001:db8::5 ff0e::101 2 20",
                                "mpolka_cnt 2 7 1 10",
                                "natacl6_cnt 2 1 1 1",
                                "pbracl6_cnt 2 2 2 2",
                                "coppacl6_cnt 2 3 3 3",
                                "flowspec6_cnt 2 4 4 4",
                            }));
}

TEST_F(Export, VrfsOfBothFamiliesEachBlockWhole) {
    noPorts();
    // The last argument is the VRF number. The same IPv4 prefix goes into VRFs 1 and 2, so a route
    // printed under the wrong header would be noticed. All IPv4 blocks come before the first IPv6
    // block.
    cmds({"route4 add 10.0.0.0 8 0 0 1", "route4 add 10.0.0.0 8 0 0 2", "route6 add 2001:db8:: 32 0 0 1"});
    EXPECT_EQ(longReport(), crlf({
                                "vrf4_cnt 1 0 0",
                                "route4_cnt 1 10.0.0.0 8 0 0 0 0",
                                "vrf4_cnt 2 0 0",
                                "route4_cnt 2 10.0.0.0 8 0 0 0 0",
                                "vrf6_cnt 1 0 0",
                                "route6_cnt 1 2001:db8:: 32 0 0 0 0",
                            }));
}

// ---- port blocks -------------------------------------------------------------

port2vrf_entry* portEntry(int port) {
    // Only the port number is needed to obtain a record. The returned pointer is the live table
    // record: what a test writes through it shows up in the report.
    port2vrf_entry tmpl{};
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

TEST_F(Export, PortBlockSessionsRuleListsAndMacsec) {
    noPorts();
    port2vrf_entry* p = portEntry(7);
    // The session tables have to be set up with the matching record and key size before the first
    // add. The two families use different sizes, so their constants must not be mixed.
    hasht_init(&p->inspect4, sizeof(inspect4_entry), zelko::kInspect4Key);
    hasht_init(&p->inspect6, sizeof(inspect6_entry), zelko::kInspect6Key);
    inspect4_entry s4{};
    s4.proto = 6;
    s4.srcAddr = 0x0a000001;
    s4.trgAddr = 0x0a000002;
    s4.srcPort = 40000;
    s4.trgPort = 22;
    // Receive and transmit counters are kept separately for a session and end the line as four
    // numbers: receive packets and bytes, then transmit packets and bytes.
    s4.rxPack = 1;
    s4.rxByte = 2;
    s4.txPack = 3;
    s4.txByte = 4;
    add(p->inspect4, s4);
    inspect6_entry s6{};
    s6.proto = 17;
    s6.srcAddr[3] = 1;
    s6.trgAddr[0] = 0x20010db8;
    s6.trgAddr[3] = 9;
    s6.srcPort = 5;
    s6.trgPort = 6;
    s6.rxPack = 5;
    s6.rxByte = 6;
    s6.txPack = 7;
    s6.txByte = 8;
    add(p->inspect6, s6);
    // Configured in reverse to show the report's own order.
    addRule<acl6_rule>(p->outqos6, 8, 8, 80);
    // Rule n carries n packets and 10 * n bytes, so a line such as "outqos4_cnt 7 7 7 70"
    // identifies the list it came from. The report runs from 1 to 8: IPv4 before IPv6 within each
    // pair, ACLs before QoS, in before out.
    addRule<acl4_rule>(p->outqos4, 7, 7, 70);
    addRule<acl6_rule>(p->inqos6, 6, 6, 60);
    addRule<acl4_rule>(p->inqos4, 5, 5, 50);
    addRule<acl6_rule>(p->outacl6, 4, 4, 40);
    addRule<acl4_rule>(p->outacl4, 3, 3, 30);
    addRule<acl6_rule>(p->inacl6, 2, 2, 20);
    addRule<acl4_rule>(p->inacl4, 1, 1, 10);
    // A nonzero ethertype is what makes the port count as having MACsec. The last two numbers of
    // the line are derived, received minus accepted: 10 - 8 = 2 packets and 1000 - 850 = 150
    // bytes.
    p->macsecEthertype = 0x88e5;
    p->macsecRxPack = 10;
    p->macsecRxByte = 1000;
    p->macsecOkPack = 8;
    p->macsecOkByte = 850;
    p->macsecTxPack = 12;
    p->macsecTxByte = 1200;

    EXPECT_EQ(longReport(), crlf({
                                "inspect4_cnt 7 6 10.0.0.1 10.0.0.2 40000 22 1 2 3 4",
                                "inspect6_cnt 7 17 ::1 2001:db8::9 5 6 5 6 7 8",
                                "inacl4_cnt 7 1 1 10",
                                "inacl6_cnt 7 2 2 20",
                                "outacl4_cnt 7 3 3 30",
                                "outacl6_cnt 7 4 4 40",
                                "inqos4_cnt 7 5 5 50",
                                "inqos6_cnt 7 6 6 60",
                                "outqos4_cnt 7 7 7 70",
                                "outqos6_cnt 7 8 8 80",
                                "macsec_cnt 7 10 1000 12 1200 2 150",
                            }));
}

TEST_F(Export, PortWithoutMacsecOrListsGivesNoLines) {
    noPorts();
    port2vrf_entry* p = portEntry(3);
    // Counters of a port whose MACsec was removed stay unreported.
    p->macsecRxPack = 5;
    // Binding a port to a VRF must add nothing either: neither the port nor VRF 1 gets a line from
    // this command alone.
    cmd("portvrf add 4 1");
    EXPECT_EQ(longReport(), "");
}

// ---- the whole long report and the tick ------------------------------------

TEST_F(Export, LongReportOrder) {
    // One record of each kind, nearly all with zero counters, as only the sequence of the lines
    // matters here. The port is real, yet its own counter and state lines are absent, because
    // those belong to the per-second part.
    resetLibrary(1, 0);
    pppoe_entry s{};
    s.aclport = 301;
    s.neighbor = 4096;
    add(pppoe_table, s);
    // The session needs this neighbour to be reported at all. The same record also places
    // neigh_cnt in the sequence.
    add(neigh_table, neighbour(4096, 0, 0));
    nsh_entry ns{};
    ns.spi = 1;
    ns.si = 2;
    add(nsh_table, ns);
    mpls_entry ml{};
    ml.label = 99;
    add(mpls_table, ml);
    bridge_entry br{};
    br.bridge = 3;
    add(bridge_table, br);
    cmds({"route4 add 10.0.0.0 8 0 0 1", "route6 add 2001:db8:: 32 0 0 1"});
    // Port 0 gets a rule so that a port block is present. Those blocks close the report, after the
    // VRFs of both families.
    addRule<acl4_rule>(portEntry(0)->inacl4, 1, 0, 0);
    EXPECT_EQ(longReport(), crlf({
                                "counter 301 0 0 0 0 0 0",
                                "ethertype 0 34887 0 0",
                                "ethertype 0 33024 0 0",
                                "ethertype 0 2048 0 0",
                                "ethertype 0 34525 0 0",
                                "ethertype 0 34916 0 0",
                                "ethertype 0 25944 0 0",
                                "ethertype 0 34882 0 0",
                                "ethertype 0 35151 0 0",
                                "nsh_cnt 1 2 0 0",
                                "mpls_cnt 99 0 0",
                                "neigh_cnt 4096 0 0",
                                "bridge_cnt 3 00:00:00:00:00:00 0 0 0 0",
                                "vrf4_cnt 1 0 0",
                                "route4_cnt 1 10.0.0.0 8 0 0 0 0",
                                "vrf6_cnt 1 0 0",
                                "route6_cnt 1 2001:db8:: 32 0 0 0 0",
                                "inacl4_cnt 0 1 0 0",
                            }));
}

TEST_F(Export, TickCadence) {
    resetLibrary(1, 0);
    mpls_entry ml{};
    ml.label = 16;
    add(mpls_table, ml);
    const std::string perSecond = crlf({"counter 0 0 0 0 0 0 0", "state 0 0"});
    // The long part is taken from the report function itself, since this test is about when it is
    // written and not about its wording.
    const std::string longLines = longReport();
    // Guards against an empty long report, with which tick 150 would look the same as tick 160 and
    // the table below would prove little.
    ASSERT_NE(longLines.find("mpls_cnt 16 0 0\r\n"), std::string::npos);

    struct {
        uint32_t tick;
        std::string out;
    } cases[] = {
        {1, ""}, {9, ""}, {10, perSecond}, {11, ""}, {140, perSecond}, {149, ""}, {150, perSecond + longLines},
        {160, perSecond}, {300, perSecond + longLines}, {305, ""},
    };
    // Multiples of 10 give the per-second lines and multiples of 150 add the long report after
    // them. As 150 is itself a multiple of 10, the long report never comes alone.
    for (auto& c : cases) EXPECT_EQ(tick(c.tick), c.out) << "tick " << c.tick;
}

TEST_F(Export, WaitingReplyGoesOutAtTheNextTickOnce) {
    resetLibrary(1, 0);
    // The command does not write its answer. It leaves the text in portStatsBuf with its length in
    // portStatsLen, and the next tick sends it.
    cmd("stats 0");
    const std::string reply = crlf({"stats_beg 0", "stats_txt 0 frames 0", "stats_end 0"});
    EXPECT_EQ(tick(1), reply);
    // A length of zero marks the buffer as free again, which is why the following tick has nothing
    // to send.
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(tick(2), "");

    // On a reporting tick the reply comes before the counter lines.
    cmd("xcvrs 0");
    EXPECT_EQ(tick(10), crlf({"xcvrs_beg 0", "xcvrs_txt 0 type fake", "xcvrs_end 0", "counter 0 0 0 0 0 0 0",
                              "state 0 0"}));
}

TEST_F(Export, ReplyNeverReadsPastItsLength) {
    // A host that left no terminating NUL: only the counted bytes go out.
    std::memset(portStatsBuf, 'x', sizeof portStatsBuf);
    // The buffer is full of the same letter, so reading on past the fifth byte would give a longer
    // string.
    portStatsLen = 5;
    EXPECT_EQ(tick(1), "xxxxx");
    std::memset(portStatsBuf, 'y', sizeof portStatsBuf);
    // A length beyond the buffer is cut down to the buffer size: the 100 extra bytes are neither
    // sent nor kept for a later tick.
    portStatsLen = ZELKO_STATS_BUF + 100;
    EXPECT_EQ(tick(2), std::string(ZELKO_STATS_BUF, 'y'));
    EXPECT_EQ(portStatsLen, 0);
}

TEST_F(Export, EveryTickRefillsPuntsAndPolicersWithoutCarryOver) {
    policer_entry spent{};
    spent.dir = 5;
    spent.meter = 1;
    spent.rate = 1000;
    spent.avail = -300;  // overdrawn: the debt is forgiven
    // Copies the direction and changes the meter, so the two are separate records of the same
    // kind.
    policer_entry unused = spent;
    unused.meter = 2;
    unused.rate = 500;
    unused.avail = 500;
    add(policer_table, spent);
    add(policer_table, unused);
    punts = 0;
    // Tick 3 is not a reporting tick, which shows that refilling does not depend on one.
    tick(3);
    EXPECT_EQ(punts, 10);
    // The budget is set to the rate, not increased by it. Adding would give -300 + 1000 = 700
    // here, and 500 + 500 = 1000 for the unused meter below.
    EXPECT_EQ(zelko::find(policer_table, spent)->avail, 1000);
    EXPECT_EQ(zelko::find(policer_table, unused)->avail, 500);
}

TEST_F(Export, CountersNeverReset) {
    resetLibrary(1, 0);
    // The rx pair is printed by the per-second lines and rxIpv4 by the long report, so both parts
    // are checked for leaving their counters untouched.
    setPair(ifaceStat[0]->rx, 3, 300);
    setPair(ifaceStat[0]->rxIpv4, 3, 300);
    add(neigh_table, neighbour(4096, 2, 200));
    cmd("route4 add 10.0.0.0 8 0 0 1");
    std::string first = tick(150);
    // Ticks 150 and 300 both write the full report. Identical text means that the values are
    // running totals and the receiver has to work out rates itself.
    EXPECT_EQ(tick(300), first);
    EXPECT_EQ(ifaceStat[0]->rx.pack, 3);
    EXPECT_EQ(ifaceStat[0]->rxIpv4.byte, 300);
    neigh_entry k{};
    k.id = 4096;
    EXPECT_EQ(zelko::find(neigh_table, k)->pack, 2);
}

// The real loop, in a child: its first tick sends the waiting reply, its
// tenth the port lines, all on commandTx.
TEST_F(Export, LoopWritesToTheControllerStream) {
    resetLibrary(1, 0);
    cmd("stats 0");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The loop does not return in normal use, so it runs in a process that can be killed. The
    // child inherits the filled tables and the waiting reply.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // The loop takes no stream argument and writes to this global, so it has to be replaced
        // before the loop starts.
        commandTx = fdopen(fds[1], "w");
        doStatLoop();
        // Reached only if the loop returns. Leaving by _exit keeps the child from running the rest
        // of the tests and the exit handlers it inherited.
        _exit(1);
    }
    // The parent must give up its copy of the write end, or fgets would wait forever if the child
    // died early, as end of file comes only when the last writer is gone.
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    std::string got;
    char buf[256];
    while (got.find("state 0 0\r\n") == std::string::npos && std::fgets(buf, sizeof buf, in)) got += buf;
    // The child is still looping once the awaited state line has arrived. Waiting for it
    // afterwards keeps it from remaining as a zombie.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::fclose(in);
    // The exact match also proves that the ticks between the first and the tenth wrote nothing.
    EXPECT_EQ(got, crlf({"stats_beg 0", "stats_txt 0 frames 0", "stats_end 0", "counter 0 0 0 0 0 0 0", "state 0 0"}));
}

// ---- the exported line makers --------------------------------------------------

TEST_F(Export, ExportedMakersWriteToTheControllerStream) {
    noPorts();
    add(neigh_table, neighbour(4096, 1, 2));
    bridge_entry br{};
    br.bridge = 5;
    br.macHigh = 0x001b;
    br.macLow = 0x210a0b0d;
    add(bridge_table, br);
    cmd("route4 add 10.0.0.0 8 0 0 1");
    vrf2rib_entry* v = zelko::vrf4(1);
    addRule<acl4_rule>(v->natacl, 9, 1, 1);

    // These makers write to commandTx and take no stream, so it is pointed at the capture for the
    // duration. It has to be restored afterwards because the captured stream is closed by then.
    FILE* saved = commandTx;
    std::string out = captured([&](FILE* f) {
        commandTx = f;
        // The last argument of a walk is handed to the line maker. For routes it is the VRF number
        // to print, and for doStatRound_vrf it is the address family.
        hasht_walk(&neigh_table, doStatRound_neigh, 0);
        hasht_walk(&bridge_table, doStatRound_bridge, 0);
        tree_walk(&v->routes, doStatRound_rou4, 1);
        doStatRound_acl("natacl4_cnt", 1, &v->natacl);
        doStatRound_acl("pbracl4_cnt", 1, &v->pbracl);  // never configured
        // Unlike the makers above, this one writes the whole VRF block, so the route and the NAT
        // rule appear a second time below their header.
        hasht_walk(&vrf2rib4_table, doStatRound_vrf, 4);
    });
    commandTx = saved;
    EXPECT_EQ(out, crlf({
                       "neigh_cnt 4096 1 2",
                       "bridge_cnt 5 00:1b:21:0a:0b:0d 0 0 0 0",
                       "route4_cnt 1 10.0.0.0 8 0 0 0 0",
                       "natacl4_cnt 1 9 1 1",
                       "vrf4_cnt 1 0 0",
                       "route4_cnt 1 10.0.0.0 8 0 0 0 0",
                       "natacl4_cnt 1 9 1 1",
                   }));
}

#ifdef ZELKO_WITH_ZELKOCTL
// ---- the controller tool reading a real report ---------------------------------

// One record behind every kind of line, each counter a different number.
void fillEveryTable(port2vrf_entry& p) {
    // The records that lead to a counter line have ids 40 to 44: bundle, subinterface, PPPoE
    // session, IPv4 tunnel and IPv6 tunnel. The caller checks for exactly these besides its own
    // ports.
    bundle_entry b{};
    b.port = 40;
    b.pack = 1;
    b.byte = 2;
    add(bundle_table, b);
    vlanin_entry in{};
    in.vlan = 100;
    in.port = 1;
    // The subinterface is built by hand instead of by command. Both halves have to agree on id 41,
    // VLAN 100 and port 1 to be joined into one line.
    in.id = 41;
    in.pack = 3;
    in.byte = 4;
    add(vlanin_table, in);
    vlanout_entry out{};
    out.id = 41;
    out.vlan = 100;
    out.port = 1;
    out.pack = 5;
    out.byte = 6;
    add(vlanout_table, out);
    pppoe_entry ps{};
    ps.session = 9;
    ps.aclport = 42;
    ps.neighbor = 4096;
    ps.pack = 7;
    ps.byte = 8;
    add(pppoe_table, ps);
    // This single neighbour serves the PPPoE session and both tunnels. Without it their three
    // counter lines would be missing.
    add(neigh_table, neighbour(4096, 9, 10));
    nsh_entry ns{};
    ns.spi = 5;
    ns.si = 250;
    ns.pack = 11;
    ns.byte = 12;
    add(nsh_table, ns);
    mpls_entry ml{};
    ml.label = 16;
    ml.pack = 13;
    ml.byte = 14;
    add(mpls_table, ml);
    bridge_entry br{};
    br.bridge = 3;
    br.macHigh = 0x001b;
    br.macLow = 0x210a0b0d;
    br.rxPack = 15;
    br.rxByte = 16;
    br.txPack = 17;
    br.txByte = 18;
    add(bridge_table, br);

    vrf2rib_entry* v = zelko::vrf4(1);
    // Expands to the counters 19 190 20 200.
    route4_entry r4 = route4(0x0a000000, 8, 19);
    tree_add(&v->routes, &r4);
    nat4_entry n4{};
    n4.proto = 6;
    n4.srcAddr = 0x0a000001;
    n4.trgAddr = 0x08080808;
    n4.pack = 21;
    n4.byte = 22;
    add(v->natTrns, n4);
    tunnel4_entry t4{};
    t4.proto = 47;
    t4.aclport = 43;
    t4.nexthop = 4096;
    t4.pack = 23;
    t4.byte = 24;
    add(v->tunnels, t4);
    mroute4_entry m4{};
    m4.group = 0xe0000101;
    m4.pack = 25;
    m4.byte = 26;
    add(v->mroutes, m4);
    polkaIdx_entry pi{};
    pi.index = 2;
    pi.pack = 27;
    pi.byte = 28;
    table_add(&v->polkaIdx, &pi);
    addRule<acl4_rule>(v->natacl, 10, 29, 30);

    // The IPv6 side sets only one counter in several records, so lines mixing zeros with values
    // are read back as well.
    vrf2rib_entry* w = zelko::vrf6(2);
    route6_entry r6{};
    r6.msk = 32;
    r6.addr[0] = 0x20010db8;
    r6.pack = 31;
    r6.rpfByte = 32;
    tree_add(&w->routes, &r6);
    nat6_entry n6{};
    n6.proto = 17;
    n6.trgAddr[3] = 1;
    n6.pack = 33;
    add(w->natTrns, n6);
    tunnel6_entry t6{};
    t6.proto = 17;
    t6.srcAddr[0] = 0xfe800000;
    t6.aclport = 44;
    t6.nexthop = 4096;
    t6.byte = 34;
    add(w->tunnels, t6);
    mroute6_entry m6{};
    m6.group[0] = 0xff0e0000;
    m6.pack = 35;
    add(w->mroutes, m6);
    table_add(&w->polkaIdx, &pi);
    addRule<acl6_rule>(w->flowspec, 20, 36, 37);

    hasht_init(&p.inspect4, sizeof(inspect4_entry), zelko::kInspect4Key);
    hasht_init(&p.inspect6, sizeof(inspect6_entry), zelko::kInspect6Key);
    inspect4_entry s4{};
    s4.proto = 6;
    s4.rxPack = 38;
    s4.txByte = 39;
    add(p.inspect4, s4);
    inspect6_entry s6{};
    s6.proto = 17;
    s6.srcAddr[3] = 1;
    s6.rxByte = 40;
    s6.txPack = 41;
    add(p.inspect6, s6);
    addRule<acl4_rule>(p.inacl4, 1, 42, 43);
    addRule<acl6_rule>(p.outqos6, 2, 44, 45);
    // The derived error columns come to 46 - 40 = 6 packets and 47 - 30 = 17 bytes, so the line
    // ends in six counters: 46 47 48 49 6 17.
    p.macsecEthertype = 0x88e5;
    p.macsecRxPack = 46;
    p.macsecRxByte = 47;
    p.macsecTxPack = 48;
    p.macsecTxByte = 49;
    p.macsecOkPack = 40;
    p.macsecOkByte = 30;
}

// zelkoctl takes every line of a full report as the export writes it: the
// trailing counters become the values and the words before them name the
// counted thing, so no counter is read as a name or a name as a counter.
TEST_F(Export, ZelkoctlTakesEveryLineOfAReport) {
    resetLibrary(2, 0);
    setPair(ifaceStat[1]->rx, 50, 51);
    setPair(ifaceStat[1]->rxIpv6, 52, 53);
    host().states[1] = 1;
    // Port 7 lies outside the two data ports, so it adds a port block but no counter, state or
    // ethertype lines.
    fillEveryTable(*portEntry(7));

    // The counters each line ends with: pairs of packets and bytes.
    const std::map<std::string, size_t> counters = {
        {"ethertype", 2},    {"nsh_cnt", 2},      {"mpls_cnt", 2},      {"neigh_cnt", 2},     {"bridge_cnt", 4},
        {"vrf4_cnt", 2},     {"vrf6_cnt", 2},     {"route4_cnt", 4},    {"route6_cnt", 4},    {"nattrns4_cnt", 2},
        {"nattrns6_cnt", 2}, {"tunnel4_cnt", 2},  {"tunnel6_cnt", 2},   {"mroute4_cnt", 2},   {"mroute6_cnt", 2},
        {"polka_cnt", 2},    {"mpolka_cnt", 2},   {"natacl4_cnt", 2},   {"flowspec6_cnt", 2}, {"inspect4_cnt", 4},
        {"inspect6_cnt", 4}, {"inacl4_cnt", 2},   {"outqos6_cnt", 2},   {"macsec_cnt", 6},
    };
    // Converts the words from a given position to the end, which is the independent reading that
    // the tool's values are compared with.
    auto numbers = [](const std::vector<std::string>& w, size_t from) {
        std::vector<int64_t> v;
        for (size_t i = from; i < w.size(); i++) v.push_back(std::stoll(w[i]));
        return v;
    };

    std::istringstream report(tick(150));
    zctl::Reports r;
    std::set<std::string> kinds;
    std::set<int> counterLines;
    // Only the line feed is removed by getline, so the tool is given each line with its carriage
    // return still attached.
    for (std::string line; std::getline(report, line);) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(r.feed(line, 1.0));
        std::vector<std::string> w = zctl::words(line);
        kinds.insert(w[0]);
        if (w[0] == "counter") {
            counterLines.insert(std::stoi(w[1]));
            ASSERT_NE(r.port(std::stoi(w[1])), nullptr);
            // A counter line has a fixed layout, kind and id first, so its values start at the
            // third word.
            EXPECT_EQ(r.port(std::stoi(w[1]))->values, numbers(w, 2));
        } else if (w[0] == "state") {
            EXPECT_EQ(r.state(std::stoi(w[1])), std::stoi(w[2]));
        } else {
            // A kind that is not in the map fails here, so a new sort of report line also needs an
            // entry there.
            ASSERT_TRUE(counters.count(w[0]));
            size_t n = counters.at(w[0]);
            // At least the kind must remain in front of the counters. It also keeps the unsigned
            // w.size() - n below from wrapping around.
            ASSERT_GT(w.size(), n);
            std::string key = w[0];
            for (size_t i = 1; i < w.size() - n; i++) key += " " + w[i];
            const zctl::Sample* s = r.counter(key);
            ASSERT_NE(s, nullptr) << key;
            EXPECT_EQ(s->values, numbers(w, w.size() - n));
        }
    }
    // Ports, bundle, subinterface, PPPoE session and both tunnels.
    EXPECT_EQ(counterLines, (std::set<int>{0, 1, 40, 41, 42, 43, 44}));
    // The reverse check: a kind listed in the map but never reported means that fillEveryTable no
    // longer covers it.
    for (const auto& [kind, n] : counters) EXPECT_TRUE(kinds.count(kind)) << kind << " missing from the report";
    EXPECT_TRUE(kinds.count("state"));
}
#endif

// ---- the reporter beside the command thread -------------------------------------

// Every line of a report is whole and belongs to a table that exists: a
// record moved, replaced or freed under the walk would show up as a foreign
// word, a torn line or (under the sanitizers) a bad read.
void checkReport(const std::string& text, long& routes) {
    // Only the kinds that the concurrent test can produce are allowed. If its commands start to
    // fill another table, that table's word must be added here.
    static const std::set<std::string> words = {"counter", "state", "ethertype", "neigh_cnt", "bridge_cnt", "vrf4_cnt",
                                                "route4_cnt", "vrf6_cnt", "route6_cnt", "inacl4_cnt"};
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Must come before the look at the last character, which is undefined for an empty string.
        ASSERT_FALSE(line.empty());
        ASSERT_EQ(line.back(), '\r') << line;
        // A line torn before its first space is taken whole, carriage return included, and so
        // cannot match a known word.
        std::string word = line.substr(0, line.find(' '));
        ASSERT_TRUE(words.count(word)) << line;
        if (word == "route4_cnt") {
            routes++;
            ASSERT_EQ(line.rfind("route4_cnt 1 10.", 0), 0u) << line;
        }
    }
}

TEST_F(Export, ConcurrencyLongReportWhileCommandsChangeTables) {
    resetLibrary(2, 1);
    std::atomic<bool> stop{false};
    std::atomic<long> reports{0}, routesSeen{0};
    std::thread reporter([&] {
        // Counted locally and published once after the loop. The main thread reads the total only
        // after the join.
        long routes = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // Tick 150 writes both the per-second and the long part, so every pass walks all the
            // tables that the commands are changing.
            std::string text = captured([](FILE* out) {
                zelko::statTick(150, out);
            });
            checkReport(text, routes);
            reports++;
        }
        routesSeen = routes;
    });

    char line[160];
    // Formats into the one line buffer and runs the command on this thread, so the walk and the
    // change really overlap. The buffer is not shared with the reporter.
    auto run = [&](const char* fmt, auto... v) {
        std::snprintf(line, sizeof line, fmt, v...);
        doOneCommand(&cmdc, line);
    };
    constexpr int kRounds = 3000;
    for (int i = 0; i < kRounds; i++) {
        int a = i % 200, b = i / 200;
        run("route4 add 10.%d.%d.0 24 %d 0 1", a, b, 4096 + a);
        // There are only 500 IPv6 prefixes, so later rounds change the nexthop of an existing
        // route: prefix 0 uses 4096 in round 0 and 4196 in round 500.
        run("route6 add 2001:db8:%x:: 48 %d 0 1", i % 500, 4096 + a);
        run("neigh4 add %d 10.0.%d.%d 02:00:00:00:00:01 1 02:00:00:00:00:02 0", 4096 + a, a, b + 1);
        bridge_entry br{};
        br.bridge = 1 + i % 7;
        br.macLow = uint32_t(i);
        zelko::add(bridge_table, br);
        run("portvrf add %d 1", 16 + i % 40);
        if (i % 3 == 2) {
            // Take back some of what was added, so arrays shrink and
            // records retire while the reporter walks them.
            run("route4 del 10.%d.%d.0 24 %d 0 1", a, b, 4096 + a);
            run("route6 del 2001:db8:%x:: 48 %d 0 1", (i - 1) % 500, 4096 + a);
            run("neigh4 del %d 10.0.%d.%d 02:00:00:00:00:01 1 02:00:00:00:00:02 0", 4096 + a, a, b + 1);
            br.macLow = uint32_t(i - 2);
            zelko::del(bridge_table, br);
            // Removes the port bound one round earlier, so in round 2 it is port 17. The port
            // number alone is enough to name the record.
            port2vrf_entry pk{};
            pk.port = 16 + (i - 1) % 40;
            port2vrf_deinit(&pk);
        }
    }
    // The reporter sees the final tables at least once.
    for (long seen = reports.load(); reports.load() < seen + 2;) std::this_thread::yield();
    // The wait above asks for two further reports because the one in progress may have begun
    // before the last command, whereas the second starts after it. The reporter uses locals of
    // this test and must be joined before they go away.
    stop = true;
    reporter.join();
    EXPECT_GT(reports.load(), 2);
    // Two of three rounds keep their IPv4 route, so finding none would mean that the line checks
    // had nothing to check.
    EXPECT_GT(routesSeen.load(), 0);
}

}  // namespace
}  // namespace zt
