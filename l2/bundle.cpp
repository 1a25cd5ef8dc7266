// Bundles and hairpins: the commands that fill bundle_table. The member
// choice and the hairpin turn-around are steps of send2subif.
#include "l2/bundle.h"

#include "l2/bundlecmd.h"
#include "tables/table.h"

namespace zelko {

// One slot per line; the controller writes all 16, repeating members. A slot
// written on a hairpin turns it into a bundle.
void cmd_portbundle(cmd_args& a) {
    bundle_entry b{};
    b.port = a.num(2);
    if (a.del) return del(bundle_table, b);
    int slot = a.num(3) & (kBundleSlots - 1);
    int32_t member = a.num(4);
    if (bundle_entry* have = find(bundle_table, b)) {
        // A bundle's slot is one word, written in place.
        if (rd(have->kind) == 1) return wr(have->members[slot], member);
        // A hairpin turns into a bundle whole: written in place, a frame
        // could pair the new member with the hairpin's turn-around.
        for (int s = 0; s < kBundleSlots; s++) b.members[s] = rd(have->members[s]);
        b.pack = rd(have->pack);
        b.byte = rd(have->byte);
    }
    b.kind = 1;
    b.members[slot] = member;
    add(bundle_table, b);
}

void cmd_hairpin(cmd_args& a) {
    bundle_entry b{};
    b.port = a.num(2);
    if (a.del) return del(bundle_table, b);
    b.kind = 2;
    for (int32_t& m : b.members) m = a.num(3);
    add(bundle_table, b);
}

}  // namespace zelko
