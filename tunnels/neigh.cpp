// Neighbours and next-hop rewrite. Not built yet: frames for a neighbour
// are discarded.
#include "core/pipeline.h"

ZELKO_EXPORT void send2neigh(packet_context* ctx, neigh_entry* neigh, int ethPos, int frameLen, int ethertype) {}
