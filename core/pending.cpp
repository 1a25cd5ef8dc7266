// Placeholders for the stages of features that are not built yet: weak
// definitions, so a feature's own file that defines the same function
// replaces its placeholder at link time and nothing here is edited. Ingress
// stages drop the frame as not_supported; egress steps apply nothing.
#include "core/flood.h"
#include "core/pipeline.h"

#define ZELKO_PLACEHOLDER [[gnu::weak]]

namespace zelko {

ZELKO_PLACEHOLDER verdict macsec_stage(frame& f) { return drop(f, reason::not_supported); }
ZELKO_PLACEHOLDER verdict sgt_stage(frame& f) { return drop(f, reason::not_supported); }
ZELKO_PLACEHOLDER verdict monitor_stage(frame& f) { return drop(f, reason::not_supported); }

ZELKO_PLACEHOLDER verdict xconnect_stage(frame& f) { return drop(f, reason::not_supported); }
ZELKO_PLACEHOLDER verdict nshconn_stage(frame& f) { return drop(f, reason::not_supported); }
ZELKO_PLACEHOLDER verdict bridge_stage(frame& f, int32_t, const unsigned char*) {
    return drop(f, reason::not_supported);
}

ZELKO_PLACEHOLDER verdict polka_stage(frame& f, int pos) { return drop(pos, reason::not_supported); }
ZELKO_PLACEHOLDER verdict nsh_stage(frame& f, int pos) { return drop(pos, reason::not_supported); }
ZELKO_PLACEHOLDER verdict mpls_stage(frame& f, int pos) { return drop(pos, reason::not_supported); }
ZELKO_PLACEHOLDER verdict pppoe_stage(frame& f, int pos) { return drop(pos, reason::not_supported); }
ZELKO_PLACEHOLDER verdict bridged_stage(frame& f, int pos, int32_t) { return drop(pos, reason::not_supported); }

ZELKO_PLACEHOLDER bool police_out(egress&) { return false; }
ZELKO_PLACEHOLDER bool sgt_push(egress&) { return false; }
ZELKO_PLACEHOLDER bool macsec_push(egress&) { return false; }

}  // namespace zelko

extern "C" ZELKO_PLACEHOLDER __attribute__((visibility("default"))) void doFlood(packet_context*, sorted_table*, int,
                                                                                 int, int, int) {}
