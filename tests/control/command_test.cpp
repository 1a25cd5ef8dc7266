// The command interpreter: tokens, action, echo, dispatch and the generic
// port commands with their replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "control/command.h"
#include "tests/fixture/fixture.h"

namespace {

using namespace zelko;

struct Parsed {
    std::vector<std::string> toks;  // the tokens made
    bool restEmpty = true;          // every later position points at ""
    bool del = false;
};

Parsed parse(std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    cmd_args a;
    parseLine(buf.data(), a);
    Parsed p;
    for (int i = 0; i < a.ntok; i++) p.toks.push_back(a.tok[i]);
    for (int i = a.ntok; i < kMaxTokens; i++) p.restEmpty &= a.tok[i][0] == '\0';
    p.del = a.del;
    return p;
}

using Toks = std::vector<std::string>;

TEST(CommandTokens, Split) {
    struct Case {
        std::string line;
        Toks toks;
    };
    const Case cases[] = {
        {"route4 add 10.0.0.0/8 1 2\n", {"route4", "add", "10.0.0.0", "8", "1", "2"}},
        {"a_b/c d", {"a", "b", "c", "d"}},
        {"a  b", {"a", "", "b"}},  // two spaces: an empty token between
        {"a//b\r\n", {"a", "", "b"}},
        {"a b\r\nc d", {"a", "b"}},  // CR ends the line
        {"a b\nc d", {"a", "b"}},
        {std::string("a b\0c d", 7), {"a", "b"}},
        {"a/", {"a", ""}},
        {" x", {"", "x"}},
        {"", {""}},
        {"\n", {""}},
        {"quit", {"quit"}},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.line);
        EXPECT_EQ(p.toks, c.toks) << '"' << c.line << '"';
        EXPECT_TRUE(p.restEmpty) << '"' << c.line << '"';
    }
}

TEST(CommandTokens, CutAfterToken127) {
    auto line = [](int n, const char* end) {
        std::string s;
        for (int i = 0; i < n; i++) s += (i ? " t" : "t") + std::to_string(i);
        return s + end;
    };
    // 128 tokens fit exactly.
    Parsed full = parse(line(128, "\n"));
    ASSERT_EQ(full.toks.size(), 128u);
    EXPECT_EQ(full.toks[127], "t127");
    // 130 separators: token 127 ends where the 128th separator was.
    Parsed cut = parse(line(131, "\n"));
    ASSERT_EQ(cut.toks.size(), 128u);
    EXPECT_EQ(cut.toks[126], "t126");
    EXPECT_EQ(cut.toks[127], "t127");
    // A trailing separator after token 127 does not make a 129th.
    Parsed trailing = parse(line(128, "/"));
    ASSERT_EQ(trailing.toks.size(), 128u);
    EXPECT_EQ(trailing.toks[127], "t127");
}

// Random lines against the rule written out plainly, at every alignment
// of the line in its buffer: tokens, their count, the action, and what the
// tokeniser leaves in the buffer (NULs where the separators and the end
// were, the rest of the text untouched).
TEST(CommandTokens, AgreesWithThePlainRuleAtEveryAlignment) {
    const char alphabet[] = "ab0 /_dxel 9.:\n\r";  // the line ends last
    int cuts = 0;
    uint64_t s = 88172645463325252ull;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return s;
    };
    for (int round = 0; round < 20000; round++) {
        size_t len = next() % 8 ? next() % 48 : next() % 1200;
        std::string text;
        const size_t kinds = round % 3 ? sizeof alphabet - 1 : sizeof alphabet - 3;  // some lines without ends
        for (size_t i = 0; i < len; i++) text += alphabet[next() % kinds];
        if (next() % 4 == 0) text = "x del" + text;
        // The plain rule.
        std::string want = text + '\0';
        std::vector<size_t> starts{0};
        size_t endAt = 0;
        for (size_t i = 0;; i++) {
            char c = want[i];
            if (c == ' ' || c == '/' || c == '_') {
                want[i] = '\0';
                if (starts.size() == size_t(kMaxTokens)) {
                    cuts++;
                    break;
                }
                starts.push_back(i + 1);
            } else if (c == '\0' || c == '\n' || c == '\r') {
                want[i] = '\0';
                endAt = i;
                break;
            }
        }
        const size_t offset = next() % 16;
        // What lies before the line in its block must not count: separators and ends.
        std::vector<char> buf(offset + want.size() + 16, ' ');
        for (size_t i = 0; i < offset; i += 2) buf[i] = '\0';
        std::memcpy(buf.data() + offset, text.c_str(), text.size() + 1);
        char* line = buf.data() + offset;
        cmd_args a;
        parseLine(line, a);
        ASSERT_EQ(size_t(a.ntok), starts.size()) << '"' << text << '"';
        for (size_t i = 0; i < starts.size(); i++) ASSERT_EQ(a.tok[i], line + starts[i]) << i << " \"" << text << '"';
        for (int i = a.ntok; i < kMaxTokens; i++) ASSERT_EQ(a.tok[i], line + endAt) << '"' << text << '"';
        ASSERT_EQ(std::string(line, want.size()), want) << '"' << text << '"';
        ASSERT_EQ(a.del, std::strcmp(a.tok[1], "del") == 0);
    }
    EXPECT_GT(cuts, 50);  // lines long enough to be cut after token 127
}

TEST(CommandTokens, Action) {
    struct Case {
        const char* line;
        bool del;
    };
    const Case cases[] = {
        {"mylabel4 del 100 1 2", true}, {"mylabel4 add 100 1 2", false},
        {"mylabel4 mod 100 1 2", false}, {"mylabel4 delete 100", false},
        {"mylabel4 DEL 100", false},     {"mylabel4 del", true},
        {"mylabel4_del_1", true},        {"mylabel4", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.line).del, c.del) << c.line;
}

TEST(CommandTokens, OnlyLiveWordsAreDispatched) {
    EXPECT_NE(findCommand("quit"), nullptr);
    EXPECT_NE(findCommand("mtu"), nullptr);
    EXPECT_EQ(findCommand("Quit"), nullptr);
    EXPECT_EQ(findCommand("qui"), nullptr);
    EXPECT_EQ(findCommand("quitx"), nullptr);
    EXPECT_EQ(findCommand(""), nullptr);
}

// Generic commands against the fake host: 4 ports, the CPU port 3.
class GenericCommands : public zt::Dataplane {
protected:
    int run(const std::string& line) { return cmd(line); }
    std::string waiting() { return std::string(portStatsBuf, size_t(portStatsLen)); }
    void leaveWaiting(const char* text) {
        std::strcpy(portStatsBuf, text);
        portStatsLen = int32_t(std::strlen(text));
    }
};

TEST_F(GenericCommands, Results) {
    EXPECT_EQ(run("quit\n"), 1);
    EXPECT_EQ(run("quit now please\n"), 1);
    EXPECT_EQ(run("quit"), 1);
    EXPECT_EQ(run("\n"), 0);
    EXPECT_EQ(run(""), 0);
    EXPECT_EQ(run("nosuchword 1 2\n"), 0);
    EXPECT_EQ(run("stats\n"), 0);
    EXPECT_EQ(run(" quit\n"), 0);
    EXPECT_EQ(doOneCommand(nullptr, nullptr), 0);
}

TEST_F(GenericCommands, StatsAndXcvrsReplies) {
    leaveWaiting("stats_beg 1\r\nunsent\r\n");  // a new reply replaces it
    EXPECT_EQ(run("stats 2\n"), 0);
    EXPECT_EQ(waiting(), "stats_beg 2\r\nstats_txt 2 frames 0\r\nstats_end 2\r\n");
    EXPECT_EQ(portStatsBuf[portStatsLen], '\0');

    EXPECT_EQ(run("xcvrs_0\r\n"), 0);
    EXPECT_EQ(waiting(), "xcvrs_beg 0\r\nxcvrs_txt 0 type fake\r\nxcvrs_end 0\r\n");

    // The CPU port is a port like any other.
    run("stats 3");
    EXPECT_EQ(waiting(), "stats_beg 3\r\nstats_txt 3 frames 0\r\nstats_end 3\r\n");
}

TEST_F(GenericCommands, RepliesIgnorePortsOutOfRange) {
    const char* lines[] = {"stats 4", "stats 5", "stats -1", "xcvrs 4", "xcvrs 4294967295",
                           "xcvrs 127", "stats 2147483648"};
    for (const char* l : lines) {
        leaveWaiting("waiting\r\n");
        EXPECT_EQ(run(l), 0);
        EXPECT_EQ(waiting(), "waiting\r\n") << l;
    }
    // A missing or unreadable port reads as port 0.
    run("stats");
    EXPECT_EQ(waiting(), "stats_beg 0\r\nstats_txt 0 frames 0\r\nstats_end 0\r\n");
}

TEST_F(GenericCommands, StateAndMtu) {
    using Calls = std::vector<std::pair<int, int>>;
    run("state 1 1\n");
    run("state 2 0\n");
    run("state 4 1\n");
    run("state -1 1\n");
    run("state 3\n");  // a missing value reads 0
    EXPECT_EQ(zt::host().stateCalls, (Calls{{1, 1}, {2, 0}, {3, 0}}));
    run("mtu 2 1500\n");
    run("mtu_0_9000\n");
    run("mtu 4 1500\n");
    run("mtu 1 4294967295\n");
    EXPECT_EQ(zt::host().mtuCalls, (Calls{{2, 1500}, {0, 9000}, {1, -1}}));
    EXPECT_TRUE(zt::host().sent.empty());
}

TEST_F(GenericCommands, Echo) {
    struct Case {
        const char* line;
        const char* echo;
    };
    const Case cases[] = {
        {"state 1 1\n", "rx: 'state' '1' '1' \n"},
        {"a//b\r\n", "rx: 'a' '' 'b' \n"},
        {"\n", "rx: '' \n"},
        {"route4 add 10.0.0.0/8", "rx: 'route4' 'add' '10.0.0.0' '8' \n"},
    };
    for (const Case& c : cases) {
        printCmds = 1;
        testing::internal::CaptureStdout();
        run(c.line);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.echo);
    }
    printCmds = 0;
    testing::internal::CaptureStdout();
    run("state 1 1\n");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
