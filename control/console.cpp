// The operator console. It runs on a thread of the host's own and reads the
// tables without locks while the command thread changes them: every walk
// holds a walk guard, so nothing it reaches is freed under it, and every
// field is read once with a relaxed load. A display may mix moments.
#include "control/console.h"

#include <unistd.h>

#include <cstdlib>

#include "control/drops.h"
#include "core/records.h"
#include "core/text.h"
#include "tables/table.h"
#include "tables/tree.h"

namespace zelko {

namespace {

const char* const kHelp =
    "commands:\n"
    "h - this help\n"
    "x - exit process\n"
    "i - interface counters\n"
    "p - display portvrf table\n"
    "b - display bridge table\n"
    "m - display mpls table\n"
    "4 - display ipv4 table\n"
    "6 - display ipv6 table\n"
    "n - display nexthop table\n"
    "q - display qos table\n"
    "o - display pppoe table\n"
    "v - display vlan table\n";

// ---- rows ------------------------------------------------------------------

void rowIpv4(FILE* out, const route4_entry& r, int vrf) {
    // The VRF number comes from the caller; showRoutes takes it from the outer record. The widths
    // match the header string in consoleCommand, 16 for the address and 10 for vrf, so both change
    // together.
    std::fprintf(out, "%16s %3i %10i %3i %10i %10i %10i\n", ip4text(rd(r.addr[0])).s, rd(r.msk), vrf, rd(r.cmd),
                 rd(r.nexthop), rd(r.label1), rd(r.label2));
}

void rowIpv6(FILE* out, const route6_entry& r, int vrf) {
    // The address column is 40 wide, which holds the 39 characters of a fully written address.
    std::fprintf(out, "%40s %3i %10i %3i %10i %10i %10i\n", ip6text(r.addr).s, rd(r.msk), vrf, rd(r.cmd),
                 rd(r.nexthop), rd(r.label1), rd(r.label2));
}

void rowNeigh(FILE* out, const neigh_entry& n) {
    // The two addresses have no width of their own; the header allows 17 characters for each, the
    // length of six hex pairs with separators.
    std::fprintf(out, "%10i %10i %10i %10i %s %s\n", rd(n.id), rd(n.vrf), rd(n.port), rd(n.aclport),
                 mactext(n.smac).s, mactext(n.dmac).s);
}

void rowPort(FILE* out, const port2vrf_entry& p) {
    std::fprintf(out, "%10i %3i %10i %10i\n", rd(p.port), rd(p.cmd), rd(p.vrf), rd(p.bridge));
}

void rowVlan(FILE* out, const vlanin_entry& v) {
    std::fprintf(out, "%10i %10i %10i\n", rd(v.id), rd(v.vlan), rd(v.port));
}

void rowPppoe(FILE* out, const pppoe_entry& p) {
    std::fprintf(out, "%10i %10i %10i %10i\n", rd(p.session), rd(p.port), rd(p.aclport), rd(p.neighbor));
}

void rowBridge(FILE* out, const bridge_entry& b) {
    std::fprintf(out, "%10i %s %10i %10i\n", rd(b.bridge), mactext(rd(b.macHigh), rd(b.macLow)).s, rd(b.port),
                 rd(b.nexthop));
}

void rowMpls(FILE* out, const mpls_entry& m) {
    std::fprintf(out, "%10i %2i %10i %3i %10i %10i\n", rd(m.label), rd(m.ip), rd(m.vrf), rd(m.cmd), rd(m.swap),
                 rd(m.nexthop));
}

// The key is {vrf, dir, meter}; the display puts the meter before the
// direction.
void rowPolicer(FILE* out, const policer_entry& p) {
    std::fprintf(out, "%10i %10i %3i %10li\n", rd(p.vrf), rd(p.meter), rd(p.dir), long(rd(p.rate)));
}

// ---- displays --------------------------------------------------------------

void showIfaces(FILE* out) {
    // The first rx, tx and drop columns count packets, the second three count bytes.
    std::fputs("                           iface         rx         tx       drop         rx         tx       drop\n",
               out);
    int ports = dataPortCount();
    for (int port = 0; port < ports; port++) {
        const char* name = acquire(ifaceName[port]);
        iface_stat* st = acquire(ifaceStat[port]);
        // Starts at zero, so a port without a counter block still gets a row, with six zeros.
        iface_stat s{};
        if (st) {
            s.rx = counted(st, st->rx);
            s.tx = counted(st, st->tx);
            s.drop = counted(st, st->drop);
        }
        // A null name prints as blanks. One longer than 32 characters is not cut and pushes the
        // columns of its row to the right.
        std::fprintf(out, "%32s %10li %10li %10li %10li %10li %10li\n", name ? name : "", long(s.rx.pack),
                     long(s.tx.pack), long(s.drop.pack), long(s.rx.byte), long(s.tx.byte), long(s.drop.byte));
    }
}

// R cannot be deduced from the arguments, so each call names it. It must be the type the table
// really stores, since the walk hands its records to row as R.
template <class R, class Row>
void showTable(FILE* out, const char* header, hash_table& table, Row row) {
    std::fputs(header, out);
    forEach<R>(table, [&](const R& rec) { row(out, rec); });
}

// Walks two levels: each record of the outer table carries its own route table. The VRF number is
// read before the inner walk, so all rows from one record show the same number; a VRF without
// routes prints nothing.
template <class R, class Row>
void showRoutes(FILE* out, const char* header, hash_table& vrfs, Row row) {
    std::fputs(header, out);
    forEach<vrf2rib_entry>(vrfs, [&](vrf2rib_entry& v) {
        int vrf = rd(v.vrf);
        forEach<R>(v.routes, [&](const R& r) { row(out, r, vrf); });
    });
}

}  // namespace

// Only the first character decides: "pppoe" shows the portvrf table, because p is what is tested,
// and the pppoe table needs o. An empty word has NUL there and goes to the default.
void consoleCommand(const char* word, FILE* out) {
    switch (word[0]) {
    case 'h':
    case 'H':
    case '?':
        std::fputs(kHelp, out);
        break;
    case 'x':
    case 'X':
        std::fflush(out);
        // No break follows: control relies on fatal not returning, or it would run on into the
        // interface display.
        fatal("exit requested");
    case 'i':
    case 'I':
        showIfaces(out);
        break;
    case 'p':
    case 'P':
        showTable<port2vrf_entry>(out, "      port cmd        vrf     bridge\n", port2vrf_table, rowPort);
        break;
    case 'b':
    case 'B':
        showTable<bridge_entry>(out, "    bridge               mac       port    nexthop\n", bridge_table,
                                rowBridge);
        break;
    case 'm':
    case 'M':
        showTable<mpls_entry>(out, "     label ip        vrf cmd       swap    nexthop\n", mpls_table, rowMpls);
        break;
    case '4':
        showRoutes<route4_entry>(
            out, "            addr msk        vrf cmd    nexthop     label1     label2\n", vrf2rib4_table, rowIpv4);
        break;
    case '6':
        showRoutes<route6_entry>(
            out, "                                    addr msk        vrf cmd    nexthop     label1     label2\n",
            vrf2rib6_table, rowIpv6);
        break;
    case 'n':
    case 'N':
        showTable<neigh_entry>(
            out, "        id        vrf       port    aclport              smac              dmac\n", neigh_table,
            rowNeigh);
        break;
    case 'q':
    case 'Q':
        showTable<policer_entry>(out, "       vrf      meter dir       rate\n", policer_table, rowPolicer);
        break;
    case 'o':
    case 'O':
        showTable<pppoe_entry>(out, "   session       port    aclport   neighbor\n", pppoe_table, rowPppoe);
        break;
    case 'v':
    case 'V':
        showTable<vlanin_entry>(out, "        id       vlan       port\n", vlanin_table, rowVlan);
        break;
    case 'd':
    case 'D':
        // Not in the help text, which stays as documented.
        showDrops(out);
        break;
    default:
        std::fprintf(out, "unknown command '%s', try ?\n", word);
        break;
    }
}

bool consoleStep(FILE* in, FILE* out) {
    std::fputs("> ", out);
    // The prompt has no newline, so a buffered stream could hold it back while the read below
    // waits.
    std::fflush(out);
    char word[1024];
    // The limit of 1023 leaves room for the NUL. Leading blanks and newlines are skipped, so an
    // empty line runs nothing, and a line of two words is two commands: "show ipv4" gives the
    // unknown answer for s, then the interface counters for i.
    if (std::fscanf(in, "%1023s", word) != 1) {
        // End of input is not final: a terminal may be read again later.
        std::clearerr(in);
        return false;
    }
    consoleCommand(word, out);
    std::fflush(out);
    return true;
}

// The pause applies only when no word was read, so end of input does not become a busy loop; after
// a command the next prompt comes at once.
void consoleLoop(FILE* in, FILE* out) {
    for (;;)
        if (!consoleStep(in, out)) sleep(1);
}

}  // namespace zelko

using namespace zelko;

// Does not return. Only the presence of the variable counts, so setting it to 0 also switches the
// console off.
ZELKO_EXPORT void doMainLoop(void) {
    // Switched off, the console neither reads nor prints: standard input
    // may belong to someone else.
    if (std::getenv("zelkoNOCONS") != nullptr)
        for (;;) sleep(1);
    consoleLoop(stdin, stdout);
}

// These wrappers flush nothing and take no walk guard; rec must point to a live record of the
// matching type, as the cast from void* checks nothing.
ZELKO_EXPORT void doConsoleCommand_ipv4(void* rec, int vrf) { rowIpv4(stdout, *static_cast<route4_entry*>(rec), vrf); }
ZELKO_EXPORT void doConsoleCommand_ipv6(void* rec, int vrf) { rowIpv6(stdout, *static_cast<route6_entry*>(rec), vrf); }
ZELKO_EXPORT void doConsoleCommand_neigh(void* rec, int) { rowNeigh(stdout, *static_cast<neigh_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_port(void* rec, int) { rowPort(stdout, *static_cast<port2vrf_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_vlan(void* rec, int) { rowVlan(stdout, *static_cast<vlanin_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_pppoe(void* rec, int) { rowPppoe(stdout, *static_cast<pppoe_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_bridge(void* rec, int) { rowBridge(stdout, *static_cast<bridge_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_mpls(void* rec, int) { rowMpls(stdout, *static_cast<mpls_entry*>(rec)); }
ZELKO_EXPORT void doConsoleCommand_policer(void* rec, int) {
    rowPolicer(stdout, *static_cast<policer_entry*>(rec));
}
