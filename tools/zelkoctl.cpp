// zelkoctl: the controller end of a zelko data plane, for labs, demos and
// tests. Listens, takes the greeting, sends command files and typed lines,
// shows the counter reports, and owns the far end of the CPU port.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <editline/readline.h>

#include "host/endpoint.h"
#include "tools/decode.h"
#include "tools/report.h"

using zhost::Endpoint;

namespace {

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Output goes through one function so the interactive prompt can be kept
// below it.
bool interactive = false;
void show(const std::string& text) {
    if (interactive) {
        std::fputs("\r\033[K", stdout);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        rl_forced_update_display();
    } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

struct Ctl {
    int conn = -1;
    int cpu = -1;
    pcap_t* pcapDead = nullptr;
    pcap_dumper_t* pcap = nullptr;
    zctl::Reports reports;
    zctl::DropReply drops;
    double statsEvery = 5;
    double nextTable = 0;
    bool greeted = false;
    std::string inbuf;
    std::deque<std::string> pending;  // command file lines, sent after the greeting
    double resumeAt = 0;              // a "sleep" in a command file holds the queue
    bool stdinOpen = true;
    bool quitting = false;
    double quitDeadline = 0;
    std::vector<std::string> portNames;
};

Ctl ctl;

void sendLine(const std::string& line) {
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left) {
        ssize_t n = write(ctl.conn, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            show("zelkoctl: cannot send to the data plane: " + std::string(std::strerror(errno)) + "\n");
            return;
        }
        p += n;
        left -= size_t(n);
    }
}

bool parseHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1 || !std::isxdigit((unsigned char)text[i + 1])) return false;
        out.push_back((unsigned char)v);
    }
    return true;
}

// "cpuout PORT HEX": a packet-out frame through the CPU port.
void cpuOut(const std::vector<std::string>& w) {
    if (ctl.cpu < 0) return show("zelkoctl: cpuout needs --cpu-udp\n");
    std::vector<unsigned char> frame;
    char* end = nullptr;
    unsigned long port = w.size() == 3 ? std::strtoul(w[1].c_str(), &end, 10) : 0;
    if (w.size() != 3 || *end || port > 0x7fffffff || !parseHex(w[2], frame) || frame.size() < 14)
        return show("zelkoctl: usage: cpuout PORT HEXFRAME (a whole Ethernet frame)\n");
    std::vector<unsigned char> out = {(unsigned char)(port >> 24), (unsigned char)(port >> 16),
                                      (unsigned char)(port >> 8), (unsigned char)port};
    out.insert(out.end(), frame.begin(), frame.end());
    if (send(ctl.cpu, out.data(), out.size(), 0) != ssize_t(out.size()))
        show("zelkoctl: cpuout: " + std::string(std::strerror(errno)) + "\n");
}

// One line of a command file or of the keyboard. Returns false on "quit".
bool command(std::string line, bool fromFile) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return true;
    std::vector<std::string> w = zctl::words(line);
    if (w[0] == "cpuout") return cpuOut(w), true;
    // "drops" alone asks for every port's drop reasons.
    if (w[0] == "drops" && w.size() == 1) line = "drops -1";
    if (w[0] == "sleep") {
        double s = w.size() > 1 ? std::atof(w[1].c_str()) : 0;
        if (fromFile) ctl.resumeAt = now() + s;
        else usleep(useconds_t(s * 1e6));
        return true;
    }
    if (fromFile) show("> " + line + "\n");
    sendLine(line);
    return w[0] != "quit";
}

void startQuit() {
    ctl.quitting = true;
    ctl.quitDeadline = now() + 2;
    shutdown(ctl.conn, SHUT_WR);
}

void runPending() {
    while (ctl.greeted && !ctl.pending.empty() && !ctl.quitting && now() >= ctl.resumeAt) {
        std::string line = ctl.pending.front();
        ctl.pending.pop_front();
        if (!command(line, true)) startQuit();
    }
}

void fromDataplane(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!ctl.greeted) {
        std::vector<std::string> w = zctl::words(line);
        if (w.size() >= 3 && w[0] == "portname") {
            int p = std::atoi(w[1].c_str());
            if (p >= 0 && p < 4096) {
                if (ctl.portNames.size() <= size_t(p)) ctl.portNames.resize(size_t(p) + 1);
                ctl.portNames[size_t(p)] = w[2];
                ctl.reports.setPortName(p, w[2]);
            }
        }
        show(line + "\n");
        if (line == "nomore") ctl.greeted = true;
        return;
    }
    if (ctl.statsEvery > 0 && ctl.reports.feed(line, now())) return;
    if (ctl.statsEvery > 0 && ctl.drops.feed(line)) {
        if (ctl.drops.ready()) show(ctl.drops.take());
        return;
    }
    show(line + "\n");
}

void punt(const unsigned char* data, int len) {
    zctl::CpuFrame f;
    if (!zctl::splitCpuFrame(data, len, f)) {
        show("punt: short frame of " + std::to_string(len) + " bytes on the CPU port\n");
        return;
    }
    std::string name = f.port < ctl.portNames.size() ? ctl.portNames[f.port] : "";
    char head[160];
    std::snprintf(head, sizeof head, "%s port %u%s%s len %d %s > %s: ", f.sampled ? "sample" : "punt", f.port,
                  name.empty() ? "" : " ", name.c_str(), f.ethLen, zctl::macText(f.eth + 6).c_str(),
                  zctl::macText(f.eth).c_str());
    show(head + zctl::summarize(f.eth + 12, f.ethLen - 12) + "\n");
    if (ctl.pcap) {
        pcap_pkthdr h{};
        gettimeofday(&h.ts, nullptr);
        h.caplen = h.len = bpf_u_int32(f.ethLen);
        pcap_dump(reinterpret_cast<u_char*>(ctl.pcap), &h, f.eth);
        pcap_dump_flush(ctl.pcap);
    }
}

bool stdinLine = false;
std::string typed;
void onReadline(char* line) {
    if (!line) {
        ctl.stdinOpen = false;
        rl_callback_handler_remove();
        return;
    }
    if (*line) add_history(line);
    typed = line;
    stdinLine = true;
    free(line);
}

int listenOn(const Endpoint& ep) {
    int fd = socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0) return -1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0 || listen(fd, 1) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"zelkoctl: a controller for a zelko data plane", "zelkoctl"};
    std::string listenText = "127.0.0.1:9080", cpuText, pcapFile;
    std::vector<std::string> files;
    app.add_option("--listen", listenText, "address to wait for the data plane on")->capture_default_str();
    app.add_option("--cpu-udp", cpuText, "far end of the CPU port: LOCAL_IP:LOCAL_PORT:REMOTE_IP:REMOTE_PORT");
    app.add_option("--pcap", pcapFile, "write punted frames to this pcap file (needs --cpu-udp)");
    app.add_option("--stats", ctl.statsEvery, "seconds between counter tables; 0 prints the raw lines")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("FILE", files, "command files, sent in order after the greeting")->check(CLI::ExistingFile);
    app.footer(
        "Besides the data plane's commands, lines may be:\n"
        "  cpuout PORT HEXFRAME   send a frame out of PORT through the CPU port\n"
        "  sleep SECONDS          pause before the next line\n"
        "  quit                   forwarded; then zelkoctl ends");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "zelkoctl: " << e.what() << "\n\n" << app.help();
        return 2;
    }
    std::string err;
    Endpoint listenAt;
    if (!zhost::parseHostPort(listenText, listenAt, err)) {
        std::cerr << "zelkoctl: --listen: " << err << "\n";
        return 2;
    }
    if (!pcapFile.empty() && cpuText.empty()) {
        std::cerr << "zelkoctl: --pcap needs --cpu-udp\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    for (const std::string& f : files) {
        std::ifstream in(f);
        if (!in) {
            std::cerr << "zelkoctl: cannot read " << f << "\n";
            return 1;
        }
        for (std::string line; std::getline(in, line);) ctl.pending.push_back(line);
    }
    if (!cpuText.empty()) {
        Endpoint local, remote;
        if (!zhost::parseUdpPair(cpuText, local, remote, err)) {
            std::cerr << "zelkoctl: --cpu-udp: " << err << "\n";
            return 2;
        }
        ctl.cpu = socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ctl.cpu < 0 || bind(ctl.cpu, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0 ||
            connect(ctl.cpu, reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
            std::cerr << "zelkoctl: --cpu-udp " << cpuText << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    if (!pcapFile.empty()) {
        ctl.pcapDead = pcap_open_dead(DLT_EN10MB, 262144);
        ctl.pcap = ctl.pcapDead ? pcap_dump_open(ctl.pcapDead, pcapFile.c_str()) : nullptr;
        if (!ctl.pcap) {
            std::cerr << "zelkoctl: --pcap " << pcapFile << ": "
                      << (ctl.pcapDead ? pcap_geterr(ctl.pcapDead) : "cannot open") << "\n";
            return 1;
        }
    }
    int lfd = listenOn(listenAt);
    if (lfd < 0) {
        std::cerr << "zelkoctl: cannot listen on " << listenText << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    show("zelkoctl: waiting for the data plane on " + listenText + "\n");
    while ((ctl.conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) < 0)
        if (errno != EINTR) {
            std::perror("zelkoctl: accept");
            return 1;
        }
    close(lfd);
    int one = 1;
    setsockopt(ctl.conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    interactive = isatty(0) && isatty(1);
    if (interactive) rl_callback_handler_install("zelkoctl> ", onReadline);
    std::string stdinBuf;
    std::vector<unsigned char> dgram(70000);
    ctl.nextTable = now() + ctl.statsEvery;
    int status = 0;
    for (;;) {
        runPending();
        bool typing = ctl.greeted && ctl.pending.empty() && ctl.stdinOpen && !ctl.quitting;
        pollfd pfd[3] = {{ctl.conn, POLLIN, 0}, {ctl.cpu, POLLIN, 0}, {typing ? 0 : -1, POLLIN, 0}};
        double wake = 1.0;
        if (ctl.statsEvery > 0) wake = std::min(wake, std::max(0.0, ctl.nextTable - now()));
        if (!ctl.pending.empty()) wake = std::min(wake, std::max(0.0, ctl.resumeAt - now()));
        int r = poll(pfd, 3, int(wake * 1000) + 1);
        if (r < 0 && errno != EINTR) {
            std::perror("zelkoctl: poll");
            status = 1;
            break;
        }
        if (ctl.quitting && now() > ctl.quitDeadline) break;
        if (ctl.statsEvery > 0 && now() >= ctl.nextTable) {
            show(ctl.reports.render());
            ctl.nextTable = now() + ctl.statsEvery;
        }
        if (r <= 0) continue;
        if (pfd[0].revents) {
            char buf[65536];
            ssize_t n = read(ctl.conn, buf, sizeof buf);
            if (n <= 0) {
                if (!ctl.quitting) show("zelkoctl: the data plane closed the connection\n");
                break;
            }
            ctl.inbuf.append(buf, size_t(n));
            size_t nl;
            while ((nl = ctl.inbuf.find('\n')) != std::string::npos) {
                fromDataplane(ctl.inbuf.substr(0, nl));
                ctl.inbuf.erase(0, nl + 1);
            }
            if (ctl.inbuf.size() > (1 << 20)) ctl.inbuf.clear();  // no line is that long
        }
        if (ctl.cpu >= 0 && pfd[1].revents) {
            ssize_t n = recv(ctl.cpu, dgram.data(), dgram.size(), MSG_DONTWAIT);
            if (n >= 0) punt(dgram.data(), int(n));
        }
        if (pfd[2].revents) {
            if (interactive) {
                rl_callback_read_char();
                if (stdinLine) {
                    stdinLine = false;
                    if (!command(typed, false)) startQuit();
                }
            } else {
                char buf[4096];
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    ctl.stdinOpen = false;
                } else {
                    stdinBuf.append(buf, size_t(n));
                    size_t nl;
                    while (!ctl.quitting && (nl = stdinBuf.find('\n')) != std::string::npos) {
                        std::string line = stdinBuf.substr(0, nl);
                        stdinBuf.erase(0, nl + 1);
                        if (!command(line, false)) startQuit();
                    }
                }
            }
        }
    }
    if (interactive) rl_callback_handler_remove();
    if (ctl.pcap) pcap_dump_close(ctl.pcap);
    return status;
}
