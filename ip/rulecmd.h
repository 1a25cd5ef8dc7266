// Command handlers of the IP services (access lists, QoS, policers, NAT,
// control-plane policing, inspection, flowspec, policy routing) and the
// rule-command steps they share.
#pragma once

#include "control/command.h"
#include "ip/acl.h"
#include "ip/forward.h"

namespace zelko {

// Reads the rule whose first token (seq) is token `first`.
void readRule(const cmd_args& a, int first, acl4_rule& r);
void readRule(const cmd_args& a, int first, acl6_rule& r);
// "del": removes the rule with r's seq (a list that does not exist is left
// so); any other verb: creates the list if needed, adds or replaces r with
// its counters at 0. Then has the list compiled (aclChanged; ref names
// where the list lives, for a compile put off).
void applyRule(bool del, sorted_table& t, acl4_rule& r, rule_list_ref ref = {});
void applyRule(bool del, sorted_table& t, acl6_rule& r, rule_list_ref ref = {});

// The owner references of the lists of a port and of a VRF.
template <sorted_table port2vrf_entry::*List>
sorted_table* portListAt(int32_t port) {
    port2vrf_entry* e = findPort(port);
    return e ? &(e->*List) : nullptr;
}
template <sorted_table port2vrf_entry::*List>
rule_list_ref portList(int32_t port) {
    return {&portListAt<List>, port};
}
template <sorted_table vrf2rib_entry::*List, bool V6>
sorted_table* vrfListAt(int32_t vrf) {
    vrf2rib_entry* e = findVrf(V6 ? vrf2rib6_table : vrf2rib4_table, vrf);
    return e ? &(e->*List) : nullptr;
}
template <class Rule, sorted_table vrf2rib_entry::*List>
rule_list_ref vrfList(int32_t vrf) {
    return {&vrfListAt<List, sizeof(Rule) == sizeof(acl6_rule)>, vrf};
}

// Port access lists: port, rule from token 3.
void cmd_inacl4(cmd_args& a);
void cmd_inacl6(cmd_args& a);
void cmd_outacl4(cmd_args& a);
void cmd_outacl6(cmd_args& a);

// Policers: "ratein"/"rateout" port, bytes, interval; "inqos"/"outqos"
// meter, bytes, interval. QoS rules: port, meter, rule from token 4.
void cmd_ratein(cmd_args& a);
void cmd_rateout(cmd_args& a);
void cmd_inqos(cmd_args& a);
void cmd_outqos(cmd_args& a);
void cmd_inqos4(cmd_args& a);
void cmd_inqos6(cmd_args& a);
void cmd_outqos4(cmd_args& a);
void cmd_outqos6(cmd_args& a);

// NAT: selection rules (vrf, rule from token 3) and translations.
void cmd_natcfg4(cmd_args& a);
void cmd_natcfg6(cmd_args& a);
void cmd_nattrns4(cmd_args& a);
void cmd_nattrns6(cmd_args& a);

// Control-plane policing: vrf, rule from token 3.
void cmd_copp4(cmd_args& a);
void cmd_copp6(cmd_args& a);

// Inspection sessions: port, protocol, source, source port, destination,
// destination port.
void cmd_inspect4(cmd_args& a);
void cmd_inspect6(cmd_args& a);

// Flowspec: vrf, -, bytes, interval, rule from token 6.
void cmd_flowspec4(cmd_args& a);
void cmd_flowspec6(cmd_args& a);

// Policy routing: vrf, target vrf, neighbour id (label: then the label),
// rule from token 5 (label: 6).
void cmd_pbr4norm(cmd_args& a);
void cmd_pbr6norm(cmd_args& a);
void cmd_pbr4vrf(cmd_args& a);
void cmd_pbr6vrf(cmd_args& a);
void cmd_pbr4hop(cmd_args& a);
void cmd_pbr6hop(cmd_args& a);
void cmd_pbr4lab(cmd_args& a);
void cmd_pbr6lab(cmd_args& a);

}  // namespace zelko
