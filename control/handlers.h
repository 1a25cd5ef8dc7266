// The handlers of the command words whose features are still to come, declared
// here once so that landing a feature is one row in the command table of
// control/command.cpp (uncomment it) and the handler, with exactly this
// signature, in the feature's own file. A feature's header may declare its
// handler again; nothing here needs editing when it lands.
#pragma once

#include "control/command.h"

namespace zelko {

void cmd_mylabel4(cmd_args& a);
void cmd_mylabel6(cmd_args& a);
void cmd_unlabel4(cmd_args& a);
void cmd_unlabel6(cmd_args& a);
void cmd_label4(cmd_args& a);
void cmd_label6(cmd_args& a);
void cmd_vpnlabel4(cmd_args& a);
void cmd_vpnlabel6(cmd_args& a);
void cmd_pwhelab(cmd_args& a);
void cmd_cpulabel(cmd_args& a);
void cmd_polkaidx(cmd_args& a);
void cmd_polkapoly(cmd_args& a);
void cmd_mpolkaidx(cmd_args& a);
void cmd_mpolkapoly(cmd_args& a);
void cmd_nshifc(cmd_args& a);
void cmd_nshnei(cmd_args& a);
void cmd_nshloc(cmd_args& a);
void cmd_xconnect(cmd_args& a);
void cmd_bridgevpls(cmd_args& a);
void cmd_bridgelabel(cmd_args& a);
void cmd_bridgemac(cmd_args& a);
void cmd_routedmac(cmd_args& a);
void cmd_bridgevxlan4(cmd_args& a);
void cmd_bridgevxlan6(cmd_args& a);
void cmd_bridgeetherip4(cmd_args& a);
void cmd_bridgeetherip6(cmd_args& a);
void cmd_bridgeeoip4(cmd_args& a);
void cmd_bridgeeoip6(cmd_args& a);
void cmd_bridgesreth4(cmd_args& a);
void cmd_bridgesreth6(cmd_args& a);
void cmd_bridgepckoudp4(cmd_args& a);
void cmd_bridgepckoudp6(cmd_args& a);
void cmd_bridgesrv4(cmd_args& a);
void cmd_bridgesrv6(cmd_args& a);
void cmd_bridgesrv(cmd_args& a);
void cmd_inacl4(cmd_args& a);
void cmd_inacl6(cmd_args& a);
void cmd_outacl4(cmd_args& a);
void cmd_outacl6(cmd_args& a);
void cmd_ratein(cmd_args& a);
void cmd_rateout(cmd_args& a);
void cmd_inqos4(cmd_args& a);
void cmd_inqos6(cmd_args& a);
void cmd_outqos4(cmd_args& a);
void cmd_outqos6(cmd_args& a);
void cmd_natcfg4(cmd_args& a);
void cmd_natcfg6(cmd_args& a);
void cmd_copp4(cmd_args& a);
void cmd_copp6(cmd_args& a);
void cmd_nattrns4(cmd_args& a);
void cmd_nattrns6(cmd_args& a);
void cmd_inspect4(cmd_args& a);
void cmd_inspect6(cmd_args& a);
void cmd_inqos(cmd_args& a);
void cmd_outqos(cmd_args& a);
void cmd_flowspec4(cmd_args& a);
void cmd_flowspec6(cmd_args& a);
void cmd_pbr4norm(cmd_args& a);
void cmd_pbr6norm(cmd_args& a);
void cmd_pbr4vrf(cmd_args& a);
void cmd_pbr6vrf(cmd_args& a);
void cmd_pbr4hop(cmd_args& a);
void cmd_pbr6hop(cmd_args& a);
void cmd_pbr4lab(cmd_args& a);
void cmd_pbr6lab(cmd_args& a);
void cmd_pppoe(cmd_args& a);
void cmd_pppwhe(cmd_args& a);
void cmd_gre4(cmd_args& a);
void cmd_gre6(cmd_args& a);
void cmd_mgre4(cmd_args& a);
void cmd_mgre6(cmd_args& a);
void cmd_ipip4(cmd_args& a);
void cmd_ipip6(cmd_args& a);
void cmd_tmux4(cmd_args& a);
void cmd_tmux6(cmd_args& a);
void cmd_l3tp4(cmd_args& a);
void cmd_l3tp6(cmd_args& a);
void cmd_l2tp4(cmd_args& a);
void cmd_l2tp6(cmd_args& a);
void cmd_amt4(cmd_args& a);
void cmd_amt6(cmd_args& a);
void cmd_gtp4(cmd_args& a);
void cmd_gtp6(cmd_args& a);
void cmd_sgttag(cmd_args& a);
void cmd_sgtset(cmd_args& a);
void cmd_macsec(cmd_args& a);
void cmd_ipsec4(cmd_args& a);
void cmd_ipsec6(cmd_args& a);
void cmd_openvpn4(cmd_args& a);
void cmd_openvpn6(cmd_args& a);
void cmd_wireguard4(cmd_args& a);
void cmd_wireguard6(cmd_args& a);
void cmd_monitor(cmd_args& a);
void cmd_mlocal4(cmd_args& a);
void cmd_mlocal6(cmd_args& a);
void cmd_mroute4(cmd_args& a);
void cmd_mroute6(cmd_args& a);
void cmd_duplabloc4(cmd_args& a);
void cmd_duplabloc6(cmd_args& a);
void cmd_duplabel4(cmd_args& a);
void cmd_duplabel6(cmd_args& a);
void cmd_mlabroute4(cmd_args& a);
void cmd_mlabroute6(cmd_args& a);
void cmd_bierlabel4(cmd_args& a);
void cmd_bierlabel6(cmd_args& a);
void cmd_bierlabloc4(cmd_args& a);
void cmd_bierlabloc6(cmd_args& a);
void cmd_mbierroute4(cmd_args& a);
void cmd_mbierroute6(cmd_args& a);
void cmd_mbiervpnrou4(cmd_args& a);
void cmd_mbiervpnrou6(cmd_args& a);
void cmd_mneiroute4(cmd_args& a);
void cmd_mneiroute6(cmd_args& a);

}  // namespace zelko
