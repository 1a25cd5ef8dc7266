// Why a frame was dropped. Every drop names one of these; the pipeline counts
// it per receiving port and reason beside the port's `drop` pair, the console
// shows the counts ("d") and a controller gets them when it asks ("drops").
//
// A feature that needs a reason of its own uses the row reserved for it below
// (the list already holds the failures the features still to come report) or
// adds one row at the end of its group. The name is what the console and the
// controller show: lower case, words joined by "_", never renamed once
// shipped. Order does not matter to anyone but this file.
#pragma once

#include <cstdint>

#define ZELKO_DROP_REASONS(X)                                                      \
    /* frame and port stage */                                                     \
    X(bad_length, "bad_length")            /* host passed a length the buffer cannot hold */ \
    X(truncated, "truncated")              /* a header ends past the frame */      \
    X(no_port_entry, "no_port_entry")      /* the port has no entry and needs one */ \
    X(port_mode, "port_mode")              /* the port's mode refuses the ethertype */ \
    X(mpls_disabled, "mpls_disabled")      /* MPLS on a port without mplspack */   \
    X(nsh_disabled, "nsh_disabled")        /* NSH on a port without nshpack */     \
    X(header_position, "header_position")  /* header outside 128..1024 */          \
    X(pass_budget, "pass_budget")          /* went round again too often */        \
    X(no_headroom, "no_headroom")          /* a push ran out of headroom */        \
    X(punt_budget, "punt_budget")          /* rate-limited punt over budget */     \
    X(no_neighbour, "no_neighbour")        /* the exit names a missing neighbour */ \
    X(no_spare_buffer, "no_spare_buffer")  /* a due copy found no buffer */        \
    X(not_supported, "not_supported")      /* a stage this build lacks */          \
    X(internal, "internal")                /* a stage lost track of the frame */   \
    /* port input steps */                                                         \
    X(policer_in, "policer_in")            /* port input policer missing or empty */ \
    X(macsec, "macsec")                    /* MACsec check, decryption or settings failed */ \
    X(sgt_missing, "sgt_missing")          /* no SGT metadata header */            \
    /* layer 2 */                                                                  \
    X(no_subinterface, "no_subinterface")  /* tag or session of no subinterface */ \
    X(bridge, "bridge")                    /* bridging found no way out */         \
    X(pppoe, "pppoe")                      /* PPPoE session unknown or malformed */ \
    X(xconnect, "xconnect")                /* cross-connect without its neighbour */ \
    /* IP */                                                                       \
    X(no_vrf, "no_vrf")                    /* VRF not configured */                \
    X(bad_ip_header, "bad_ip_header")      /* version, header length, datagram longer than frame */ \
    X(rpf_drop_route, "rpf_drop_route")    /* source covered by a drop route */    \
    X(drop_route, "drop_route")            /* destination on a drop route */       \
    X(route_kind, "route_kind")            /* route of a kind this stage cannot act on */ \
    X(no_egress_port, "no_egress_port")    /* neighbour's egress port has no entry */ \
    X(too_big, "too_big")                  /* encapsulated length does not fit its field */ \
    X(acl_deny, "acl_deny")                /* access list denied */                \
    X(qos, "qos")                          /* QoS policer missing or empty */      \
    X(flowspec, "flowspec")                /* flowspec policer missing or empty */ \
    X(nat, "nat")                          /* NAT could not translate */           \
    X(pbr, "pbr")                          /* policy route to nothing */           \
    X(copp, "copp")                        /* control-plane policing refused */    \
    /* labels and source routing */                                                \
    X(mpls_label, "mpls_label")            /* label not in the table, or its kind refuses */ \
    X(mpls_ttl, "mpls_ttl")                /* label TTL expired */                 \
    X(polka, "polka")                      /* PolKA header or route refused */     \
    X(nsh, "nsh")                          /* NSH path unknown or malformed */     \
    X(bier, "bier")                        /* BIER header refused */               \
    X(mcast, "mcast")                      /* multicast route refused */           \
    /* tunnels */                                                                  \
    X(tunnel, "tunnel")                    /* tunnel header malformed or unknown */ \
    X(decrypt, "decrypt")                  /* authentication or decryption failed */ \
    X(replay, "replay")                    /* sequence number replayed */ \
    X(seq_exhausted, "seq_exhausted")      /* sending counter used up under its key (counted at the egress port) */

namespace zelko {

enum class reason : uint8_t {
#define ZELKO_REASON_ENUM(id, text) id,
    ZELKO_DROP_REASONS(ZELKO_REASON_ENUM)
#undef ZELKO_REASON_ENUM
};

constexpr int kReasons = 0
#define ZELKO_REASON_COUNT(id, text) +1
    ZELKO_DROP_REASONS(ZELKO_REASON_COUNT)
#undef ZELKO_REASON_COUNT
    ;

// The name the console and the controller show.
const char* reasonName(reason r);

}  // namespace zelko
