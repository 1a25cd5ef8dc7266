// Start-up: the port records, the global tables and the crypto library.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fixture/fixture.h"

namespace {

// Runs initTables in a fresh child process, with its standard output in a
// pipe; returns (exit status, output).
// modules: where the crypto library looks for loadable providers (null:
// its own default).
std::pair<int, std::string> initTablesInChild(const char* modules = nullptr) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        if (modules) setenv("OPENSSL_MODULES", modules, 1);
        int r = initTables();
        // The tables exist whatever became of the providers.
        if (r != 0 && (neigh_table.bucket[0].buffer == nullptr || policer_table.bucket[255].reclen != 32)) r = 11;
        // The providers must really be there: a legacy and a default cipher.
        EVP_CIPHER* bf = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
        EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        if (r == 0 && (!bf || !gcm)) r = 10;
        std::fflush(stdout);
        _exit(r);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Startup, InitTablesPrintsTheOpensslVersionOnceAndLoadsProviders) {
    auto [status, out] = initTablesInChild();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string("openssl version: ") + OpenSSL_version(OPENSSL_VERSION) + "\n");
}

// The legacy provider is a loadable module; without it the encrypted
// features cannot work, and the host is told so.
TEST(Startup, InitTablesReportsAProviderThatCannotBeLoaded) {
    // A module once loaded stays loaded: only a process that has not
    // brought the crypto library up yet can miss it (ctest runs each test
    // in a process of its own).
    if (OSSL_PROVIDER_available(nullptr, "legacy")) GTEST_SKIP() << "legacy provider already loaded here";
    auto [status, out] = initTablesInChild("/nonexistent-provider-dir");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, std::string("openssl version: ") + OpenSSL_version(OPENSSL_VERSION) + "\n");
}

TEST(Startup, InitTablesCreatesEveryTableWithItsRecordSize) {
    zt::resetLibrary();
    struct {
        const char* name;
        hash_table* table;
        int reclen, keylen;
    } tables[] = {
        {"polkaPoly", &polkaPoly_table, 1048, 1}, {"mpolkaPoly", &mpolkaPoly_table, 1048, 1},
        {"nsh", &nsh_table, 56, 2},               {"mpls", &mpls_table, 104, 1},
        {"port2vrf", &port2vrf_table, 15048, 1},  {"vrf2rib4", &vrf2rib4_table, 18624, 1},
        {"vrf2rib6", &vrf2rib6_table, 18624, 1},  {"neigh", &neigh_table, 920, 1},
        {"vlanin", &vlanin_table, 32, 2},         {"vlanout", &vlanout_table, 40, 1},
        {"bridge", &bridge_table, 120, 3},        {"bundle", &bundle_table, 88, 1},
        {"pppoe", &pppoe_table, 32, 2},           {"policer", &policer_table, 32, 3},
    };
    for (const auto& t : tables) {
        for (int b : {0, 17, 255}) {
            EXPECT_EQ(t.table->bucket[b].reclen, t.reclen) << t.name << " bucket " << b;
            EXPECT_EQ(t.table->bucket[b].keylen, t.keylen) << t.name << " bucket " << b;
            EXPECT_EQ(t.table->bucket[b].count, 0) << t.name;
            EXPECT_NE(t.table->bucket[b].buffer, nullptr) << t.name;
        }
    }
}

TEST(Startup, ResetEmptiesTablesAndPortCounters) {
    zt::resetLibrary(4, 3);
    int key[1] = {7};
    std::vector<unsigned char> rec(104, 0);
    std::memcpy(rec.data(), key, 4);
    hasht_add(&mpls_table, rec.data());
    ifaceStat[2]->rx.pack = 5;
    punts = 0;
    portStatsLen = 99;
    printCmds = 1;
    zt::resetLibrary(6, 5);
    EXPECT_EQ(hasht_find(&mpls_table, key), nullptr);
    EXPECT_EQ(dataPorts, 6);
    EXPECT_EQ(cpuPort, 5);
    EXPECT_EQ(ifaceStat[2]->rx.pack, 0);
    EXPECT_STREQ(ifaceName[5], "port5");
    EXPECT_EQ(ifaceName[6], nullptr);
    EXPECT_EQ(punts, 10);
    EXPECT_EQ(portStatsLen, 0);
    EXPECT_EQ(printCmds, 0);
}

TEST(Startup, InitIfaceKeepsAPrivateNameAndZeroedCounters) {
    zt::resetLibrary(2, 1);
    char name[] = "eth-uplink";
    initIface(7, name);
    std::strcpy(name, "changed!!!");
    ASSERT_NE(ifaceName[7], nullptr);
    EXPECT_STREQ(ifaceName[7], "eth-uplink");
    EXPECT_NE(ifaceName[7], name);
    ASSERT_NE(ifaceStat[7], nullptr);
    iface_stat zero{};
    EXPECT_EQ(std::memcmp(ifaceStat[7], &zero, sizeof zero), 0);
    EXPECT_NE(ifaceStat[7], ifaceStat[1]);
    initIface(127, "last");
    EXPECT_STREQ(ifaceName[127], "last");
    initIface(6, nullptr);  // a host without a name for it
    EXPECT_STREQ(ifaceName[6], "");

    // Outside the 128 slots: nothing is written (ASan would see it).
    char* before[ZELKO_MAX_PORTS];
    std::memcpy(before, ifaceName, sizeof before);
    for (int port : {-1, 128, 1000, INT32_MIN}) initIface(port, "nowhere");
    EXPECT_EQ(std::memcmp(before, ifaceName, sizeof before), 0);
}

}  // namespace
