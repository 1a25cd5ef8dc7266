// Port modes and numeric knobs: each finds or creates the port's entry and
// writes its fields in place, one store each, while packet threads read them.
#include "core/portcmd.h"

#include <cstring>

#include "core/port.h"

namespace zelko {

port2vrf_entry* portEntryOf(int32_t port) {
    port2vrf_entry tmpl;
    std::memset(&tmpl, 0, sizeof tmpl);
    tmpl.port = port;
    return port2vrf_init(&tmpl);
}

void removePort(int32_t port) {
    port2vrf_entry key;
    std::memset(&key, 0, sizeof key);
    key.port = port;
    port2vrf_deinit(&key);
}

port2vrf_entry* modeEntry(cmd_args& a) {
    if (a.del) {
        removePort(a.num(2));
        return nullptr;
    }
    return portEntryOf(a.num(2));
}

void setMode(port2vrf_entry& e, int32_t cmd, int32_t vrf, int32_t bridge) {
    wr(e.vrf, vrf);
    wr(e.bridge, bridge);
    wr(e.cmd, cmd);
}

void cmd_portvrf(cmd_args& a) {
    if (port2vrf_entry* e = modeEntry(a)) setMode(*e, 1, a.num(3), 0);
}

void cmd_portbridge(cmd_args& a) {
    if (port2vrf_entry* e = modeEntry(a)) setMode(*e, 2, 0, a.num(3));
}

void cmd_nshconn(cmd_args& a) {
    if (port2vrf_entry* e = modeEntry(a)) {
        wr(e->target, a.num(3));
        wr(e->target2, a.num(4));
        setMode(*e, 6, 0, 0);
    }
}

namespace {

void knob(cmd_args& a, int32_t port2vrf_entry::*field, int32_t value) {
    wr(portEntryOf(a.num(2))->*field, value);
}

}  // namespace

#define ZELKO_KNOB(name) \
    void cmd_##name(cmd_args& a) { knob(a, &port2vrf_entry::name, a.num(3)); }
ZELKO_KNOB(tcpmss4in)
ZELKO_KNOB(tcpmss6in)
ZELKO_KNOB(tcpmss4out)
ZELKO_KNOB(tcpmss6out)
ZELKO_KNOB(ttlset4in)
ZELKO_KNOB(ttlset6in)
ZELKO_KNOB(ttlset4out)
ZELKO_KNOB(ttlset6out)
ZELKO_KNOB(verify4)
ZELKO_KNOB(verify6)
ZELKO_KNOB(pmtud4in)
ZELKO_KNOB(pmtud6in)
ZELKO_KNOB(pmtud4out)
ZELKO_KNOB(pmtud6out)
ZELKO_KNOB(flowdis4)
ZELKO_KNOB(flowdis6)
ZELKO_KNOB(mplspack)
ZELKO_KNOB(nshpack)
#undef ZELKO_KNOB

// The stored value is ORed into the TTL of pushed labels: 255 makes every
// label TTL 255, 0 lets the packet's own TTL through.
void cmd_mplsttl4(cmd_args& a) { knob(a, &port2vrf_entry::mplsttl4, a.num(3) == 0 ? 255 : 0); }
void cmd_mplsttl6(cmd_args& a) { knob(a, &port2vrf_entry::mplsttl6, a.num(3) == 0 ? 255 : 0); }

}  // namespace zelko
