// Fetched cipher and digest handles: one per algorithm for the life of the
// library, whatever the commands naming it do.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "tests/fixture/fixture.h"
#include "tunnels/handles.h"

namespace zt {
namespace {

using Handles = Dataplane;  // the providers are loaded

TEST_F(Handles, OneHandlePerAlgorithmAndNoneKeptForUnknownNames) {
    int before = zelko::handleCount();
    const EVP_CIPHER* c = zelko::cipherHandle("AES-256-CBC");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(EVP_CIPHER_get_key_length(c), 32);
    const EVP_MD* d = zelko::digestHandle("SHA256");
    ASSERT_NE(d, nullptr);
    for (int i = 0; i < 100; i++) {  // a neighbour replaced a hundred times
        EXPECT_EQ(zelko::cipherHandle("AES-256-CBC"), c);
        EXPECT_EQ(zelko::digestHandle("SHA256"), d);
    }
    EXPECT_EQ(zelko::cipherHandle("no-such-cipher"), nullptr);
    EXPECT_EQ(zelko::digestHandle(""), nullptr);
    EXPECT_EQ(zelko::cipherHandle(nullptr), nullptr);
    EXPECT_LE(zelko::handleCount(), before + 2);
    // The legacy provider's algorithms are there too.
    EXPECT_NE(zelko::cipherHandle("BF-CBC"), nullptr);
}

}  // namespace
}  // namespace zt
