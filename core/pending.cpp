// Placeholders for the stages of features that are not built yet. Ingress
// stages drop the frame (counted from its header position); egress steps
// apply nothing. A feature deletes its lines here when its stage lands.
#include "core/pipeline.h"

namespace zelko {

verdict macsec_stage(frame& f) { return drop(f); }

verdict nshconn_stage(frame& f) { return drop(f); }

verdict polka_stage(frame& f) { return drop(f); }
verdict nsh_stage(frame& f) { return drop(f); }

bool police_out(egress&) { return false; }
bool macsec_push(egress&) { return false; }

}  // namespace zelko
