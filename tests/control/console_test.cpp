// The operator console: every display byte for byte, the words it knows and
// the ones it does not, the exit, and the switch that keeps it silent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "control/console.h"
#include "core/records.h"
#include "tables/table.h"
#include "tests/fixture/fixture.h"

namespace {

using namespace zelko;

// What one console word prints.
std::string run(const std::string& word) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    consoleCommand(word.c_str(), out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

// The whole transcript of a console session over the given input, prompts
// included, up to the end of the input.
std::string session(const std::string& input) {
    FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    while (consoleStep(in, out)) {
    }
    std::fclose(out);
    std::fclose(in);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

uint32_t v4(const char* text) {
    in_addr a;
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

void v6(const char* text, uint32_t w[4]) {
    unsigned char b[16];
    inet_pton(AF_INET6, text, b);
    for (int i = 0; i < 4; i++) w[i] = get32(b, i * 4);
}

void addRoute4(int vrf, const char* addr, int msk, int cmd, int nexthop, int label1, int label2) {
    route4_entry r{};
    r.msk = msk;
    r.addr[0] = v4(addr);
    r.cmd = cmd;
    r.nexthop = nexthop;
    r.label1 = label1;
    r.label2 = label2;
    tree_add(&vrf4(vrf)->routes, &r);
}

void addRoute6(int vrf, const char* addr, int msk, int cmd, int nexthop, int label1, int label2) {
    route6_entry r{};
    r.msk = msk;
    v6(addr, r.addr);
    r.cmd = cmd;
    r.nexthop = nexthop;
    r.label1 = label1;
    r.label2 = label2;
    tree_add(&vrf6(vrf)->routes, &r);
}

const std::string kHelp =
    "commands:\n"
    "h - this help\n"
    "x - exit process\n"
    "i - interface counters\n"
    "p - display portvrf table\n"
    "b - display bridge table\n"
    "m - display mpls table\n"
    "4 - display ipv4 table\n"
    "6 - display ipv6 table\n"
    "n - display nexthop table\n"
    "q - display qos table\n"
    "o - display pppoe table\n"
    "v - display vlan table\n";

// ---- the tables' contents for the display cases ----------------------------

// Ports 1 and 256 share bucket 1, port 2 has bucket 2: bucket order, not
// number order.
void somePorts() {
    for (int port : {2, 256, 1}) {
        port2vrf_entry e{};
        e.port = port;
        port2vrf_entry* p = port2vrf_init(&e);
        p->cmd = port == 1 ? 1 : 2;
        p->vrf = port == 1 ? 7 : 0;
        p->bridge = port == 1 ? 0 : 1234567890;
    }
}

void someCounters() {
    // iface_stat pairs are (byte, pack).
    *ifaceStat[1] = iface_stat{};
    ifaceStat[1]->rx = {1514, 3};
    ifaceStat[1]->tx = {128, 2};
    ifaceStat[1]->drop = {60, 1};
    ifaceStat[2]->rx = {9876543210, 12345678};
}

void someBridges() {
    bridge_entry b{};
    b.bridge = 5;
    b.macHigh = 0x001b;
    b.macLow = 0x210a0b0d;
    b.port = 3;
    b.nexthop = -1;
    add(bridge_table, b);
}

void someLabels() {
    mpls_entry m{};
    m.label = 16;
    m.ip = 4;
    m.vrf = 1;
    m.cmd = 2;
    m.swap = 17;
    m.nexthop = 4096;
    add(mpls_table, m);
    m = mpls_entry{};
    m.label = 1048575;
    m.ip = 6;
    m.vrf = 22;
    m.cmd = 10;
    m.swap = -1;
    m.nexthop = 0;
    add(mpls_table, m);
}

// VRF 1 holds a /8 and a /16 under it (the walk reports the longer first),
// VRF 2 one route, VRF 3 none.
void someRoutes4() {
    addRoute4(1, "10.0.0.0", 8, 1, 4096, 0, 0);
    addRoute4(1, "10.1.0.0", 16, 3, 4097, 16, 17);
    addRoute4(2, "192.168.100.0", 24, 2, 0, 0, 0);
    vrf4(3);
}

void someRoutes6() {
    addRoute6(1, "::", 0, 1, 4096, 0, 0);
    addRoute6(1, "2001:db8::", 32, 3, 4097, 16, -1);
    addRoute6(4, "fe80:1234:5678:9abc:def0:1234:5678:9abc", 128, 2, 8, 0, 0);
    vrf6(5);
}

void someNeighbours() {
    neigh_entry n{};
    n.id = 4096;
    n.vrf = 1;
    n.port = 2;
    n.aclport = 130;
    const unsigned char d[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
    const unsigned char s[6] = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0d};
    std::memcpy(n.dmac, d, 6);
    std::memcpy(n.smac, s, 6);
    add(neigh_table, n);
}

void somePolicers() {
    policer_entry p{};
    p.vrf = 1;
    p.dir = 3;
    p.meter = 7;
    p.rate = 125000;
    p.avail = 99;
    add(policer_table, p);
    p = policer_entry{};
    p.dir = 5;
    p.meter = 2;
    p.rate = 12345678901;
    add(policer_table, p);
}

void someSessions() {
    pppoe_entry p{};
    p.port = 1;
    p.session = 4660;
    p.aclport = 131;
    p.neighbor = 4097;
    add(pppoe_table, p);
}

void someVlans() {
    vlanin_entry v{};
    v.vlan = 100;
    v.port = 1;
    v.id = 140;
    add(vlanin_table, v);
}

class Console : public ::testing::Test {
protected:
    void SetUp() override { zt::resetLibrary(); }
};

TEST_F(Console, Displays) {
    struct Case {
        const char* word;
        std::function<void()> fill;
        std::string expect;
    };
    const Case cases[] = {
        {"i", someCounters,
         "                           iface         rx         tx       drop         rx         tx       drop\n"
         "                           port0          0          0          0          0          0          0\n"
         "                           port1          3          2          1       1514        128         60\n"
         "                           port2   12345678          0          0 9876543210          0          0\n"
         "                           port3          0          0          0          0          0          0\n"},
        {"p", somePorts,
         "      port cmd        vrf     bridge\n"
         "         1   1          7          0\n"
         "       256   2          0 1234567890\n"
         "         2   2          0 1234567890\n"},
        {"b", someBridges,
         "    bridge               mac       port    nexthop\n"
         "         5 00:1b:21:0a:0b:0d          3         -1\n"},
        {"m", someLabels,
         "     label ip        vrf cmd       swap    nexthop\n"
         "   1048575  6         22  10         -1          0\n"
         "        16  4          1   2         17       4096\n"},
        {"4", someRoutes4,
         "            addr msk        vrf cmd    nexthop     label1     label2\n"
         "        10.1.0.0  16          1   3       4097         16         17\n"
         "        10.0.0.0   8          1   1       4096          0          0\n"
         "   192.168.100.0  24          2   2          0          0          0\n"},
        {"6", someRoutes6,
         "                                    addr msk        vrf cmd    nexthop     label1     label2\n"
         "                              2001:db8::  32          1   3       4097         16         -1\n"
         "                                      ::   0          1   1       4096          0          0\n"
         " fe80:1234:5678:9abc:def0:1234:5678:9abc 128          4   2          8          0          0\n"},
        {"n", someNeighbours,
         "        id        vrf       port    aclport              smac              dmac\n"
         "      4096          1          2        130 00:1b:21:0a:0b:0d 02:aa:bb:cc:dd:ee\n"},
        {"q", somePolicers,
         "       vrf      meter dir       rate\n"
         "         1          7   3     125000\n"
         "         0          2   5 12345678901\n"},
        {"o", someSessions,
         "   session       port    aclport   neighbor\n"
         "      4660          1        131       4097\n"},
        {"v", someVlans,
         "        id       vlan       port\n"
         "       140        100          1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        zt::resetLibrary();
        // With no records a table shows its header alone; ports always exist.
        if (c.word[0] != 'i') {
            EXPECT_EQ(run(c.word), c.expect.substr(0, c.expect.find('\n') + 1)) << "empty table";
        }
        c.fill();
        EXPECT_EQ(run(c.word), c.expect);
    }
}

// The exported row printers print exactly the console's rows, on standard
// output, when a table walk calls them.
TEST_F(Console, RowPrintersMatchTheDisplays) {
    somePorts();
    someBridges();
    someLabels();
    someRoutes4();
    someRoutes6();
    someNeighbours();
    somePolicers();
    someSessions();
    someVlans();
    struct Case {
        const char* word;
        hash_table* table;
        table_visitor row;
        bool routes;
    };
    const Case cases[] = {
        {"p", &port2vrf_table, doConsoleCommand_port, false},
        {"b", &bridge_table, doConsoleCommand_bridge, false},
        {"m", &mpls_table, doConsoleCommand_mpls, false},
        {"n", &neigh_table, doConsoleCommand_neigh, false},
        {"q", &policer_table, doConsoleCommand_policer, false},
        {"o", &pppoe_table, doConsoleCommand_pppoe, false},
        {"v", &vlanin_table, doConsoleCommand_vlan, false},
        {"4", &vrf2rib4_table, doConsoleCommand_ipv4, true},
        {"6", &vrf2rib6_table, doConsoleCommand_ipv6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        std::string display = run(c.word);
        std::fflush(stdout);
        testing::internal::CaptureStdout();
        if (c.routes)
            forEach<vrf2rib_entry>(*c.table, [&](vrf2rib_entry& v) { tree_walk(&v.routes, c.row, v.vrf); });
        else
            hasht_walk(c.table, c.row, 0);
        std::fflush(stdout);
        std::string rows = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(rows.empty());
        EXPECT_EQ(rows, display.substr(display.find('\n') + 1));
    }
}

TEST_F(Console, WordsAndTheirFirstCharacter) {
    // Any word with the same first character, in either case where both
    // are listed, gives the same answer.
    const std::pair<const char*, const char*> same[] = {
        {"help", "h"}, {"H", "h"},  {"?", "h"},         {"?what", "h"}, {"Ifaces", "i"}, {"P", "p"},
        {"B", "b"},    {"mpls", "m"}, {"M", "m"},       {"4x", "4"},    {"6to4", "6"},   {"N", "n"},
        {"Q", "q"},    {"o", "O"},  {"vlans", "V"},
    };
    someCounters();
    somePorts();
    someLabels();
    someRoutes4();
    someRoutes6();
    for (auto [word, canon] : same) EXPECT_EQ(run(word), run(canon)) << word;
    EXPECT_EQ(run("h"), kHelp);

    // Unknown words are echoed whole. Only the first character is judged,
    // so "exit" is unknown: the exit word is x.
    for (const char* word : {"z", "zebra", "!", "5", "exit"}) {
        EXPECT_EQ(run(word), std::string("unknown command '") + word + "', try ?\n");
    }
    EXPECT_EQ(run("%s%n"), "unknown command '%s%n', try ?\n");
}

TEST_F(Console, SessionPromptsReadsWordsAndStopsAtTheEnd) {
    EXPECT_EQ(session(" \n"), "> ");
    EXPECT_EQ(session("  help\n\tz  v extra"), "> " + kHelp + "> unknown command 'z', try ?\n" +
                                                  "> " + "        id       vlan       port\n" +
                                                  "> unknown command 'extra', try ?\n> ");
    // A word is at most 1023 characters; the rest is read as the next word.
    std::string longWord(1030, 'z');
    EXPECT_EQ(session(longWord), "> unknown command '" + std::string(1023, 'z') + "', try ?\n" +
                                     "> unknown command 'zzzzzzz', try ?\n> ");
}

TEST_F(Console, ExitWordsEndTheProcess) {
    for (const char* word : {"x", "X", "xyzzy"}) {
        EXPECT_EXIT(run(word), testing::ExitedWithCode(EXIT_FAILURE), "^exit requested") << word;
    }
}

// ---- doMainLoop on real standard streams, in a child --------------------------

struct Child {
    bool exited = false;  // ended by itself within the wait
    int status = 0;
    std::string out, err;
    int unread = -1;  // input bytes still in the pipe when the wait ended
};

std::string slurp(FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
}

// Runs doMainLoop in a child with input on standard input (the pipe stays
// open, as a terminal would), waits up to waitMs for it to end and kills it
// if it has not.
Child mainLoopInChild(const std::string& input, bool silenced, int waitMs) {
    int in[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(write(in[1], input.data(), input.size()), ssize_t(input.size()));
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        if (silenced) setenv("zelkoNOCONS", "", 1);
        else unsetenv("zelkoNOCONS");
        doMainLoop();
        _exit(0);
    }
    Child c;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid, &c.status, WNOHANG) == pid) {
            c.exited = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ioctl(in[0], FIONREAD, &c.unread);
    if (!c.exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &c.status, 0);
    }
    close(in[0]);
    close(in[1]);
    c.out = slurp(out);
    c.err = slurp(err);
    return c;
}

TEST_F(Console, MainLoopAnswersOnStandardOutputAndExits) {
    Child c = mainLoopInChild("h zz\nxit\n", false, 10000);
    ASSERT_TRUE(c.exited);
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == EXIT_FAILURE) << c.status;
    EXPECT_EQ(c.out, "> " + kHelp + "> unknown command 'zz', try ?\n> ");
    EXPECT_EQ(c.err.rfind("exit requested: ", 0), 0u) << c.err;
}

TEST_F(Console, SwitchedOffItNeitherReadsNorPrints) {
    const std::string input = "h\nx\n";
    Child c = mainLoopInChild(input, true, 300);
    EXPECT_FALSE(c.exited) << "the exit word was read";
    EXPECT_EQ(c.unread, int(input.size()));
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
}

// ---- reading while the command thread writes ---------------------------------

// A console stream that, at its second write (the first route row), lets
// the writer run and waits until it is done: the display is held in the
// middle of VRF 1's routes for longer than any grace time.
struct HeldStream {
    std::string text;
    int writes = 0;
    std::atomic<int> phase{0};  // 1: writer may run, 2: writer done
};

ssize_t heldWrite(void* cookie, const char* buf, size_t size) {
    auto* h = static_cast<HeldStream*>(cookie);
    h->text.append(buf, size);
    if (++h->writes == 2) {
        h->phase = 1;
        while (h->phase.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ssize_t(size);
}

TEST(ConsoleConcurrency, RouteDisplayHeldWhileTheVrfRecordMoves) {
    zt::resetLibrary();
    addRoute4(1, "10.0.0.0", 8, 1, 4096, 0, 0);
    addRoute4(1, "10.1.0.0", 16, 1, 4097, 0, 0);
    addRoute4(1, "10.128.0.0", 16, 1, 4098, 0, 0);
    addRoute4(2, "172.16.0.0", 12, 1, 4099, 0, 0);

    HeldStream held;
    std::thread writer([&] {
        while (held.phase.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // VRF 256 shares VRF 1's bucket: the bucket's directory is replaced
        // while the display is inside VRF 1. Later writes free what is past
        // its grace time, and a route of VRF 1 is replaced.
        vrf4(256);
        addRoute4(1, "10.1.0.0", 16, 1, 4097, 0, 0);
        for (int i = 0; i < 30; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            addRoute4(2, "172.16.0.0", 12, 1, 4099, 0, 0);
        }
        held.phase = 2;
    });
    cookie_io_functions_t io{};
    io.write = heldWrite;
    FILE* out = fopencookie(&held, "w", io);
    setvbuf(out, nullptr, _IONBF, 0);
    consoleCommand("4", out);
    std::fclose(out);
    writer.join();
    EXPECT_EQ(held.text,
              "            addr msk        vrf cmd    nexthop     label1     label2\n"
              "        10.1.0.0  16          1   1       4097          0          0\n"
              "      10.128.0.0  16          1   1       4098          0          0\n"
              "        10.0.0.0   8          1   1       4096          0          0\n"
              "      172.16.0.0  12          2   1       4099          0          0\n");
}

}  // namespace
