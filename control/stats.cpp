// The counter export thread: every 100 ms it refills the punt budget and
// the policers and sends a waiting "stats"/"xcvrs" reply; every second it
// reports port counters and states, bundles and subinterfaces; every 15
// seconds every counter of every table. Counters are never reset here: the
// controller computes rates from successive reports.
//
// The walks run while the command thread rewrites the tables. They go
// through forEach, which holds a walk guard (nothing retired during the
// walk is freed) and re-reads the record count at each step, and they read
// record fields with relaxed loads: a record moved or replaced under the
// walk gives a line of mixed moments, never freed memory.
#include "control/stats.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "core/records.h"
#include "core/text.h"
#include "tables/table.h"
#include "tables/tree.h"

static_assert(sizeof(long) == 8, "the %li fields are 64-bit counters");

namespace zelko {

namespace {

// A counter of a record the tables made: its own field and every packet
// thread's share.
long L(const void* rec, const int64_t& v) { return long(counted(rec, v)); }

// A lookup key made of the first fields of a record type.
template <class R>
R keyed() {
    R k;
    std::memset(&k, 0, sizeof k);
    return k;
}

neigh_entry* neighbour(int32_t id) {
    auto k = keyed<neigh_entry>();
    k.id = id;
    return find(neigh_table, k);
}

// ---- table entries -------------------------------------------------------

void statBundle(FILE* out, const bundle_entry& b) {
    std::fprintf(out, "counter %i 0 0 %li %li 0 0\r\n", rd(b.port), L(&b, b.pack), L(&b, b.byte));
}

// A subinterface reports only while its receive entry exists.
void statVlan(FILE* out, const vlanout_entry& o) {
    auto k = keyed<vlanin_entry>();
    k.vlan = rd(o.vlan);
    int32_t outer = rd(o.outerSubif);
    k.port = outer != 0 ? outer : rd(o.port);
    const vlanin_entry* in = find(vlanin_table, k);
    if (!in) return;
    std::fprintf(out, "counter %i %li %li %li %li 0 0\r\n", rd(in->id), L(in, in->pack), L(in, in->byte), L(&o, o.pack),
                 L(&o, o.byte));
}

void statPppoe(FILE* out, const pppoe_entry& s) {
    const neigh_entry* n = neighbour(rd(s.neighbor));
    if (!n) return;
    std::fprintf(out, "counter %i %li %li %li %li 0 0\r\n", rd(s.aclport), L(&s, s.pack), L(&s, s.byte), L(n, n->pack),
                 L(n, n->byte));
}

void statNsh(FILE* out, const nsh_entry& e) {
    std::fprintf(out, "nsh_cnt %i %i %li %li\r\n", rd(e.spi), rd(e.si), L(&e, e.pack), L(&e, e.byte));
}

void statMpls(FILE* out, const mpls_entry& e) {
    std::fprintf(out, "mpls_cnt %i %li %li\r\n", rd(e.label), L(&e, e.pack), L(&e, e.byte));
}

void statNeigh(FILE* out, const neigh_entry& e) {
    std::fprintf(out, "neigh_cnt %i %li %li\r\n", rd(e.id), L(&e, e.pack), L(&e, e.byte));
}

void statBridge(FILE* out, const bridge_entry& e) {
    std::fprintf(out, "bridge_cnt %i %s %li %li %li %li\r\n", rd(e.bridge), mactext(rd(e.macHigh), rd(e.macLow)).s,
                 L(&e, e.rxPack), L(&e, e.rxByte), L(&e, e.txPack), L(&e, e.txByte));
}

// ---- per-VRF records -------------------------------------------------------

void statRoute(FILE* out, const route4_entry& r, int vrf) {
    std::fprintf(out, "route4_cnt %i %s %i %li %li %li %li\r\n", vrf, ip4text(rd(r.addr[0])).s, rd(r.msk),
                 L(&r, r.pack), L(&r, r.byte), L(&r, r.rpfPack), L(&r, r.rpfByte));
}
void statRoute(FILE* out, const route6_entry& r, int vrf) {
    std::fprintf(out, "route6_cnt %i %s %i %li %li %li %li\r\n", vrf, ip6text(r.addr).s, rd(r.msk), L(&r, r.pack),
                 L(&r, r.byte), L(&r, r.rpfPack), L(&r, r.rpfByte));
}

void statNat(FILE* out, const nat4_entry& e, int vrf) {
    std::fprintf(out, "nattrns4_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rd(e.proto), ip4text(rd(e.srcAddr)).s,
                 ip4text(rd(e.trgAddr)).s, rd(e.srcPort), rd(e.trgPort), L(&e, e.pack), L(&e, e.byte));
}
void statNat(FILE* out, const nat6_entry& e, int vrf) {
    std::fprintf(out, "nattrns6_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rd(e.proto), ip6text(e.srcAddr).s,
                 ip6text(e.trgAddr).s, rd(e.srcPort), rd(e.trgPort), L(&e, e.pack), L(&e, e.byte));
}

// The tunnel's own line, then its interface counters when the neighbour
// that sends into the tunnel exists.
template <class T>
void tunnelCounter(FILE* out, const T& t) {
    const neigh_entry* n = neighbour(rd(t.nexthop));
    if (!n) return;
    std::fprintf(out, "counter %i %li %li %li %li 0 0\r\n", rd(t.aclport), L(&t, t.pack), L(&t, t.byte), L(n, n->pack),
                 L(n, n->byte));
}
void statTunnel(FILE* out, const tunnel4_entry& t, int vrf) {
    std::fprintf(out, "tunnel4_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rd(t.proto), ip4text(rd(t.srcAddr)).s,
                 ip4text(rd(t.trgAddr)).s, rd(t.srcPort), rd(t.trgPort), L(&t, t.pack), L(&t, t.byte));
    tunnelCounter(out, t);
}
void statTunnel(FILE* out, const tunnel6_entry& t, int vrf) {
    std::fprintf(out, "tunnel6_cnt %i %i %s %s %i %i %li %li\r\n", vrf, rd(t.proto), ip6text(t.srcAddr).s,
                 ip6text(t.trgAddr).s, rd(t.srcPort), rd(t.trgPort), L(&t, t.pack), L(&t, t.byte));
    tunnelCounter(out, t);
}

void statMroute(FILE* out, const mroute4_entry& m, int vrf) {
    std::fprintf(out, "mroute4_cnt %i %s %s %li %li\r\n", vrf, ip4text(rd(m.source)).s, ip4text(rd(m.group)).s,
                 L(&m, m.pack), L(&m, m.byte));
}
void statMroute(FILE* out, const mroute6_entry& m, int vrf) {
    std::fprintf(out, "mroute6_cnt %i %s %s %li %li\r\n", vrf, ip6text(m.source).s, ip6text(m.group).s, L(&m, m.pack),
                 L(&m, m.byte));
}

void statPolka(FILE* out, const char* name, const polkaIdx_entry& e, int vrf) {
    std::fprintf(out, "%s %i %i %li %li\r\n", name, vrf, rd(e.index), L(&e, e.pack), L(&e, e.byte));
}

// ---- per-port records ------------------------------------------------------

void statInspect4(FILE* out, const inspect4_entry& s, int port) {
    std::fprintf(out, "inspect4_cnt %i %i %s %s %i %i %li %li %li %li\r\n", port, rd(s.proto),
                 ip4text(rd(s.srcAddr)).s, ip4text(rd(s.trgAddr)).s, rd(s.srcPort), rd(s.trgPort), L(&s, s.rxPack),
                 L(&s, s.rxByte), L(&s, s.txPack), L(&s, s.txByte));
}
void statInspect6(FILE* out, const inspect6_entry& s, int port) {
    std::fprintf(out, "inspect6_cnt %i %i %s %s %i %i %li %li %li %li\r\n", port, rd(s.proto), ip6text(s.srcAddr).s,
                 ip6text(s.trgAddr).s, rd(s.srcPort), rd(s.trgPort), L(&s, s.rxPack), L(&s, s.rxByte), L(&s, s.txPack),
                 L(&s, s.txByte));
}

// Both rule layouts start {seq, action, pack, byte}: the list lines read
// only those.
struct rule_head {
    int32_t seq;
    int32_t action;
    int64_t pack;
    int64_t byte;
};
static_assert(offsetof(acl4_rule, pack) == offsetof(rule_head, pack) &&
              offsetof(acl6_rule, pack) == offsetof(rule_head, pack) &&
              offsetof(acl4_rule, byte) == offsetof(rule_head, byte) &&
              offsetof(acl6_rule, byte) == offsetof(rule_head, byte));

// ---- the port line and the per-ethertype pairs ---------------------------

void statPortCounters(FILE* out, int port) {
    const iface_stat* s = acquire(ifaceStat[port]);
    if (!s) return;
    std::fprintf(out, "counter %i %li %li %li %li %li %li\r\n", port, L(s, s->rx.pack), L(s, s->rx.byte), L(s, s->tx.pack),
                 L(s, s->tx.byte), L(s, s->drop.pack), L(s, s->drop.byte));
}

// The ethertypes of the per-port pairs, in the record's order from rxMpls.
constexpr int kEthertypes[8] = {0x8847, 0x8100, 0x0800, 0x86DD, 0x8864, 0x6558, 0x8842, 0x894F};

void statEthertypes(FILE* out, int port) {
    const iface_stat* s = acquire(ifaceStat[port]);
    if (!s) return;
    const iface_pair* pairs[8] = {&s->rxMpls, &s->rxVlan,    &s->rxIpv4,  &s->rxIpv6,
                                  &s->rxPppoe, &s->rxBridged, &s->rxPolka, &s->rxNsh};
    for (int i = 0; i < 8; i++)
        std::fprintf(out, "ethertype %i %i %li %li\r\n", port, kEthertypes[i], L(s, pairs[i]->pack),
                     L(s, pairs[i]->byte));
}

}  // namespace

// ---- line makers shared with the exported names ---------------------------

void statAcl(FILE* out, const char* name, int owner, sorted_table& rules) {
    forEach<rule_head>(rules, [&](rule_head& r) {
        std::fprintf(out, "%s %i %i %li %li\r\n", name, owner, rd(r.seq), L(&r, r.pack), L(&r, r.byte));
    });
}

namespace {

// The records of a VRF block, the same walk in both families; the line
// names carry the family.
template <class Route, class Nat, class Tunnel, class Mroute>
void statVrfRecords(FILE* out, vrf2rib_entry& v, int vrf, const char* polka, const char* const (&acls)[4]) {
    forEach<Route>(v.routes, [&](Route& r) { statRoute(out, r, vrf); });
    forEach<Nat>(v.natTrns, [&](Nat& e) { statNat(out, e, vrf); });
    forEach<Tunnel>(v.tunnels, [&](Tunnel& t) { statTunnel(out, t, vrf); });
    forEach<Mroute>(v.mroutes, [&](Mroute& m) { statMroute(out, m, vrf); });
    forEach<polkaIdx_entry>(v.polkaIdx, [&](polkaIdx_entry& e) { statPolka(out, polka, e, vrf); });
    statAcl(out, acls[0], vrf, v.natacl);
    statAcl(out, acls[1], vrf, v.pbracl);
    statAcl(out, acls[2], vrf, v.coppacl);
    statAcl(out, acls[3], vrf, v.flowspec);
}

constexpr const char* kVrf4Acls[4] = {"natacl4_cnt", "pbracl4_cnt", "coppacl4_cnt", "flowspec4_cnt"};
constexpr const char* kVrf6Acls[4] = {"natacl6_cnt", "pbracl6_cnt", "coppacl6_cnt", "flowspec6_cnt"};

}  // namespace

void statVrf(FILE* out, vrf2rib_entry& v, int family) {
    int vrf = rd(v.vrf);
    std::fprintf(out, "vrf%i_cnt %i %li %li\r\n", family, vrf, L(&v, v.pack), L(&v, v.byte));
    if (family == 4)
        statVrfRecords<route4_entry, nat4_entry, tunnel4_entry, mroute4_entry>(out, v, vrf, "polka_cnt", kVrf4Acls);
    else
        statVrfRecords<route6_entry, nat6_entry, tunnel6_entry, mroute6_entry>(out, v, vrf, "mpolka_cnt", kVrf6Acls);
}

void statPort(FILE* out, port2vrf_entry& p) {
    int port = rd(p.port);
    forEach<inspect4_entry>(p.inspect4, [&](inspect4_entry& s) { statInspect4(out, s, port); });
    forEach<inspect6_entry>(p.inspect6, [&](inspect6_entry& s) { statInspect6(out, s, port); });
    statAcl(out, "inacl4_cnt", port, p.inacl4);
    statAcl(out, "inacl6_cnt", port, p.inacl6);
    statAcl(out, "outacl4_cnt", port, p.outacl4);
    statAcl(out, "outacl6_cnt", port, p.outacl6);
    statAcl(out, "inqos4_cnt", port, p.inqos4);
    statAcl(out, "inqos6_cnt", port, p.inqos6);
    statAcl(out, "outqos4_cnt", port, p.outqos4);
    statAcl(out, "outqos6_cnt", port, p.outqos6);
    if (rd(p.macsecEthertype) == 0) return;
    int64_t rxPack = counted(&p, p.macsecRxPack), rxByte = counted(&p, p.macsecRxByte);
    std::fprintf(out, "macsec_cnt %i %li %li %li %li %li %li\r\n", port, long(rxPack), long(rxByte),
                 L(&p, p.macsecTxPack), L(&p, p.macsecTxByte), long(rxPack - counted(&p, p.macsecOkPack)),
                 long(rxByte - counted(&p, p.macsecOkByte)));
}

// ---- the tick --------------------------------------------------------------

namespace {
int64_t monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the budgets were last refilled, so that a long walk can keep the
// tick (relaxed: only the counter thread refills while the data plane runs).
std::atomic<int64_t> refilledMs{0};

// A refill if a tick has passed since the last one: a report of a big
// table takes longer than a tick to write, and the budgets must not wait
// for it.
void refillIfDue() {
    if (monoMs() - refilledMs.load(std::memory_order_relaxed) >= kStatTickUs / 1000) refillBudgets();
}
}  // namespace

void refillBudgets() {
    refilledMs.store(monoMs(), std::memory_order_relaxed);
    wr(punts, 10);
    // Nothing carries over: each interval starts with the full allowance.
    forEach<policer_entry>(policer_table, [](policer_entry& p) { wr(p.avail, rd(p.rate)); });
}

// The command thread builds the reply in private and publishes its length
// last; a length seen here covers finished text. It is cleared only if it
// is still the one sent, so a reply published meanwhile waits for the next
// tick instead of being lost.
void sendPendingReply(FILE* out) {
    std::atomic_ref<int32_t> len(portStatsLen);
    int32_t n = len.load(std::memory_order_acquire);
    if (n <= 0) return;
    // Up to the text's end, and never past the length or the buffer.
    size_t room = n < ZELKO_STATS_BUF ? size_t(n) : size_t(ZELKO_STATS_BUF);
    std::fwrite(portStatsBuf, 1, strnlen(portStatsBuf, room), out);
    len.compare_exchange_strong(n, 0, std::memory_order_relaxed);
    std::fflush(out);
}

void statSecond(FILE* out) {
    int ports = dataPortCount();
    for (int port = 0; port < ports; port++) {
        statPortCounters(out, port);
        std::fprintf(out, "state %i %i\r\n", port, getState(port));
    }
    forEach<bundle_entry>(bundle_table, [&](bundle_entry& b) { statBundle(out, b); });
    forEach<vlanout_entry>(vlanout_table, [&](vlanout_entry& o) { statVlan(out, o); });
}

void statLong(FILE* out) {
    forEach<pppoe_entry>(pppoe_table, [&](pppoe_entry& s) { statPppoe(out, s); });
    int ports = dataPortCount();
    for (int port = 0; port < ports; port++) statEthertypes(out, port);
    forEach<nsh_entry>(nsh_table, [&](nsh_entry& e) { statNsh(out, e); });
    forEach<mpls_entry>(mpls_table, [&](mpls_entry& e) { statMpls(out, e); });
    forEach<neigh_entry>(neigh_table, [&](neigh_entry& e) { statNeigh(out, e); });
    forEach<bridge_entry>(bridge_table, [&](bridge_entry& e) { statBridge(out, e); });
    forEach<vrf2rib_entry>(vrf2rib4_table, [&](vrf2rib_entry& v) { statVrf(out, v, 4); });
    forEach<vrf2rib_entry>(vrf2rib6_table, [&](vrf2rib_entry& v) { statVrf(out, v, 6); });
    forEach<port2vrf_entry>(port2vrf_table, [&](port2vrf_entry& p) { statPort(out, p); });
}

void statTick(uint32_t tick, FILE* out) {
    refillBudgets();
    sendPendingReply(out);
    if (tick % kTicksPerSecond != 0) return;
    statSecond(out);
    if (tick % kTicksPerLongReport == 0) statLong(out);
    std::fflush(out);
}

// ---- the way to the controller ---------------------------------------------

namespace {

}  // namespace

ReportStream::ReportStream(int fd, size_t queueBytes)
    : queue_(fd, queueBytes, "the controller connection (counter reports)") {
    cookie_io_functions_t io{};
    io.write = &ReportStream::cookieWrite;
    file_ = fopencookie(this, "w", io);
    if (file_ == nullptr) fatal("failed to open file");
    setvbuf(file_, nullptr, _IOFBF, 1 << 16);
}

ReportStream::~ReportStream() {
    if (file_) std::fclose(file_);
}

ssize_t ReportStream::cookieWrite(void* self, const char* p, size_t n) {
    static_cast<ReportStream*>(self)->take(p, n);
    return ssize_t(n);
}

// The stream hands over pieces of any size; lines are queued whole.
void ReportStream::take(const char* p, size_t n) {
    refillIfDue();  // the stream hands over a buffer of lines at a time
    while (n > 0) {
        const char* end = static_cast<const char*>(std::memchr(p, '\n', n));
        size_t piece = end ? size_t(end - p) + 1 : n;
        size_t fits = std::min(piece, kMaxLine - lineLen_);
        std::memcpy(line_ + lineLen_, p, fits);
        lineLen_ += fits;
        if (fits < piece) lineCut_ = true;
        p += piece;
        n -= piece;
        if (end) commit();
    }
}

void ReportStream::commit() {
    size_t len = lineLen_;
    bool cut = lineCut_;
    lineLen_ = 0;
    lineCut_ = false;
    if (cut) {
        queue_.drop(1);  // no line the export makes is this long
        return;
    }
    if (queue_.room() < len) sent(queue_.drain());
    if (queue_.room() < len && !stalled_) waitForRoom(len);
    queue_.push(line_, len);
    // Lines leave in batches of the stream buffer's size.
    if (queue_.pending() >= (1 << 16)) sent(queue_.drain());
}

// The queue is full: wait for the controller to take some, keeping the
// clock going meanwhile (punt budget and policers refilled every tick), and
// stop waiting when it has taken nothing for a while.
void ReportStream::waitForRoom(size_t need) {
    int64_t now = monoMs(), progress = now, refilled = now;
    while (queue_.room() < need) {
        int wait = int(std::clamp<int64_t>(refilled + kStatTickUs / 1000 - now, 1, kStatTickUs / 1000));
        pollfd p{queue_.fd(), POLLOUT, 0};
        poll(&p, 1, wait);
        size_t bytes = queue_.drain();
        now = monoMs();
        if (bytes) progress = now;
        if (now - refilled >= kStatTickUs / 1000) {
            refillBudgets();
            refilled = now;
        }
        if (now - progress >= kStallMs) {
            stalled_ = true;
            return;
        }
    }
}

void ReportStream::send() {
    std::fflush(file_);
    sent(queue_.drain());
}

}  // namespace zelko

using namespace zelko;

// ---- exported names ----------------------------------------------------------

ZELKO_EXPORT void doStatLoop(void) {
    // The greeting went out on commandTx; from here on the reports take
    // their own way to the same socket, which never blocks this thread.
    std::fflush(commandTx);
    static ReportStream reports(fileno(commandTx));
    // The period is the sleep plus the work: a slow report delays the next
    // tick rather than being caught up.
    for (uint32_t tick = 0;;) {
        usleep(kStatTickUs);
        statTick(++tick, reports.stream());
        reports.send();
    }
}

ZELKO_EXPORT void doStatRound_rou4(void* rec, int vrf) { statRoute(commandTx, *static_cast<route4_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_rou6(void* rec, int vrf) { statRoute(commandTx, *static_cast<route6_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_nat4(void* rec, int vrf) { statNat(commandTx, *static_cast<nat4_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_nat6(void* rec, int vrf) { statNat(commandTx, *static_cast<nat6_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_tun4(void* rec, int vrf) { statTunnel(commandTx, *static_cast<tunnel4_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_tun6(void* rec, int vrf) { statTunnel(commandTx, *static_cast<tunnel6_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_mcst4(void* rec, int vrf) { statMroute(commandTx, *static_cast<mroute4_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_mcst6(void* rec, int vrf) { statMroute(commandTx, *static_cast<mroute6_entry*>(rec), vrf); }
ZELKO_EXPORT void doStatRound_polka4(void* rec, int vrf) {
    statPolka(commandTx, "polka_cnt", *static_cast<polkaIdx_entry*>(rec), vrf);
}
ZELKO_EXPORT void doStatRound_polka6(void* rec, int vrf) {
    statPolka(commandTx, "mpolka_cnt", *static_cast<polkaIdx_entry*>(rec), vrf);
}
ZELKO_EXPORT void doStatRound_acl(const char* name, int owner, sorted_table* rules) {
    if (rules) statAcl(commandTx, name ? name : "", owner, *rules);
}
ZELKO_EXPORT void doStatRound_vrf(void* rec, int family) { statVrf(commandTx, *static_cast<vrf2rib_entry*>(rec), family); }
ZELKO_EXPORT void doStatRound_insp4(void* rec, int port) { statInspect4(commandTx, *static_cast<inspect4_entry*>(rec), port); }
ZELKO_EXPORT void doStatRound_insp6(void* rec, int port) { statInspect6(commandTx, *static_cast<inspect6_entry*>(rec), port); }
ZELKO_EXPORT void doStatRound_port(void* rec, int) { statPort(commandTx, *static_cast<port2vrf_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_neigh(void* rec, int) { statNeigh(commandTx, *static_cast<neigh_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_bundle(void* rec, int) { statBundle(commandTx, *static_cast<bundle_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_nsh(void* rec, int) { statNsh(commandTx, *static_cast<nsh_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_bridge(void* rec, int) { statBridge(commandTx, *static_cast<bridge_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_mpls(void* rec, int) { statMpls(commandTx, *static_cast<mpls_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_vlan(void* rec, int) { statVlan(commandTx, *static_cast<vlanout_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_pppoe(void* rec, int) { statPppoe(commandTx, *static_cast<pppoe_entry*>(rec)); }
ZELKO_EXPORT void doStatRound_policer(void* rec, int) {
    auto* p = static_cast<policer_entry*>(rec);
    wr(p->avail, rd(p->rate));
}
