// zelko: the data plane process. Opens the ports, loads the forwarding
// library's tables, connects to the controller and runs the library's
// command, counter and console threads beside its own packet threads.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "base/fatal.h"
#include "host/io.h"
#include "host/lib.h"
#include "host/pcap.h"
#include "host/ports.h"
#include "host/xdp.h"

using namespace zhost;

namespace {

constexpr const char* kPortHelp =
    "PORT forms:\n"
    "  udp:LOCAL_IP:LOCAL_PORT:REMOTE_IP:REMOTE_PORT   one Ethernet frame per UDP datagram\n"
    "  raw:IFNAME                                      a Linux interface through AF_PACKET\n"
    "  xdp:IFNAME[:QUEUE]                              a Linux interface through AF_XDP sockets, receiving\n"
    "                                                  on QUEUE (default: on every queue)\n"
    "  pcap:IN[:OUT]                                   frames of the capture IN are received, frames\n"
    "                                                  sent are written to OUT (either may be left out)\n"
    "  A leading NAME= sets the port's name (default: the interface name, or udpN/pcapN for port N).\n"
    "  IPv6 addresses go in brackets: udp:[::1]:20001:[::1]:30001\n"
    "Ports are numbered from 0 in the order given; at most 128. No two ports may share an interface\n"
    "(an AF_XDP queue), a UDP socket (the same local and remote address) or a pcap output file.\n"
    "Signals: SIGTERM and SIGINT stop zelko; SIGHUP, SIGUSR1 and SIGUSR2 are ignored.";

[[noreturn]] void usage(CLI::App& app, const std::string& msg) {
    std::cerr << "zelko: " << msg << "\n\n" << app.help();
    std::exit(2);
}

bool oneWord(const std::string& s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!std::isgraph(c)) return false;
    return true;
}

// At the end nothing may wait for a reader that is not there (standard
// output or error an unread pipe, the console stuck writing to one).
[[noreturn]] void endProcess(int status) {
    zelko::flushStdoutIfFree();
    std::_Exit(status);
}

// Ends the process at once if one of the stop signals (blocked, and
// readable on sigFd) has arrived.
void stopIfSignalled(int sigFd) {
    signalfd_siginfo si;
    if (read(sigFd, &si, sizeof si) != ssize_t(sizeof si)) return;
    zelko::unblockStdStreams();
    std::fprintf(stderr, "zelko: stopping on %s\n", si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
    endProcess(0);
}

// Connects to the controller, retrying while it is still starting. A stop
// signal ends the wait at once, also while a connection attempt is open.
int connectController(const Endpoint& ep, int sigFd) {
    using clock = std::chrono::steady_clock;
    auto giveUp = clock::now() + std::chrono::seconds(5);
    auto msLeft = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - clock::now()).count();
        return int(ms > 0 ? ms : 0);
    };
    int lastErr = 0;
    for (;;) {
        int fd = socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            lastErr = errno;
            break;
        }
        int rc = connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len);
        lastErr = rc == 0 ? 0 : errno;
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {sigFd, POLLIN, 0}};
            while (poll(p, 2, msLeft()) < 0 && errno == EINTR) {
            }
            if (p[1].revents) stopIfSignalled(sigFd);
            socklen_t len = sizeof lastErr;
            if (!p[0].revents) lastErr = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &lastErr, &len) != 0) lastErr = errno;
        }
        if (lastErr == 0) {
            // The library reads and writes the socket through blocking stdio.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        if (clock::now() >= giveUp) break;
        pollfd p{sigFd, POLLIN, 0};
        if (poll(&p, 1, std::min(100, msLeft())) > 0) stopIfSignalled(sigFd);
    }
    std::fprintf(stderr, "zelko: cannot reach the controller at %s: %s (gave up after 5 seconds)\n",
                 ep.text.c_str(), std::strerror(lastErr));
    std::exit(1);
}

bool sameInterface(const std::string& a, const std::string& b) {
    if (a == b) return true;
    unsigned ia = if_nametoindex(a.c_str()), ib = if_nametoindex(b.c_str());
    return ia != 0 && ia == ib;  // an interface's other names
}

bool sameUdpSocket(const PortConfig& a, const PortConfig& b) {
    if (a.local.family() != b.local.family() || a.remote.len != b.remote.len) return false;
    if (std::memcmp(&a.remote.addr, &b.remote.addr, a.remote.len) != 0) return false;
    // A wildcard local address overlaps every other one.
    if (a.local.family() == AF_INET) {
        auto& la = reinterpret_cast<const sockaddr_in&>(a.local.addr);
        auto& lb = reinterpret_cast<const sockaddr_in&>(b.local.addr);
        return la.sin_port == lb.sin_port && (la.sin_addr.s_addr == lb.sin_addr.s_addr ||
                                              la.sin_addr.s_addr == INADDR_ANY || lb.sin_addr.s_addr == INADDR_ANY);
    }
    auto& la = reinterpret_cast<const sockaddr_in6&>(a.local.addr);
    auto& lb = reinterpret_cast<const sockaddr_in6&>(b.local.addr);
    return la.sin6_port == lb.sin6_port &&
           (IN6_ARE_ADDR_EQUAL(&la.sin6_addr, &lb.sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&la.sin6_addr) ||
            IN6_IS_ADDR_UNSPECIFIED(&lb.sin6_addr));
}

// What two port arguments would fight over, or null: one of two ports on
// the same UDP socket (local and remote address) or the same interface (an
// AF_XDP port: the same queue) would never see a frame, and two ports
// writing one capture file would corrupt it. UDP ports that share a local
// address but not the far end are two working connected sockets.
const char* conflict(const PortConfig& a, const PortConfig& b) {
    // An xdp port's program takes the interface's frames before a raw
    // port's socket would see them.
    auto onInterface = [](PortKind k) { return k == PortKind::raw || k == PortKind::xdp; };
    if (a.kind != b.kind)
        return onInterface(a.kind) && onInterface(b.kind) && sameInterface(a.ifname, b.ifname) ? "interface"
                                                                                              : nullptr;
    switch (a.kind) {
    case PortKind::udp:
        return sameUdpSocket(a, b) ? "UDP socket" : nullptr;
    case PortKind::raw:
        return sameInterface(a.ifname, b.ifname) ? "interface" : nullptr;
    case PortKind::xdp:
        // A port without a queue receives on all of them.
        return (a.queue < 0 || b.queue < 0 || a.queue == b.queue) && sameInterface(a.ifname, b.ifname)
                   ? "interface queue"
                   : nullptr;
    case PortKind::pcap:
        return !a.outPath.empty() && a.outPath == b.outPath ? "output file" : nullptr;
    }
    return nullptr;
}

// Applies a command file's lines as a controller's would be, on the
// command thread's buffers, before any port is read. Blank lines and lines
// starting with '#' are skipped; "quit" ends the file.
void applyCommands(FILE* f, const std::string& path, HostThread* command) {
    bindThread(command);
    packet_context ctx{};
    ctx.scar = &command->pool;
    if (initContext(&ctx) != 0) {
        std::fprintf(stderr, "zelko: cannot create a context for the command file\n");
        std::exit(1);
    }
    printCmds = getenv("zelkoNOCMDS") ? 0 : 1;
    // Lines longer than the buffer are taken in pieces, as from a controller.
    static char line[16384];
    while (std::fgets(line, sizeof line, f)) {
        const char* p = line + std::strspn(line, " \t");
        if (*p == '#' || *p == '\n' || *p == '\r' || *p == 0) continue;
        if (doOneCommand(&ctx, line) != 0) break;
    }
    if (std::ferror(f)) {
        std::fprintf(stderr, "zelko: --commands %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(1);
    }
    std::fclose(f);
    std::fflush(stdout);
    bindThread(nullptr);
}

// Without a controller the library still has a control stream: one end of
// a socket pair that nothing writes to, and whose greeting and counter lines
// are read and discarded here.
int noController() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::perror("zelko: socketpair");
        std::exit(1);
    }
    std::thread([fd = sv[1]] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0 || (n < 0 && errno != EINTR)) return;
        }
    }).detach();
    return sv[0];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zelko: the data plane process of a programmable software switch", "zelko"};
    std::string controller = "127.0.0.1:9080", platform = "linux", commands;
    int cpu = -1, threads = 0;
    bool exitWhenDone = false, pace = false;
    std::vector<std::string> portArgs;
    app.add_option("--controller", controller, "controller address, HOST:PORT or [V6]:PORT")
        ->capture_default_str();
    app.add_option("--cpu", cpu, "the port that leads to the controller (default: the last port)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--platform", platform, "platform name in the greeting")->capture_default_str();
    app.add_option("--threads", threads, "packet threads (default: one per port)")->check(CLI::Range(1, 256));
    app.add_option("--commands", commands,
                   "apply the command lines of FILE before any port is read; without --controller, run with "
                   "no controller")
        ->type_name("FILE")
        ->check(CLI::ExistingFile);
    app.add_flag("--exit-when-done", exitWhenDone,
                 "end (status 0) once every pcap input is read and the frames it caused are sent");
    app.add_flag("--pace", pace, "receive pcap inputs at their recorded pace, not as fast as possible");
    app.add_option("PORT", portArgs, "ports, numbered from 0")->required();
    app.footer(kPortHelp);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        usage(app, e.what());
    }

    if (portArgs.size() > ZELKO_MAX_PORTS) usage(app, "at most 128 ports");
    const int n = int(portArgs.size());
    if (cpu < 0) cpu = n - 1;
    if (cpu >= n) usage(app, "--cpu " + std::to_string(cpu) + " names no port (ports are 0 to " + std::to_string(n - 1) + ")");
    if (!oneWord(platform)) usage(app, "--platform must be one word of printable characters");
    Endpoint ctl;
    std::string err;
    const bool withController = commands.empty() || app.count("--controller") > 0;
    if (withController && !parseHostPort(controller, ctl, err)) usage(app, "--controller: " + err);
    std::vector<PortConfig> configs(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        if (!parsePortArg(portArgs[size_t(i)], i, configs[size_t(i)], err))
            usage(app, "port " + std::to_string(i) + " '" + portArgs[size_t(i)] + "': " + err);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < i; j++)
            if (const char* what = conflict(configs[size_t(j)], configs[size_t(i)]))
                usage(app, "port " + std::to_string(i) + " '" + portArgs[size_t(i)] + "' uses the same " + what +
                               " as port " + std::to_string(j) + " '" + portArgs[size_t(j)] + "'");
    if (threads == 0) threads = n;
    // Opened now: the process gives up root when it greets the controller.
    FILE* commandFile = nullptr;
    if (!commands.empty() && !(commandFile = std::fopen(commands.c_str(), "r"))) {
        std::fprintf(stderr, "zelko: --commands %s: %s\n", commands.c_str(), std::strerror(errno));
        return 1;
    }

    // Raw ports share their frames among several sockets when there are
    // more threads than ports, so extra threads have work.
    const int rawQueues = threads > n ? (threads + n - 1) / n : 1;
    std::vector<Queue> queues;
    for (int i = 0; i < n; i++) {
        auto p = std::make_unique<Port>();
        p->cfg = configs[size_t(i)];
        p->number = i;
        bool raw = p->cfg.kind == PortKind::raw;
        if (!openPort(*p, raw ? rawQueues : 1, err)) {
            std::fprintf(stderr, "zelko: cannot open port %d (%s): %s\n", i, p->cfg.text.c_str(), err.c_str());
            return 1;
        }
        if (p->cfg.kind == PortKind::xdp)  // sockets are made by the threads that get the queues
            for (int q : xdpReceiveQueues(*p)) queues.push_back({i, -1, nullptr, q, nullptr});
        else
            for (size_t k = 0; k < p->fds.size(); k++)
                queues.push_back({i, p->fds[k], k < p->rings.size() ? p->rings[k] : nullptr});
        ports[i] = p.release();
    }
    portCount = n;
    if (threads > int(queues.size())) threads = int(queues.size());

    dataPorts = n;
    cpuPort = cpu;
    for (int i = 0; i < n; i++) initIface(i, ports[i]->cfg.name.c_str());
    if (initTables() != 0)
        std::fprintf(stderr, "zelko: the crypto providers did not load; encrypted tunnels and MACsec will not work\n");

    // Buffers for every thread that runs frames: receive slots, a full
    // transmit batch, the context's own buffers and room for copies.
    // Threads with xdp ports also keep fill rings stocked and frames in
    // flight on their transmit rings.
    std::vector<HostThread*> packet(static_cast<size_t>(threads), nullptr);
    for (int t = 0; t < threads; t++) packet[size_t(t)] = new HostThread;
    for (size_t q = 0; q < queues.size(); q++) packet[q % size_t(threads)]->queues.push_back(queues[q]);
    int xdpPorts = 0;
    for (int i = 0; i < n; i++) xdpPorts += ports[i]->cfg.kind == PortKind::xdp;
    for (HostThread* t : packet) {
        int xdpQueues = 0;
        for (const Queue& q : t->queues) xdpQueues += q.xdpQueue >= 0;
        initPool(t->pool, 2 * kBatch + 32 + (xdpPorts ? xdpExtraSlots(xdpQueues, xdpPorts) : 0));
        t->counters = newCounterBlock();
        t->batched = true;
        if (!setupXdpThread(*t, err)) {
            std::fprintf(stderr, "zelko: cannot open %s\n", err.c_str());
            // No thread runs yet: give back the sockets made so far and end
            // as a stop does, the threads' buffers with the process.
            closeXdpPorts();
            endProcess(1);
        }
    }
    // Each packet thread sends to a raw port through a ring of its own (and
    // to an xdp port where it has no socket there).
    for (HostThread* t : packet)
        for (int i = 0; i < n; i++)
            if ((ports[i]->cfg.kind == PortKind::raw || ports[i]->cfg.kind == PortKind::xdp) &&
                !(t->txRing[i] = openTxRing(*ports[i], err)))
                std::fprintf(stderr, "zelko: port %d (%s) sends without a ring: %s\n", i, ports[i]->cfg.text.c_str(),
                             err.c_str());
    auto* command = new HostThread;
    initPool(command->pool, 48);  // the command thread's context, and one for a command file
    command->counters = newCounterBlock();

    // Signals are taken by the main thread alone; a controller that goes
    // away must end the command thread's read, not kill us on a write. A
    // data plane outlives the terminal it was started from, and stray user
    // signals must not take the router down.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sigFd < 0) {
        std::perror("zelko: signalfd");
        return 1;
    }

    int ctlFd = withController ? connectController(ctl, sigFd) : noController();
    commandSock = ctlFd;
    commandScar = &command->pool;
    doNegotiate(platform.c_str());  // drops root: every socket is open by now

    int stopFd = eventfd(0, EFD_CLOEXEC);
    if (stopFd < 0) {
        std::perror("zelko: eventfd");
        return 1;
    }
    if (commandFile) applyCommands(commandFile, commands, command);
    startPcapPorts(pace, exitWhenDone);
    std::thread([command] {
        bindThread(command);
        doSockLoop();
    }).detach();
    if (doStatLoop) std::thread([] { doStatLoop(); }).detach();
    else std::fprintf(stderr, "zelko: this libzelko.so has no counter export (doStatLoop)\n");
    if (doMainLoop) std::thread([] { doMainLoop(); }).detach();
    else std::fprintf(stderr, "zelko: this libzelko.so has no console (doMainLoop)\n");
    if (!processDataPacket) std::fprintf(stderr, "zelko: this libzelko.so does not forward (processDataPacket)\n");
    std::vector<std::thread> workers;
    for (HostThread* t : packet) workers.emplace_back([t, stopFd] { packetLoop(t, stopFd); });

    for (;;) {
        pollfd p{sigFd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
        signalfd_siginfo si;
        if (read(sigFd, &si, sizeof si) == ssize_t(sizeof si)) {
            zelko::unblockStdStreams();
            std::fprintf(stderr, "zelko: stopping on %s\n", si.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM");
            break;
        }
    }
    uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) != sizeof one) std::perror("zelko: eventfd");
    for (auto& w : workers) w.join();
    closePcapPorts();
    closeXdpPorts();
    // The library's threads never return; end without running destructors
    // under their feet.
    endProcess(0);
}
