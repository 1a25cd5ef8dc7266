// The control session: greeting bytes, the privilege drop, and the command
// thread's end. Everything here changes the process (its user, its exit),
// so it runs in a forked child talking over a real socketpair.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tests/fixture/fixture.h"

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
}

struct ChildResult {
    int status = -1;      // raw wait status
    std::string sock;     // what the child wrote to the control socket
    std::string out;      // its standard output
    std::string err;      // its standard error
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// Runs body in a child whose control socket is one end of a socketpair;
// the parent writes input to the other end, closes its sending side and
// collects everything the child produced.
ChildResult inChild(const std::function<void(int sock)>& body, const std::string& input = "") {
    int sv[2], out[2], err[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        close(out[0]);
        close(err[0]);
        dup2(out[1], 1);
        dup2(err[1], 2);
        body(sv[1]);
        std::fflush(nullptr);
        _exit(0);
    }
    close(sv[1]);
    close(out[1]);
    close(err[1]);
    ChildResult r;
    if (!input.empty()) {
        EXPECT_EQ(write(sv[0], input.data(), input.size()), ssize_t(input.size()));
    }
    shutdown(sv[0], SHUT_WR);
    r.sock = readAll(sv[0]);
    r.out = readAll(out[0]);
    r.err = readAll(err[0]);
    waitpid(pid, &r.status, 0);
    close(sv[0]);
    close(out[0]);
    close(err[0]);
    return r;
}

const char* const kCaps =
    "capabilities packout punting copp acl nat vlan bundle bridge pppoe hairpin gre l2tp l3tp tmux route "
    "mpls vpls evpn eompls gretap pppoetap l2tptap l3tptap tmuxtap ipiptap ipsectap vxlan etherip eoip "
    "sreth ipip pckoudp srv6 pbr qos flwspc mroute duplab bier amt nsh racl inspect sgt vrfysrc gtp loconn "
    "tcpmss ttlset pmtud mpolka polka pwhe mgre pppwhe macsec ipsec openvpn wireguard\r\n";
const char* const kTail =
    "dynrange 128 1073741823\r\nvrfrange 1 1073741823\r\nneirange 4096 1073741823\r\nnomore\r\n";

TEST(ControlSession, Greeting) {
    struct Case {
        int ports;
        int cpu;
        std::string lines;  // between the capabilities and dynrange
    };
    const Case cases[] = {
        {2, 1, "portname 0 eth0\r\nportname 1 eth1\r\ncpuport 1\r\n"},
        {0, 0, "cpuport 0\r\n"},
        {-3, 0, "cpuport 0\r\n"},
    };
    for (const Case& c : cases) {
        ChildResult r = inChild([&](int sock) {
            dataPorts = c.ports;
            cpuPort = c.cpu;
            initIface(0, "eth0");
            initIface(1, "eth1");
            commandSock = sock;
            doNegotiate("p4emu");
        });
        EXPECT_TRUE(r.exitedWith(0)) << r.err;
        EXPECT_EQ(r.sock, std::string("platform zelko/p4emu\r\n") + kCaps + c.lines + kTail);
    }
}

// A host that claims more ports than there are name slots: the greeting
// names the 128 slots and reads nothing beyond them.
TEST(ControlSession, GreetingNamesNoPortBeyondTheSlots) {
    ChildResult r = inChild([](int sock) {
        dataPorts = ZELKO_MAX_PORTS + 2;
        for (int p = 0; p < ZELKO_MAX_PORTS; p++) initIface(p, ("e" + std::to_string(p)).c_str());
        commandSock = sock;
        doNegotiate("x");
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.err;
    EXPECT_NE(r.sock.find("portname 127 e127\r\ncpuport "), std::string::npos);
    EXPECT_EQ(r.sock.find("portname 128"), std::string::npos);
}

TEST(ControlSession, GreetingNeedsAnOpenSocket) {
    ChildResult r = inChild([](int sock) {
        commandSock = -1;
        doNegotiate("x");
    });
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.err.rfind("failed to open file: ", 0), 0u) << r.err;
    EXPECT_EQ(r.sock, "");
}

// As root the session runs as user 1 and group 1, with no supplementary
// group left that could reach root's files. An unprivileged process keeps
// its identity.
TEST(ControlSession, DropsPrivileges) {
    bool root = geteuid() == 0;
    uid_t uid = getuid();
    gid_t gid = getgid();
    ChildResult r = inChild([&](int sock) {
        if (root) {
            gid_t rootGroups[] = {0, 4};
            if (setgroups(2, rootGroups) != 0) _exit(14);
        }
        commandSock = sock;
        doNegotiate("x");
        gid_t groups[8];
        int n = getgroups(8, groups);
        uid_t ru, eu, su;
        gid_t rg, eg, sg;
        getresuid(&ru, &eu, &su);
        getresgid(&rg, &eg, &sg);
        if (root) {
            if (ru != 1 || eu != 1 || su != 1) _exit(10);
            if (rg != 1 || eg != 1 || sg != 1) _exit(11);
            if (n != 0) _exit(12);
        } else if (ru != uid || rg != gid) {
            _exit(13);
        }
        _exit(0);
    });
    EXPECT_TRUE(r.exitedWith(0)) << "status " << r.status << " " << r.err;
    EXPECT_EQ(r.sock.rfind("platform zelko/x\r\n", 0), 0u);
}

// Root that lacks the right to change its identity must not go on as
// root: the process ends before it greets the controller.
TEST(ControlSession, EndsWhenRootCannotDrop) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        uint32_t capsRemoved;
        const char* message;
    };
    const Case cases[] = {
        {(1u << CAP_SETGID) | (1u << CAP_SETUID), "failed to drop supplementary groups: "},
        {1u << CAP_SETUID, "failed to switch to user 1: "},
    };
    for (const Case& c : cases) {
        ChildResult r = inChild([&](int sock) {
            __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            if (syscall(SYS_capget, &hdr, data) != 0) _exit(20);
            data[0].effective &= ~c.capsRemoved;
            data[0].permitted &= ~c.capsRemoved;
            data[0].inheritable &= ~c.capsRemoved;
            if (syscall(SYS_capset, &hdr, data) != 0) _exit(21);
            commandSock = sock;
            doNegotiate("x");
            _exit(0);
        });
        EXPECT_TRUE(r.exitedWith(EXIT_FAILURE)) << "status " << r.status << " " << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.sock, "");
    }
}

// The command thread in a child: the fake host gives it its buffers.
ChildResult runLoop(const std::string& input, const char* nocmds) {
    return inChild(
        [&](int sock) {
            if (nocmds) setenv("zelkoNOCMDS", nocmds, 1);
            else unsetenv("zelkoNOCMDS");
            dataPorts = 4;
            commandRx = fdopen(sock, "r");
            doSockLoop();
            _exit(0);  // not reached
        },
        input);
}

TEST(ControlSession, LoopEndsWithTheStream) {
    ChildResult r = runLoop("state 1 1\n", nullptr);
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.err.rfind("command thread exited: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "rx: 'state' '1' '1' \n");
}

TEST(ControlSession, LoopEndsOnQuit) {
    ChildResult r = runLoop("mtu 1 1500\nquit\nstate 1 1\n", nullptr);
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.err.rfind("command thread exited: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "rx: 'mtu' '1' '1500' \nrx: 'quit' \n");  // nothing after quit runs
}

// Lines that arrive together are echoed together; every one of them, in
// order, including the last of the burst and the line that ends the session.
TEST(ControlSession, EchoOfABurstIsWholeAndInOrder) {
    std::string input, want;
    for (int i = 0; i < 2000; i++) {
        input += "state 1 " + std::to_string(i) + "\n";
        want += "rx: 'state' '1' '" + std::to_string(i) + "' \n";
    }
    ChildResult r = runLoop(input + "quit\nstate 2 2\n", nullptr);
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.out, want + "rx: 'quit' \n");
}

TEST(ControlSession, EchoOffWithNoCmds) {
    for (const char* value : {"", "1"}) {
        ChildResult r = runLoop("state 1 1\nquit\n", value);
        EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
        EXPECT_EQ(r.out, "") << "zelkoNOCMDS=" << value;
        EXPECT_EQ(r.err.rfind("command thread exited: ", 0), 0u) << r.err;
    }
}

// A line longer than the read buffer is executed piece by piece, so a
// command word that starts a later piece runs on its own.
TEST(ControlSession, LongLineRunsInPieces) {
    std::string line(16383, 'x');
    ChildResult r = runLoop(line + "quit\nstate 1 1\n", nullptr);
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.out, "rx: '" + line + "' \nrx: 'quit' \n");
}

TEST(ControlSession, LoopNeedsItsContext) {
    ChildResult r = inChild([](int sock) {
        zt::host().poolLeft = 0;
        commandRx = fdopen(sock, "r");
        doSockLoop();
    });
    EXPECT_TRUE(r.exitedWith(EXIT_FAILURE));
    EXPECT_EQ(r.err.rfind("error initializing context: ", 0), 0u) << r.err;
}

}  // namespace
