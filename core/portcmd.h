// Commands that set a port's mode and its numeric knobs in its
// port2vrf_entry (core/portcmd.cpp).
#pragma once

#include "control/command.h"

struct port2vrf_entry;

namespace zelko {

// Modes: "del" removes the whole entry of the port.
void cmd_portvrf(cmd_args& a);     // port, vrf
void cmd_portbridge(cmd_args& a);  // port, bridge
void cmd_nshconn(cmd_args& a);     // port, service path id, service index

// Knobs: port, value; the verb is not looked at.
void cmd_tcpmss4in(cmd_args& a);
void cmd_tcpmss6in(cmd_args& a);
void cmd_tcpmss4out(cmd_args& a);
void cmd_tcpmss6out(cmd_args& a);
void cmd_ttlset4in(cmd_args& a);
void cmd_ttlset6in(cmd_args& a);
void cmd_ttlset4out(cmd_args& a);
void cmd_ttlset6out(cmd_args& a);
void cmd_verify4(cmd_args& a);
void cmd_verify6(cmd_args& a);
void cmd_pmtud4in(cmd_args& a);
void cmd_pmtud6in(cmd_args& a);
void cmd_pmtud4out(cmd_args& a);
void cmd_pmtud6out(cmd_args& a);
void cmd_flowdis4(cmd_args& a);
void cmd_flowdis6(cmd_args& a);
void cmd_mplspack(cmd_args& a);
void cmd_nshpack(cmd_args& a);
// Value 0 stores 255 (labels get TTL 255), anything else 0 (labels copy the TTL).
void cmd_mplsttl4(cmd_args& a);
void cmd_mplsttl6(cmd_args& a);

// The entry of port (found, or created with monitorPort and sgtset -1).
port2vrf_entry* portEntryOf(int32_t port);
// Removes the port's entry with every setting and rule table it holds.
void removePort(int32_t port);
// For a mode command on the port of token 2: "del" removes the entry and
// gives null, any other verb gives the entry to set the mode in.
port2vrf_entry* modeEntry(cmd_args& a);
// Writes a mode with its VRF and bridge (0 for the modes that have none);
// the mode's own parameters are written before, so a frame that sees the
// new mode finds them.
void setMode(port2vrf_entry& e, int32_t cmd, int32_t vrf, int32_t bridge);

}  // namespace zelko
