// Random bytes for the data plane (IVs, nonces, padding of the encrypted
// kinds). One place draws them, so a test or fuzz build can make them
// repeatable and compare two runs byte for byte.
#pragma once

namespace zelko {

// Fills buf with n random bytes; false when the generator failed.
bool randomBytes(unsigned char* buf, int n);

// Replaces the generator (tests and fuzzers); null restores OpenSSL's.
using random_source = bool (*)(unsigned char* buf, int n);
void setRandomSource(random_source f);

}  // namespace zelko
