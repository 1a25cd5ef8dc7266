/*
 * Looks a name up in one of two process-wide lists, one for ciphers and one for digests, and calls
 * OpenSSL's fetch function only on a miss. The lists take no lock, so calls must not overlap.
 */
#include "tunnels/handles.h"

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelko {

namespace {

template <class H>
struct registry {
    struct entry {
        std::string name;
        H* handle;
    };
    std::vector<entry> entries;

    template <class Fetch>
    H* get(const char* name, Fetch fetch) {
        if (!name || !*name) return nullptr;
        for (const entry& e : entries)
            if (e.name == name) return e.handle;
        H* h = fetch(nullptr, name, nullptr);
        // A name no provider knows is not kept: outside input must not grow
        // the registry.
        if (h) entries.push_back({name, h});
        return h;
    }
};

registry<EVP_CIPHER> ciphers;
registry<EVP_MD> digests;

}  // namespace

const EVP_CIPHER* cipherHandle(const char* name) { return ciphers.get(name, EVP_CIPHER_fetch); }
const EVP_MD* digestHandle(const char* name) { return digests.get(name, EVP_MD_fetch); }

int handleCount() { return int(ciphers.entries.size() + digests.entries.size()); }

// Gives back the reference each fetch returned. Emptying the lists keeps a second call from
// freeing twice and lets a later lookup fetch again.
void releaseHandles() {
    for (auto& e : ciphers.entries) EVP_CIPHER_free(e.handle);
    for (auto& e : digests.entries) EVP_MD_free(e.handle);
    ciphers.entries.clear();
    digests.entries.clear();
}

}  // namespace zelko
