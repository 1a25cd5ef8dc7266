// Sending counters remembered per key, so that a counter never repeats under
// one key: not across a modify, and not across a delete and a later re-add
// of a neighbour or MACsec port with the same key (for AES-GCM and
// ChaCha20-Poly1305 one repeated nonce gives the key stream and the
// authentication key away).
//
// Command thread only. A key is known by a fingerprint: a keyed hash (a
// secret drawn at random when the library first needs it) of the key bytes
// that, with the counter, make the nonce. The key itself is never kept, and
// neither key nor fingerprint is ever printed.
//
// A record that leaves (replaced or removed) stops sending at once and
// leaves its counter behind under its key's fingerprint; a record installed
// with a key starts no lower than that. Two live records given one key by
// the controller each count on their own, as configured.
//
// Bounded: at most kKeyHistory keys are remembered. When one more comes,
// the one with the lowest counter is forgotten and the floor is raised to
// its counter: a key the registry does not know starts no lower than the
// floor, so a forgotten key that comes back still goes on above every value
// it sent.
#pragma once

#include <cstddef>
#include <cstdint>

struct neigh_entry;
struct port2vrf_entry;

namespace zelko {

constexpr size_t kKeyHistory = 65536;

// A neighbour id is about to be replaced or removed: if the record there
// sends under a key, its counter stops and is remembered for that key.
void retireNeighbourKey(int32_t id);
// The first counter value for a new record n; first is the kind's own.
uint32_t installNeighbourKey(const neigh_entry& n, uint32_t first);

// The same for a port's MACsec sending key. retirePortKey stops the old
// entry's counter (the entry is being swapped or removed).
void retirePortKey(port2vrf_entry& e);
uint32_t installPortKey(const port2vrf_entry& e, uint32_t first);

// Tests: keys remembered, and the floor of forgotten keys.
size_t keyRegistrySize();
uint32_t keyRegistryFloor();
void keyRegistryClear();

}  // namespace zelko
