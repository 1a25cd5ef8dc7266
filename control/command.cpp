#include "control/command.h"

#include "control/outqueue.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "control/drops.h"
#include "control/handlers.h"
#include "core/portcmd.h"
#include "core/util.h"
#include "ip/routecmd.h"
#include "ip/rulecmd.h"
#include "l2/bridge.h"
#include "l2/brtunnel.h"
#include "l2/bundlecmd.h"
#include "l2/loconn.h"
#include "l2/pppoe.h"
#include "l2/vlancmd.h"
#include "l2/xconnect.h"
#include "labels/mpls.h"
#include "labels/nsh.h"
#include "labels/polka.h"
#include "tunnels/neighcmd.h"
#include "tunnels/tuncmd.h"

namespace zelko {

namespace {

// ---- the generic commands ---------------------------------------------

void cmd_quit(cmd_args& a) { a.quit = true; }

using text_getter = void (*)(int, char*, const char*, int32_t*);

// Builds "<kind>_beg", the host's lines and "<kind>_end" for one port in
// portStatsBuf, replacing whatever was still waiting there. The length is
// built privately and published last, so the counter export never sends a
// half-built reply.
void reply(cmd_args& a, const char* kind, text_getter get) {
    int port = a.num(1);
    if (!validPort(port)) return;
    std::atomic_ref<int32_t>(portStatsLen).store(0, std::memory_order_relaxed);
    int32_t len = std::snprintf(portStatsBuf, ZELKO_STATS_BUF, "%s_beg %i\r\n", kind, port);
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%s_txt %i ", kind, port);
    get(port, portStatsBuf, prefix, &len);
    // The host promises to leave 128 bytes; keep our own write inside the
    // buffer even if it did not.
    if (len < 0) len = 0;
    if (len > ZELKO_STATS_BUF - 1) len = ZELKO_STATS_BUF - 1;
    int room = ZELKO_STATS_BUF - len < 128 ? ZELKO_STATS_BUF - len : 128;
    int n = std::snprintf(portStatsBuf + len, size_t(room), "%s_end %i\r\n", kind, port);
    len += n < room ? n : room - 1;
    std::atomic_ref<int32_t>(portStatsLen).store(len, std::memory_order_release);
}

void cmd_xcvrs(cmd_args& a) { reply(a, "xcvrs", getXcvrs); }
void cmd_stats(cmd_args& a) { reply(a, "stats", getStats); }

void cmd_state(cmd_args& a) {
    int port = a.num(1);
    if (validPort(port)) setState(port, a.num(2));
}

void cmd_mtu(cmd_args& a) {
    int port = a.num(1);
    if (validPort(port)) setMtu(port, a.num(2));
}

// ---- the command table ------------------------------------------------

struct command_row {
    const char* word;
    cmd_handler fn;
};

// Every command word of the protocol, in the order the protocol lists
// them; a word is live once its handler exists (uncomment its row: the
// handler is already declared in control/handlers.h).
constexpr command_row commands[] = {
    // generic
    {"quit", cmd_quit},
    {"xcvrs", cmd_xcvrs},
    {"stats", cmd_stats},
    {"state", cmd_state},
    {"mtu", cmd_mtu},
    // our own: drop reasons, answered like "stats"
    {"drops", cmd_drops},
    // MPLS labels
    {"mylabel4", cmd_mylabel4},
    {"mylabel6", cmd_mylabel6},
    {"unlabel4", cmd_unlabel4},
    {"unlabel6", cmd_unlabel6},
    {"label4", cmd_label4},
    {"label6", cmd_label6},
    {"vpnlabel4", cmd_vpnlabel4},
    {"vpnlabel6", cmd_vpnlabel6},
    {"pwhelab", cmd_pwhelab},
    {"cpulabel", cmd_cpulabel},
    // sampling
    {"sampler4", cmd_sampler4},
    {"sampler6", cmd_sampler6},
    // PolKA
    {"polkaidx", cmd_polkaidx},
    {"polkapoly", cmd_polkapoly},
    {"mpolkaidx", cmd_mpolkaidx},
    {"mpolkapoly", cmd_mpolkapoly},
    // NSH
    {"nshifc", cmd_nshifc},
    {"nshnei", cmd_nshnei},
    {"nshloc", cmd_nshloc},
    // port settings
    {"portvrf", cmd_portvrf},
    {"tcpmss4in", cmd_tcpmss4in},
    {"tcpmss6in", cmd_tcpmss6in},
    {"ttlset4in", cmd_ttlset4in},
    {"ttlset6in", cmd_ttlset6in},
    {"tcpmss4out", cmd_tcpmss4out},
    {"tcpmss6out", cmd_tcpmss6out},
    {"ttlset4out", cmd_ttlset4out},
    {"ttlset6out", cmd_ttlset6out},
    {"verify4", cmd_verify4},
    {"verify6", cmd_verify6},
    {"pmtud4in", cmd_pmtud4in},
    {"pmtud6in", cmd_pmtud6in},
    {"pmtud4out", cmd_pmtud4out},
    {"pmtud6out", cmd_pmtud6out},
    {"mplsttl4", cmd_mplsttl4},
    {"mplsttl6", cmd_mplsttl6},
    {"flowdis4", cmd_flowdis4},
    {"flowdis6", cmd_flowdis6},
    {"mplspack", cmd_mplspack},
    {"nshpack", cmd_nshpack},
    // local connections
    {"loconnifc", cmd_loconnifc},
    {"loconnnei", cmd_loconnnei},
    // NSH push on a port
    {"nshconn", cmd_nshconn},
    // cross-connect
    {"xconnect", cmd_xconnect},
    // bridging
    {"bridgevpls", cmd_bridgevpls},
    {"bridgelabel", cmd_bridgelabel},
    {"portbridge", cmd_portbridge},
    {"bridgemac", cmd_bridgemac},
    {"routedmac", cmd_routedmac},
    // bridge tunnels
    {"bridgevxlan4", cmd_bridgevxlan4},
    {"bridgevxlan6", cmd_bridgevxlan6},
    {"bridgeetherip4", cmd_bridgeetherip4},
    {"bridgeetherip6", cmd_bridgeetherip6},
    {"bridgeeoip4", cmd_bridgeeoip4},
    {"bridgeeoip6", cmd_bridgeeoip6},
    {"bridgesreth4", cmd_bridgesreth4},
    {"bridgesreth6", cmd_bridgesreth6},
    {"bridgepckoudp4", cmd_bridgepckoudp4},
    {"bridgepckoudp6", cmd_bridgepckoudp6},
    {"bridgesrv4", cmd_bridgesrv4},
    {"bridgesrv6", cmd_bridgesrv6},
    // VLAN subinterfaces
    {"portvlan", cmd_portvlan},
    {"portqinq", cmd_portqinq},
    // IPv4 routes
    {"myaddr4", cmd_myaddr4},
    {"route4", cmd_route4},
    {"labroute4", cmd_labroute4},
    {"vpnroute4", cmd_vpnroute4},
    {"srvroute4", cmd_srvroute4},
    {"polroute4", cmd_polroute4},
    {"mpolroute4", cmd_mpolroute4},
    {"droproute4", cmd_droproute4},
    // IPv4 neighbours
    {"neigh4", cmd_neigh4},
    {"pwhenei4", cmd_pwhenei4},
    // IPv6 routes
    {"myaddr6", cmd_myaddr6},
    {"route6", cmd_route6},
    {"labroute6", cmd_labroute6},
    {"vpnroute6", cmd_vpnroute6},
    {"srvroute6", cmd_srvroute6},
    {"polroute6", cmd_polroute6},
    {"mpolroute6", cmd_mpolroute6},
    {"droproute6", cmd_droproute6},
    // IPv6 neighbours
    {"neigh6", cmd_neigh6},
    {"pwhenei6", cmd_pwhenei6},
    {"labsnei", cmd_labsnei},
    // SRv6 local SIDs
    {"mysrv4", cmd_mysrv4},
    {"mysrv6", cmd_mysrv6},
    // bridge SRv6
    {"bridgesrv", cmd_bridgesrv},
    // access lists
    {"inacl4", cmd_inacl4},
    {"inacl6", cmd_inacl6},
    {"outacl4", cmd_outacl4},
    {"outacl6", cmd_outacl6},
    // policers and QoS
    {"ratein", cmd_ratein},
    {"rateout", cmd_rateout},
    {"inqos4", cmd_inqos4},
    {"inqos6", cmd_inqos6},
    {"outqos4", cmd_outqos4},
    {"outqos6", cmd_outqos6},
    // NAT
    {"natcfg4", cmd_natcfg4},
    {"natcfg6", cmd_natcfg6},
    // control-plane policing
    {"copp4", cmd_copp4},
    {"copp6", cmd_copp6},
    // NAT translations
    {"nattrns4", cmd_nattrns4},
    {"nattrns6", cmd_nattrns6},
    // inspection
    {"inspect4", cmd_inspect4},
    {"inspect6", cmd_inspect6},
    // port QoS
    {"inqos", cmd_inqos},
    {"outqos", cmd_outqos},
    // flowspec and policy routing
    {"flowspec4", cmd_flowspec4},
    {"flowspec6", cmd_flowspec6},
    {"pbr4norm", cmd_pbr4norm},
    {"pbr6norm", cmd_pbr6norm},
    {"pbr4vrf", cmd_pbr4vrf},
    {"pbr6vrf", cmd_pbr6vrf},
    {"pbr4hop", cmd_pbr4hop},
    {"pbr6hop", cmd_pbr6hop},
    {"pbr4lab", cmd_pbr4lab},
    {"pbr6lab", cmd_pbr6lab},
    // bundles and hairpins
    {"hairpin", cmd_hairpin},
    {"portbundle", cmd_portbundle},
    // bundle subinterfaces
    {"bundlevlan", cmd_bundlevlan},
    {"bundleqinq", cmd_bundleqinq},
    // PPPoE
    {"pppoe", cmd_pppoe},
    {"pppwhe", cmd_pppwhe},
    // routed tunnels
    {"gre4", cmd_gre4},
    {"gre6", cmd_gre6},
    {"mgre4", cmd_mgre4},
    {"mgre6", cmd_mgre6},
    {"ipip4", cmd_ipip4},
    {"ipip6", cmd_ipip6},
    {"tmux4", cmd_tmux4},
    {"tmux6", cmd_tmux6},
    {"l3tp4", cmd_l3tp4},
    {"l3tp6", cmd_l3tp6},
    {"l2tp4", cmd_l2tp4},
    {"l2tp6", cmd_l2tp6},
    {"amt4", cmd_amt4},
    {"amt6", cmd_amt6},
    {"gtp4", cmd_gtp4},
    {"gtp6", cmd_gtp6},
    // security group tags
    {"sgttag", cmd_sgttag},
    {"sgtset", cmd_sgtset},
    // MACsec
    {"macsec", cmd_macsec},
    // encrypted tunnels
    {"ipsec4", cmd_ipsec4},
    {"ipsec6", cmd_ipsec6},
    {"openvpn4", cmd_openvpn4},
    {"openvpn6", cmd_openvpn6},
    {"wireguard4", cmd_wireguard4},
    {"wireguard6", cmd_wireguard6},
    // monitor
    {"monitor", cmd_monitor},
    // multicast and BIER
    {"mlocal4", cmd_mlocal4},
    {"mlocal6", cmd_mlocal6},
    {"mroute4", cmd_mroute4},
    {"mroute6", cmd_mroute6},
    {"duplabloc4", cmd_duplabloc4},
    {"duplabloc6", cmd_duplabloc6},
    {"duplabel4", cmd_duplabel4},
    {"duplabel6", cmd_duplabel6},
    {"mlabroute4", cmd_mlabroute4},
    {"mlabroute6", cmd_mlabroute6},
    {"bierlabel4", cmd_bierlabel4},
    {"bierlabel6", cmd_bierlabel6},
    {"bierlabloc4", cmd_bierlabloc4},
    {"bierlabloc6", cmd_bierlabloc6},
    {"mbierroute4", cmd_mbierroute4},
    {"mbierroute6", cmd_mbierroute6},
    {"mbiervpnrou4", cmd_mbiervpnrou4},
    {"mbiervpnrou6", cmd_mbiervpnrou6},
    {"mneiroute4", cmd_mneiroute4},
    {"mneiroute6", cmd_mneiroute6},
    // frames from the controller
    {"packout", cmd_packout},
    {"neighout", cmd_neighout},
};

// Key tokens of the encrypted kinds: the echo shows them masked, since a
// key on the console or in a log is a key given away.
bool secretToken(const char* word, int i) {
    struct secret {
        const char* word;
        int first, last;  // a range of token positions
        int skipFirst, skipLast;  // positions inside it that are not secret
    };
    static const secret kSecrets[] = {
        {"ipsec4", 16, 20, 18, 18},    {"ipsec6", 16, 20, 18, 18},    {"openvpn4", 17, 18, 0, -1},
        {"openvpn6", 17, 18, 0, -1},   {"wireguard4", 13, 14, 0, -1}, {"wireguard6", 13, 14, 0, -1},
        {"macsec", 10, 15, 12, 13},
    };
    for (const secret& s : kSecrets)
        if (std::strcmp(word, s.word) == 0)
            return i >= s.first && i <= s.last && !(i >= s.skipFirst && i <= s.skipLast);
    return false;
}

bool echoHeld = false;

// The echo never waits for standard output's reader (it may be a pipe
// nobody reads, or the console thread may hold the stream): the line goes
// to a queue of its own, and one that does not fit is dropped and counted.
void echo(const cmd_args& a) {
    // "rx: ", every token quoted and followed by a space, a line feed. A
    // line from the command thread always fits; a longer one handed in
    // directly is cut.
    static char text[4 + ZELKO_LINE_BUF + 3 * kMaxTokens + 1];
    std::memcpy(text, "rx: ", 4);
    size_t n = 4;
    for (int i = 0; i < a.ntok && n + 4 < sizeof text; i++) {
        const char* tok = secretToken(a.tok[0], i) && a.tok[i][0] ? "***" : a.tok[i];
        size_t len = std::min(std::strlen(tok), sizeof text - 4 - n);  // room for the quotes, space, end
        text[n++] = '\'';
        std::memcpy(text + n, tok, len);
        n += len;
        text[n++] = '\'';
        text[n++] = ' ';
    }
    text[n++] = '\n';
    LineQueue& q = echoQueue();
    q.push(text, n);
    if (!echoHeld) q.drain();
}

}  // namespace

namespace {

// Points every token from `from` on at the empty text at the line's end,
// two pointers to a store: most lines use a handful of the 128 positions.
void fillTokens(char** tok, int from, char* end) {
    int i = from;
#if defined(__SSE2__)
    if (i & 1) tok[i++] = end;
    const __m128i two = _mm_set1_epi64x(int64_t(reinterpret_cast<intptr_t>(end)));
    for (; i + 2 <= kMaxTokens; i += 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(tok + i), two);
#endif
    for (; i < kMaxTokens; i++) tok[i] = end;
}

// FNV-1a over a word's bytes.
uint32_t hashWord(const char* w) {
    uint32_t h = 2166136261u;
    for (; *w; w++) h = (h ^ uint8_t(*w)) * 16777619u;
    return h;
}

}  // namespace

void holdEcho(bool held) { echoHeld = held; }

#if defined(__SSE2__)
// Sixteen bytes at a time: the separators and line ends of a block found
// with one compare per kind, then taken in order. Blocks are 16-aligned, so
// a read never crosses into the next page, but it does read bytes of the
// buffer's block that lie before the line and after its end, which the
// address and thread sanitizers would report; they are only classified,
// never used, and the line belongs to the command thread alone.
__attribute__((no_sanitize("address", "thread"))) void parseLine(char* line, cmd_args& a) {
    char** tok = a.tok;
    tok[0] = line;
    int n = 1;
    const __m128i space = _mm_set1_epi8(' '), slash = _mm_set1_epi8('/'), under = _mm_set1_epi8('_');
    const __m128i nul = _mm_setzero_si128(), lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    char* blk = reinterpret_cast<char*>(uintptr_t(line) & ~uintptr_t(15));
    unsigned bits = ~0u << unsigned(line - blk);  // the block's bytes from the line's start on
    for (;; blk += 16, bits = ~0u) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(blk));
        const __m128i sep = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, slash)),
                                         _mm_cmpeq_epi8(v, under));
        const __m128i end = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, lf)),
                                         _mm_cmpeq_epi8(v, cr));
        const unsigned ends = unsigned(_mm_movemask_epi8(end));
        for (unsigned hits = bits & unsigned(_mm_movemask_epi8(_mm_or_si128(sep, end))); hits; hits &= hits - 1) {
            const unsigned i = unsigned(__builtin_ctz(hits));
            char* p = blk + i;
            *p = '\0';
            if (ends >> i & 1) {
                fillTokens(tok, n, p);
                goto done;
            }
            if (n == kMaxTokens) goto done;  // the rest of the line is ignored
            tok[n++] = p + 1;
        }
    }
done:
    a.ntok = n;
    a.del = std::strcmp(tok[1], "del") == 0;
    a.quit = false;
    a.ctx = nullptr;
}
#else
void parseLine(char* line, cmd_args& a) {
    char** tok = a.tok;
    tok[0] = line;
    int n = 1;
    for (char* p = line;; p++) {
        char c = *p;
        if (c == ' ' || c == '/' || c == '_') {
            *p = '\0';
            if (n == kMaxTokens) break;  // the rest of the line is ignored
            tok[n++] = p + 1;
        } else if (c == '\0' || c == '\n' || c == '\r') {
            *p = '\0';
            fillTokens(tok, n, p);
            break;
        }
    }
    a.ntok = n;
    a.del = std::strcmp(tok[1], "del") == 0;
    a.quit = false;
    a.ctx = nullptr;
}
#endif

cmd_handler findCommand(const char* word) {
    // Every row by a hash of its word, placed once, so a full table load
    // pays one hash and one compare per line. A word listed twice finds its
    // first row, as a scan in the protocol's order would.
    constexpr uint32_t kSlots = 512;  // a power of two, well above twice the words
    static const auto slots = [] {
        std::array<const command_row*, kSlots> t{};
        for (const command_row& r : commands) {
            uint32_t h = hashWord(r.word) & (kSlots - 1);
            while (t[h] && std::strcmp(t[h]->word, r.word) != 0) h = (h + 1) & (kSlots - 1);
            if (!t[h]) t[h] = &r;
        }
        return t;
    }();
    for (uint32_t h = hashWord(word) & (kSlots - 1);; h = (h + 1) & (kSlots - 1)) {
        const command_row* r = slots[h];
        if (!r) return nullptr;
        if (std::strcmp(r->word, word) == 0) return r->fn;
    }
}

}  // namespace zelko

using namespace zelko;

ZELKO_EXPORT int doOneCommand(packet_context* ctx, char* line) {
    if (line == nullptr) return 0;
    cmd_args a;
    parseLine(line, a);
    a.ctx = ctx;
    if (rd(printCmds)) echo(a);
    if (cmd_handler h = findCommand(a.tok[0])) h(a);
    return a.quit ? 1 : 0;
}
