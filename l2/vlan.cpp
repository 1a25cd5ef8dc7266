// VLAN and QinQ subinterfaces: the receive stage that turns a tag into the
// subinterface's port number, and the commands that map tags to ports. The
// transmit side (tag pushes) is part of send2subif.
#include "l2/vlan.h"

#include "core/pipeline.h"
#include "l2/vlancmd.h"
#include "l2/vlanrx.h"

namespace zelko {

verdict vlan_stage(frame& f) { return vlanReceive(f); }

namespace {

void receiveMap(cmd_args& a, int32_t vlan, int32_t port, int32_t subif) {
    vlanin_entry in{};
    in.vlan = vlan;
    in.port = port;
    in.id = subif;
    if (a.del) del(vlanin_table, in);
    else add(vlanin_table, in);
}

void transmitMap(cmd_args& a, int32_t subif, int32_t vlan, int32_t outerVlan, int32_t port, int32_t outerSubif) {
    vlanout_entry out{};
    out.id = subif;
    out.vlan = vlan;
    out.outerVlan = outerVlan;
    out.port = port;
    out.outerSubif = outerSubif;
    if (a.del) del(vlanout_table, out);
    else add(vlanout_table, out);
}

}  // namespace

void cmd_portvlan(cmd_args& a) {
    int32_t subif = a.num(2), port = a.num(3), vlan = a.num(4);
    receiveMap(a, vlan, port, subif);
    transmitMap(a, subif, vlan, 0, port, 0);
}

// The inner tag is looked up on the outer subinterface, which the frame has
// become after its outer tag.
void cmd_portqinq(cmd_args& a) {
    int32_t subif = a.num(2), port = a.num(3), outerSubif = a.num(4), outerVlan = a.num(5), vlan = a.num(6);
    receiveMap(a, vlan, outerSubif, subif);
    transmitMap(a, subif, vlan, outerVlan, port, outerSubif);
}

void cmd_bundlevlan(cmd_args& a) { receiveMap(a, a.num(3), a.num(2), a.num(4)); }
void cmd_bundleqinq(cmd_args& a) { cmd_bundlevlan(a); }

}  // namespace zelko
