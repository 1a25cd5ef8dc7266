// The shared library's export list: the documented C names, nothing mangled.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs nm on the built library and keeps the third column of each line, the symbol name. If nm
// cannot be started, the set comes back empty and the caller has to treat that as a failure.
std::set<std::string> definedDynamicSymbols() {
    std::set<std::string> names;
    // The single quotes let the library path contain spaces.
    std::string cmd = std::string("nm -D --defined-only '") + ZELKO_LIB_PATH + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return names;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        // A line without all three columns is skipped rather than stored as a partial name.
        if (in >> addr >> type >> name) names.insert(name);
    }
    pclose(p);
    return names;
}

// Works in both directions: each documented name must be present, and no name may be mangled. An
// extra export with a plain C name does not fail the test, unless it is one of the host functions
// listed at the end.
TEST(Exports, DocumentedNamesWithCLinkageOnly) {
    auto names = definedDynamicSymbols();
    // Must come first, because with an empty set the loop over mangled names and the host function
    // check would pass without testing anything.
    ASSERT_FALSE(names.empty()) << "nm found nothing in " << ZELKO_LIB_PATH;
    // rfind with position 0 looks only at the start of the name. It returns 0 for "_ZN5zelko" and
    // npos for "table_init", so a "_Z" further inside a name does no harm.
    for (const auto& n : names) EXPECT_NE(n.rfind("_Z", 0), 0u) << "C++ symbol exported: " << n;

    const char* documented[] = {
        // sorted and hash tables
        "table_init", "table_deinit", "table_find", "table_add", "table_del", "table_resize", "table_walk",
        "hasht_init", "hasht_deinit", "hash_bucket", "hasht_add", "hasht_del", "hasht_find", "hasht_walk",
        "hasht_addinited",
        // start-up and the packet context
        "initIface", "initTables", "initContext", "refillContext", "shiftContext", "unshiftContext",
        // operator console
        "doMainLoop", "doConsoleCommand_ipv4", "doConsoleCommand_ipv6", "doConsoleCommand_neigh",
        "doConsoleCommand_port", "doConsoleCommand_vlan", "doConsoleCommand_pppoe", "doConsoleCommand_bridge",
        "doConsoleCommand_mpls", "doConsoleCommand_policer",
        // packet helpers
        "hashDataPacket", "calcIPsum", "str2mac", "mac2str", "readRate",
        // shared state
        "port2vrf_table", "vrf2rib4_table", "vrf2rib6_table", "neigh_table", "mpls_table", "bridge_table",
        "vlanin_table", "vlanout_table", "bundle_table", "pppoe_table", "policer_table", "nsh_table",
        "polkaPoly_table", "mpolkaPoly_table", "ifaceName", "ifaceStat", "portStatsBuf", "portStatsLen",
        "dataPorts", "cpuPort", "punts", "printCmds", "commandSock", "commandRx", "commandTx", "commandScar",
        // counter export
        "doStatLoop", "doStatRound_rou4", "doStatRound_rou6", "doStatRound_nat4", "doStatRound_nat6",
        "doStatRound_tun4", "doStatRound_tun6", "doStatRound_mcst4", "doStatRound_mcst6", "doStatRound_polka4",
        "doStatRound_polka6", "doStatRound_acl", "doStatRound_vrf", "doStatRound_insp4", "doStatRound_insp6",
        "doStatRound_port", "doStatRound_neigh", "doStatRound_bundle", "doStatRound_nsh", "doStatRound_bridge",
        "doStatRound_mpls", "doStatRound_vlan", "doStatRound_pppoe", "doStatRound_policer",
    };
    // EXPECT rather than ASSERT, so one run reports every missing name. The list holds variables
    // as well as functions, and nm shows both.
    for (const char* n : documented) EXPECT_TRUE(names.count(n)) << "not exported: " << n;
    // The host functions are imported, never defined by the library.
    for (const char* n : {"allocPack", "sendPack", "getStats", "getXcvrs", "setState", "getState", "setMtu"})
        EXPECT_FALSE(names.count(n)) << "library defines host function " << n;
}

}  // namespace
