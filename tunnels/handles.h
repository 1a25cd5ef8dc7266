// Cipher and digest handles fetched from OpenSSL at command time.
//
// Fetching is slow (OpenSSL 3 searches its providers), so a command fetches
// an algorithm once by name and the packet path only re-initialises the
// thread's context with it. The registry keeps every handle it fetched for
// the life of the library: a replaced or removed neighbour, tunnel or port
// that named a handle never frees it under a frame still using the old
// record, and commands that name the same algorithm again share one handle,
// so nothing leaks however often records are replaced. The set is bounded
// by the algorithms the providers offer. A handle a record owns alone (a key
// object, a context of its own) is instead retired with retireWith when the
// record goes (tables/retire.h).
#pragma once

#include <openssl/types.h>

namespace zelko {

// The fetched handle of the named algorithm (OpenSSL's names, e.g.
// "AES-256-CBC", "SHA256"), or null when no loaded provider has it.
// Command thread only; the handle stays valid until releaseHandles.
const EVP_CIPHER* cipherHandle(const char* name);
const EVP_MD* digestHandle(const char* name);

// Handles fetched so far (tests).
int handleCount();

// Frees every handle: at teardown, when no frame runs, before the
// providers are unloaded.
void releaseHandles();

}  // namespace zelko
