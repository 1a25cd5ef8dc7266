// Local connections: port modes 4 and 5 and their commands.
#include "l2/loconn.h"

#include <cstring>

#include "core/pipeline.h"
#include "core/port.h"
#include "core/portcmd.h"

namespace zelko {

// Out of another port exactly as received from the current ethertype on,
// with the received MAC addresses.
verdict loconnifc_stage(frame& f) {
    std::memcpy(f.ctx->macs, f.buf + kFrameStart, 12);
    return toPort(f, rd(f.portEntry->target), uint32_t(f.curEthertype));
}

// To a neighbour, which puts its own MACs and encapsulation in front.
verdict loconnnei_stage(frame& f) { return toNeigh(f, rd(f.portEntry->target), uint32_t(f.curEthertype)); }

void cmd_loconnifc(cmd_args& a) {
    if (port2vrf_entry* e = modeEntry(a)) {
        wr(e->target, a.num(3));
        setMode(*e, 4, 0, 0);
    }
}

void cmd_loconnnei(cmd_args& a) {
    if (port2vrf_entry* e = modeEntry(a)) {
        wr(e->target, a.num(3));
        setMode(*e, 5, 0, 0);
    }
}

}  // namespace zelko
