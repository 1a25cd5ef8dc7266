// Output that never waits for its reader: whole lines or nothing, drops
// counted and said once, and a command thread whose standard output nobody
// reads still runs every command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "control/outqueue.h"
#include "control/stats.h"
#include "tests/fixture/fixture.h"

namespace zt {
namespace {

std::string readAvailable(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return s;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return s;
        s.append(buf, size_t(n));
    }
}

// Standard error into a pipe for the length of a test.
class CaptureStderr {
public:
    CaptureStderr() {
        EXPECT_EQ(pipe2(fds_, O_NONBLOCK), 0);
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fds_[1], 2);
    }
    ~CaptureStderr() { restore(); }
    std::string text() {
        restore();
        return readAvailable(fds_[0]);
    }

private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        close(fds_[1]);
        saved_ = -1;
    }
    int fds_[2];
    int saved_ = -1;
};

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

std::string numbered(int i) {
    char line[128];
    std::snprintf(line, sizeof line, "line %06d %s\r\n", i, std::string(80, 'x').c_str());
    return line;
}

// Lines as they arrive: each must be one of the pushed lines, whole, and
// the numbers must climb.
void expectWholeLinesInOrder(const std::string& got, int pushed, int64_t dropped) {
    size_t at = 0;
    int last = -1, seen = 0;
    while (at < got.size()) {
        size_t end = got.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        std::string line = got.substr(at, end + 2 - at);
        int n = std::atoi(line.c_str() + 5);
        EXPECT_EQ(line, numbered(n));
        EXPECT_GT(n, last);
        last = n;
        seen++;
        at = end + 2;
    }
    EXPECT_EQ(seen + dropped, pushed);
}

TEST(LineQueue, AnUnreadPipeCostsWholeLinesNeverTime) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    CaptureStderr err;
    zelko::LineQueue q(p[1], 8192, "the test stream");
    const int kLines = 1000;
    for (int i = 0; i < kLines; i++) {
        std::string l = numbered(i);
        q.push(l.data(), l.size());
        q.drain();
    }
    EXPECT_GT(q.dropped(), 0);
    EXPECT_LE(q.pending(), 8192u);
    // The reader comes back: what waited arrives, then lines flow again.
    std::string got;
    for (int i = 0; i < 100 && (q.pending() || got.empty()); i++) {
        got += readAvailable(p[0]);
        q.drain();
    }
    got += readAvailable(p[0]);
    std::string l = numbered(kLines);
    q.push(l.data(), l.size());
    q.drain();
    got += readAvailable(p[0]);
    expectWholeLinesInOrder(got, kLines + 1, q.dropped());
    std::string said = err.text();
    EXPECT_EQ(count(said, "zelko: the test stream is not being read; dropping whole lines until it is\n"), 1u) << said;
    EXPECT_EQ(count(said, "zelko: the test stream is read again; " + std::to_string(q.dropped()) +
                              " lines were dropped\n"),
              1u)
        << said;
    close(p[0]);
    close(p[1]);
}

// A socket as the controller's end: sent with MSG_DONTWAIT, the socket's
// own blocking mode untouched (the command thread reads it).
TEST(LineQueue, SocketStaysBlockingForItsOtherUser) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    zelko::LineQueue q(sv[0], 4096, "the socket");
    CaptureStderr err;
    int i = 0;
    for (; q.dropped() == 0 && i < 100000; i++) {
        std::string l = numbered(i);
        q.push(l.data(), l.size());
        q.drain();
    }
    EXPECT_GT(q.dropped(), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    std::string got;
    while (q.pending()) {
        got += readAvailable(sv[1]);
        q.drain();
    }
    got += readAvailable(sv[1]);
    expectWholeLinesInOrder(got, i, q.dropped());
    close(sv[0]);
    close(sv[1]);
}

// A reader that is gone for good: what waited is dropped, not kept.
TEST(LineQueue, AClosedReaderDropsWhatWaits) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    signal(SIGPIPE, SIG_IGN);
    close(p[0]);
    CaptureStderr err;
    zelko::LineQueue q(p[1], 4096, "the closed pipe");
    std::string l = numbered(1);
    q.push(l.data(), l.size());
    q.drain();
    EXPECT_EQ(q.pending(), 0u);
    EXPECT_EQ(q.dropped(), 1);
    close(p[1]);
}

// ---- the counter thread's stream -------------------------------------------

// A controller end whose buffers hold little, so a stop shows at once.
struct SmallSocket {
    int sv[2];
    SmallSocket() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int small = 8192;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~SmallSocket() {
        close(sv[0]);
        close(sv[1]);
    }
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A controller that reads nothing: the thread waits a second for it, keeps
// refilling the punt budget meanwhile, then drops whole lines and goes on.
// When the controller reads again it gets whole lines in order.
TEST(ReportStream, AStoppedControllerCostsLinesNotTheClock) {
    SmallSocket s;
    CaptureStderr err;
    zelko::ReportStream rs(s.sv[0], 64 << 10);
    punts = 0;
    const int kLines = 20000;  // about 2 MB
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLines; i++) std::fputs(numbered(i).c_str(), rs.stream());
    rs.send();
    double took = seconds(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 3.0) << "the writer waited for more than its stall limit";
    EXPECT_EQ(punts, 10) << "the punt budget was not refilled while the writer waited";
    EXPECT_GT(rs.dropped(), 0);

    // Once stalled, further lines do not wait again.
    start = std::chrono::steady_clock::now();
    for (int i = kLines; i < kLines + 1000; i++) std::fputs(numbered(i).c_str(), rs.stream());
    rs.send();
    EXPECT_LT(seconds(start), 0.5);

    std::string got;
    while (rs.pending()) {
        got += readAvailable(s.sv[1]);
        rs.send();
    }
    got += readAvailable(s.sv[1]);
    std::fputs(numbered(kLines + 1000).c_str(), rs.stream());
    rs.send();
    got += readAvailable(s.sv[1]);
    expectWholeLinesInOrder(got, kLines + 1001, rs.dropped());
    EXPECT_EQ(got.substr(got.size() - numbered(kLines + 1000).size()), numbered(kLines + 1000));
    std::string said = err.text();
    EXPECT_EQ(count(said, "counter reports) is not being read"), 1u) << said;
    EXPECT_EQ(count(said, "counter reports) is read again"), 1u) << said;
}

// A controller that reads, only slower than the reports are made, loses
// nothing: the thread waits for it.
TEST(ReportStream, ASlowControllerLosesNothing) {
    SmallSocket s;
    zelko::ReportStream rs(s.sv[0], 64 << 10);
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[32768];
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ssize_t n = recv(s.sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, size_t(n));
        }
    });
    const int kLines = 5000;  // 0.5 MB at about 1.5 MB/s
    for (int i = 0; i < kLines; i++) std::fputs(numbered(i).c_str(), rs.stream());
    rs.send();
    while (rs.pending()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        rs.send();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    reader.join();
    got += readAvailable(s.sv[1]);
    EXPECT_EQ(rs.dropped(), 0);
    expectWholeLinesInOrder(got, kLines, 0);
}

// The command thread with an unread pipe as standard output: every one of
// 10,000 commands runs (a child, so a block shows as a timeout, not a hung
// test), the echo loses whole lines and says so once.
TEST(CommandEcho, AnUnreadStandardOutputStopsNoCommand) {
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        dup2(out[1], 1);
        dup2(err[1], 2);
        resetLibrary(2, 0);
        printCmds = 1;
        packet_context* ctx = nullptr;
        for (int i = 0; i < 10000; i++) {
            // Echo lines of about 100 bytes: a megabyte in all, far more
            // than the pipe and the echo queue hold.
            char line[128];
            std::snprintf(line, sizeof line, "mtu 1 %d %s\n", i + 1, std::string(80, 'p').c_str());
            doOneCommand(ctx, line);
        }
        // The last command ran: its value reached the host.
        _exit(host().mtuCalls.empty() || host().mtuCalls.back().second != 10000 ? 3 : 0);
    }
    close(out[1]);
    close(err[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the commands stopped (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string said = readAvailable(err[0]);
    EXPECT_EQ(count(said, "is not being read; dropping whole lines until it is\n"), 1u) << said;
    // What reached the pipe is whole lines from the first command on (the
    // pipe may end inside the line whose rest was still queued).
    std::string echoed = readAvailable(out[0]);
    if (echoed.rfind("openssl version: ", 0) == 0) echoed.erase(0, echoed.find('\n') + 1);  // from start-up
    ASSERT_GT(echoed.size(), 0u);
    EXPECT_EQ(echoed.rfind("rx: 'mtu' '1' '1' '" + std::string(80, 'p') + "' \n", 0), 0u) << echoed.substr(0, 200);
    echoed.resize(echoed.rfind('\n') + 1);
    for (size_t at = 0; at < echoed.size();) {
        size_t end = echoed.find('\n', at);
        std::string line = echoed.substr(at, end - at);
        EXPECT_EQ(line.rfind("rx: 'mtu' '1' '", 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - 83), "'" + std::string(80, 'p') + "' ") << line;
        at = end + 1;
    }
    close(out[0]);
    close(err[0]);
}

}  // namespace
}  // namespace zt
