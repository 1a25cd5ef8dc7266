// IP frames on a bridging port pass a few of the receiving port's IP
// settings before they are switched; TTL, source verification and the
// routing services do not apply to them.
#include "core/port.h"
#include "ip/forward.h"
#include "ip/services.h"
#include "ip/svc.h"

namespace zelko {

verdict bridgedIp(frame& f) {
    const int p = f.ethPos + 2;
    if (!f.portEntry) return drop(p, reason::no_port_entry);
    port2vrf_entry& in = *f.portEntry;
    const bool v6 = f.curEthertype == 0x86DD;
    ip_packet ip{};
    // The version nibble is not looked at: the ethertype says what it is.
    if (!(v6 ? header6(f, p, ip) : header4(f, p, ip))) return drop(p, reason::bad_ip_header);

    int32_t pmtud = v6 ? rd(in.pmtud6in) : rd(in.pmtud4in);
    if (pmtud > 0 && ip.ipLen > pmtud) return puntLimited();

    if (v6) {
        if (!parse6(f, ip)) return drop(p, reason::truncated);
    } else {
        parse4(f, ip);
    }
    int32_t mss = v6 ? rd(in.tcpmss6in) : rd(in.tcpmss4in);
    if (ip.proto == 6 && mss > 0) clampSyn(f, ip, mss);

    // The port's access list decides, without inspection sessions; a port
    // without one bridges.
    if (hasRules(v6 ? in.inacl6 : in.inacl4)) return bridgedAcl(f, ip);
    return proceed();
}

}  // namespace zelko
