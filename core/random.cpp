/*
 * Serves random bytes from an atomically swappable generator, or from RAND_bytes while none is
 * set.
 */
#include "core/random.h"

#include <openssl/rand.h>

#include <atomic>

namespace zelko {

namespace {
std::atomic<random_source> source{nullptr};
}

bool randomBytes(unsigned char* buf, int n) {
    // An empty request succeeds without consulting either generator.
    if (n <= 0) return true;
    if (random_source f = source.load(std::memory_order_acquire)) return f(buf, n);
    return RAND_bytes(buf, n) == 1;
}

void setRandomSource(random_source f) { source.store(f, std::memory_order_release); }

}  // namespace zelko
