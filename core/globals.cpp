// The state shared by the host and every part of the library, and start-up.
//
// All globals start zeroed at load time and live as long as the process; the
// library never frees them.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "core/util.h"
#include "tunnels/handles.h"

extern "C" {

ZELKO_API hash_table port2vrf_table;
ZELKO_API hash_table vrf2rib4_table;
ZELKO_API hash_table vrf2rib6_table;
ZELKO_API hash_table neigh_table;
ZELKO_API hash_table mpls_table;
ZELKO_API hash_table bridge_table;
ZELKO_API hash_table vlanin_table;
ZELKO_API hash_table vlanout_table;
ZELKO_API hash_table bundle_table;
ZELKO_API hash_table pppoe_table;
ZELKO_API hash_table policer_table;
ZELKO_API hash_table nsh_table;
ZELKO_API hash_table polkaPoly_table;
ZELKO_API hash_table mpolkaPoly_table;

ZELKO_API char* ifaceName[ZELKO_MAX_PORTS];
ZELKO_API iface_stat* ifaceStat[ZELKO_MAX_PORTS];
ZELKO_API char portStatsBuf[ZELKO_STATS_BUF];
ZELKO_API int32_t portStatsLen;
ZELKO_API int32_t dataPorts;
ZELKO_API int32_t cpuPort;
ZELKO_API int32_t punts;
ZELKO_API int32_t printCmds;
ZELKO_API int32_t commandSock;
ZELKO_API FILE* commandRx;
ZELKO_API FILE* commandTx;
ZELKO_API void* commandScar;

}  // extern "C"

// Registers one port: its name (a private copy) and a zeroed counter record.
// Port numbers outside the arrays are ignored rather than written out of bounds.
ZELKO_EXPORT void initIface(int port, const char* name) {
    if (port < 0 || port >= ZELKO_MAX_PORTS) return;
    if (!name) name = "";
    size_t len = std::strlen(name) + 1;
    auto* copy = static_cast<char*>(std::malloc(len));
    auto* stat = static_cast<iface_stat*>(zelko::allocCounted(sizeof(iface_stat), 11));
    if (!copy || !stat) zelko::fatal("error allocating memory");
    std::memcpy(copy, name, len);
    // Readers (counter export, console) may already be running on a late
    // registration; they must see the filled records behind the pointers.
    // A port registered twice keeps its old records alive: a reader may
    // still hold them.
    zelko::publish(ifaceName[port], copy);
    zelko::publish(ifaceStat[port], stat);
}

namespace {
// Loaded once and kept for the life of the process.
OSSL_PROVIDER* legacyProvider;
OSSL_PROVIDER* defaultProvider;
}  // namespace

void zelko::unloadProviders() {
    zelko::releaseHandles();
    if (defaultProvider) OSSL_PROVIDER_unload(defaultProvider);
    if (legacyProvider) OSSL_PROVIDER_unload(legacyProvider);
    defaultProvider = legacyProvider = nullptr;
}

void zelko::createTables() {
    hasht_init(&polkaPoly_table, 1048, 1);
    hasht_init(&mpolkaPoly_table, 1048, 1);
    hasht_init(&nsh_table, 56, 2);
    hasht_init(&mpls_table, 104, 1);
    hasht_init(&port2vrf_table, 15048, 1);
    hasht_init(&vrf2rib4_table, 18624, 1);
    hasht_init(&vrf2rib6_table, 18624, 1);
    hasht_init(&neigh_table, 920, 1);
    hasht_init(&vlanin_table, 32, 2);
    hasht_init(&vlanout_table, 40, 1);
    hasht_init(&bridge_table, 120, 3);
    hasht_init(&bundle_table, 88, 1);
    hasht_init(&pppoe_table, 32, 2);
    hasht_init(&policer_table, 32, 3);
}

// Creates the global tables and brings up the crypto library.
// 0 on success, 1 when a crypto provider cannot be loaded.
ZELKO_EXPORT int initTables(void) {
    zelko::createTables();

    std::printf("openssl version: %s\n", OpenSSL_version(OPENSSL_VERSION));
    std::fflush(stdout);

    // The legacy provider carries DES, RC2 and Blowfish for the older tunnels.
    if (!(legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy"))) return 1;
    if (!(defaultProvider = OSSL_PROVIDER_load(nullptr, "default"))) return 1;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    RAND_poll();
    return 0;
}
