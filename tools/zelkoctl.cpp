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
#include <algorithm>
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
#include "tools/views.h"

using zhost::Endpoint;

namespace {

// Seconds on the steady clock, which a change of the system time does not move. Every deadline
// here (nextTable, resumeAt, quitDeadline) is on this clock, so compare them only with now().
double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch, for the time stamped into JSON reports. It can jump when the
// system time is set, so it must not be used for deadlines.
double wallClock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Output goes through one function so the interactive prompt can be kept
// below it. With --json standard output carries JSON lines only, and the
// texts meant for people go to standard error.
bool interactive = false;
// Set by the --json flag while the options are parsed, before the first call of show().
bool json = false;
// The text must bring its own line end; in interactive mode the prompt is redrawn right after it.
void show(const std::string& text) {
    if (json) {
        std::fputs(text.c_str(), stderr);
        return;
    }
    if (interactive) {
        // Back to column 0 and erase to the end of the line, so the text replaces the prompt. The
        // forced redisplay below then brings back the prompt with whatever was half typed.
        std::fputs("\r\033[K", stdout);
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        rl_forced_update_display();
    } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

// Flushed for each object, so a script reading from a pipe gets it at once and not when a buffer
// fills.
void showJson(const std::string& object) {
    std::fputs((object + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// A command file line, and where it came from for messages.
struct FileLine {
    std::string text;
    std::string file;
    // Counts from 1 and includes blank and comment lines, so it matches what an editor shows.
    int number = 0;
};

// The state of the one session. The poll loop in main and the functions it calls share it on a
// single thread, so there is no locking.
struct Ctl {
    int conn = -1;
    // Stays -1 without --cpu-udp; poll() skips a negative descriptor, and parseCpuOut refuses
    // packet-outs.
    int cpu = -1;
    // A pcap handle with no capture behind it. It only gives the dump file its link type and
    // snapshot length.
    pcap_t* pcapDead = nullptr;
    pcap_dumper_t* pcap = nullptr;
    zctl::Reports reports;
    zctl::DropReasons drops;    // the latest drop reasons, for the views
    zctl::DropReply dropReply;  // a typed "drops": its reply as a table
    bool dropsView = false;     // "show drops" waits for the reply it asked for
    std::vector<zctl::View> views = {zctl::View::ports, zctl::View::counters};
    size_t top = 10;
    // 0 turns the periodic tables off, and fromDataplane then lets the counter lines through
    // unparsed.
    double statsEvery = 5;
    double nextTable = 0;
    // Set by the "nomore" line. Until then no file line is sent and standard input is not read.
    bool greeted = false;
    // Bytes received after the last line end: the start of a line whose rest is still to come.
    std::string inbuf;
    std::deque<FileLine> pending;  // command file lines, sent after the greeting
    // The greeting as it came, for the JSON greeting object.
    std::string platform, capabilities, cpuport;
    // A reply being gathered ("stats_beg 1" ... "stats_end 1") for --json.
    std::string replyKind, replyPort;
    std::vector<std::string> replyLines;
    double resumeAt = 0;              // a "sleep" in a command file holds the queue
    bool stdinOpen = true;
    // Set by startQuit: no more commands are read or sent, but replies are still received until
    // the peer closes or quitDeadline passes.
    bool quitting = false;
    double quitDeadline = 0;
    // Indexed by port number; numbers the greeting skipped hold an empty name.
    std::vector<std::string> portNames;
};

Ctl ctl;

// Sends the line and its line end in full, or reports the error and returns false. A write may
// take only part of the data, so the loop goes on from where it stopped. The session is not ended
// here on failure; the read side of the main loop notices a closed connection.
bool sendLine(const std::string& line, const FileLine* from = nullptr) {
    std::string out = line + "\n";
    const char* p = out.data();
    size_t left = out.size();
    while (left) {
        ssize_t n = write(ctl.conn, p, left);
        // A signal arrived before a byte was written; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string where = from ? from->file + ":" + std::to_string(from->number) + ": " : "";
            show("zelkoctl: " + where + "cannot send to the data plane: " + std::string(std::strerror(errno)) + "\n");
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

// Two digits make a byte: "0a1f" appends 0x0a and 0x1f. An odd length is refused at once, but on a
// later failure the bytes already decoded stay in out, so callers must not use it after false.
bool parseHex(const std::string& text, std::vector<unsigned char>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v;
        // "%2x" is content with one digit, so the second character is checked by itself: "1g"
        // would otherwise be read as 1.
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1 || !std::isxdigit((unsigned char)text[i + 1])) return false;
        out.push_back((unsigned char)v);
    }
    return true;
}

// "cpuout PORT HEX" parsed; the reason when it cannot be sent.
std::string parseCpuOut(const std::vector<std::string>& w, unsigned long& port, std::vector<unsigned char>& frame) {
    // Stays null unless there are exactly three words. The size test therefore has to come first
    // in the condition below, before *end and w[1] are looked at.
    char* end = nullptr;
    port = w.size() == 3 ? std::strtoul(w[1].c_str(), &end, 10) : 0;
    // strtoul accepts a minus sign and wraps the value, hence the separate test for it. 14 bytes
    // is an Ethernet header: two addresses of 6 and a type of 2.
    if (w.size() != 3 || *end || w[1][0] == '-' || port > 0x7fffffff || !parseHex(w[2], frame) || frame.size() < 14)
        return "usage: cpuout PORT HEXFRAME (a port number and a whole Ethernet frame in hex)";
    if (ctl.cpu < 0) return "cpuout needs --cpu-udp";
    return "";
}

// "sleep SECONDS" parsed; the reason when it cannot be used.
std::string parseSleep(const std::vector<std::string>& w, double& secs) {
    char* end = nullptr;
    secs = w.size() == 2 ? std::strtod(w[1].c_str(), &end) : -1;
    // Written as a negated range because strtod also reads "nan": each comparison with it is
    // false, so the negation refuses it.
    if (w.size() != 2 || *end || !(secs >= 0 && secs <= 86400)) return "usage: sleep SECONDS (0 to 86400)";
    return "";
}

// "show VIEW [N]" parsed.
std::string parseShow(const std::vector<std::string>& w, zctl::View& v, size_t& n) {
    // Without N the view gets the --top value.
    n = ctl.top;
    if (w.size() < 2 || w.size() > 3 || !zctl::viewByName(w[1], v))
        return "usage: show VIEW [N], VIEW one of " + zctl::viewList();
    if (w.size() == 3) {
        char* end = nullptr;
        long x = std::strtol(w[2].c_str(), &end, 10);
        // *end catches trailing text such as "12x". A number too big for long comes back as
        // LONG_MAX, which the range refuses.
        if (*end || x < 1 || x > 100000) return "show: N must be a number from 1 to 100000";
        n = size_t(x);
    }
    return "";
}

// Why a line cannot go to the data plane as it is; empty when it can. The
// data plane reads at most 16383 bytes a line and runs a longer one in
// pieces, each as a command of its own.
std::string lineProblem(const std::string& line) {
    // The 1 is the line end sendLine adds: 16382 bytes of text make 16383 and pass, 16383 make
    // 16384 and do not.
    if (line.size() + 1 > 16383)
        return "line of " + std::to_string(line.size()) + " bytes; the data plane takes at most 16382";
    for (size_t i = 0; i < line.size(); i++) {
        unsigned char c = (unsigned char)line[i];
        // Tabs pass as separators. With the unsigned type, bytes from 0x80 up, as in UTF-8 text,
        // are not taken for control characters.
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            char b[96];
            std::snprintf(b, sizeof b, "control character 0x%02x at column %zu", c, i + 1);
            return b;
        }
    }
    std::vector<std::string> w = zctl::words(line);
    // Past this point come the commands zelkoctl carries out itself. They are checked with the
    // same parsers command() uses, which is why command() may ignore what parseSleep and parseShow
    // return. Anything else is left for the data plane to judge.
    if (w.empty()) return "";
    if (w[0] == "cpuout") {
        unsigned long port;
        std::vector<unsigned char> frame;
        return parseCpuOut(w, port, frame);
    }
    if (w[0] == "sleep") {
        double secs;
        return parseSleep(w, secs);
    }
    if (w[0] == "show") {
        zctl::View v;
        size_t n;
        return parseShow(w, v, n);
    }
    return "";
}

void showView(zctl::View v, size_t n) {
    // In JSON an object is printed even when nothing has been counted, so a script gets an answer
    // to each view it asks for.
    if (json) return showJson(zctl::renderJson({v}, ctl.reports, ctl.drops, n, wallClock()));
    std::string text = zctl::renderView(v, ctl.reports, ctl.drops, n);
    show(text.empty() ? std::string("(no ") + zctl::viewName(v) + " counted yet)\n" : text);
}

// "cpuout PORT HEX": a packet-out frame through the CPU port.
void cpuOut(const std::vector<std::string>& w) {
    std::vector<unsigned char> frame;
    unsigned long port = 0;
    if (std::string why = parseCpuOut(w, port, frame); !why.empty()) return show("zelkoctl: " + why + "\n");
    // On the CPU port the frame follows its port number as four bytes, most significant first:
    // port 258 becomes 00 00 01 02.
    std::vector<unsigned char> out = {(unsigned char)(port >> 24), (unsigned char)(port >> 16),
                                      (unsigned char)(port >> 8), (unsigned char)port};
    out.insert(out.end(), frame.begin(), frame.end());
    // The socket is a connected datagram socket, so this one call sends prefix and frame as one
    // datagram and needs no address.
    if (send(ctl.cpu, out.data(), out.size(), 0) != ssize_t(out.size()))
        show("zelkoctl: cpuout: " + std::string(std::strerror(errno)) + "\n");
}

// One line of a command file or of the keyboard. Returns false on "quit".
bool command(std::string line, const FileLine* from) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') return true;
    // File lines passed this check in main already; typed ones meet it here first. A refused line
    // returns true, because a typing mistake must not end the session.
    if (std::string why = lineProblem(line); !why.empty()) {
        std::string where = from ? from->file + ":" + std::to_string(from->number) + ": " : "";
        show("zelkoctl: " + where + why + "; not sent\n");
        return true;
    }
    std::vector<std::string> w = zctl::words(line);
    if (w[0] == "cpuout") return cpuOut(w), true;
    // "drops" alone asks for every port's drop reasons. With --json the
    // reply is shown as the drops view.
    if (w[0] == "drops" && w.size() == 1) line = "drops -1";
    // Makes fromDataplane print the drops view when "drops_end" arrives, since with --json it
    // swallows the separate drops lines.
    if (w[0] == "drops" && json) ctl.dropsView = true;
    if (w[0] == "sleep") {
        double s = 0;
        parseSleep(w, s);
        // From a file only the queue is held: runPending stops until this time while the main loop
        // goes on receiving replies and printing tables.
        if (from) ctl.resumeAt = now() + s;
        else usleep(useconds_t(s * 1e6));
        return true;
    }
    if (w[0] == "show") {
        zctl::View v;
        size_t n;
        parseShow(w, v, n);
        // Drop reasons are asked for; the view follows with the reply.
        if (v == zctl::View::drops && ctl.greeted && sendLine("drops -1", from)) {
            // The view waits for "drops_end" in fromDataplane. Before the greeting, or when the
            // request could not be sent, control falls through and the view is shown with the
            // reasons already known.
            ctl.dropsView = true;
            return true;
        }
        showView(v, n);
        return true;
    }
    // Only file lines are echoed; typed ones are on the terminal already. Keys are masked in the
    // echo, while sendLine below gets the full line.
    if (from) show("> " + zctl::withoutKeys(line) + "\n");
    sendLine(line, from);
    // "quit" is sent first and reported second, so the data plane has it before the caller shuts
    // the sending side.
    return w[0] != "quit";
}

// Closes only the sending direction. Replies to the last commands can still arrive, and the main
// loop ends when the peer closes or after two seconds, whichever is first.
void startQuit() {
    ctl.quitting = true;
    ctl.quitDeadline = now() + 2;
    shutdown(ctl.conn, SHUT_WR);
}

void runPending() {
    // All conditions are tested again for each line, since the line just run may have changed
    // them: "sleep 3" moves resumeAt three seconds ahead, and the lines after it stay queued until
    // main calls this again.
    while (ctl.greeted && !ctl.pending.empty() && !ctl.quitting && now() >= ctl.resumeAt) {
        // A copy, because pop_front destroys the element while command() still needs its text,
        // file and number.
        FileLine line = ctl.pending.front();
        ctl.pending.pop_front();
        if (!command(line.text, &line)) startQuit();
    }
}

// Built once, when "nomore" arrives. Ports are listed by index, so a greeting that names only port
// 2 also lists 0 and 1 with empty names. Without a "cpuport" line that value is null.
std::string greetingJson() {
    std::string o = "{\"type\":\"greeting\",\"platform\":" + zctl::jsonString(ctl.platform) + ",\"capabilities\":[";
    bool firstWord = true;
    for (const std::string& c : zctl::words(ctl.capabilities)) {
        o += (firstWord ? "" : ",") + zctl::jsonString(c);
        firstWord = false;
    }
    o += "],\"ports\":[";
    for (size_t p = 0; p < ctl.portNames.size(); p++)
        o += (p ? "," : "") + std::string("{\"port\":") + std::to_string(p) + ",\"name\":" +
             zctl::jsonString(ctl.portNames[p]) + "}";
    return o + "],\"cpuport\":" + (ctl.cpuport.empty() ? "null" : ctl.cpuport) + "}";
}

// Replies come as KIND_beg PORT, KIND_txt PORT TEXT..., KIND_end PORT; with
// --json each becomes one object. Any other line is passed on as it is.
void replyJson(const std::string& line) {
    // Gathers one reply at a time in replyKind, replyPort and replyLines; an empty replyKind means
    // none is open.
    std::vector<std::string> w = zctl::words(line);
    // The word without its suffix, or empty if it does not end in it: "stats_beg" gives "stats",
    // and a bare "_beg" gives nothing.
    auto kindOf = [](const std::string& word, const char* suffix) {
        size_t n = std::strlen(suffix);
        return word.size() > n && word.compare(word.size() - n, n, suffix) == 0 ? word.substr(0, word.size() - n)
                                                                               : std::string();
    };
    if (w.size() == 2 && !kindOf(w[0], "_beg").empty()) {
        // A new beginning replaces a reply that never got its end; the lines gathered for that one
        // are dropped.
        ctl.replyKind = kindOf(w[0], "_beg");
        ctl.replyPort = w[1];
        ctl.replyLines.clear();
        return;
    }
    if (!ctl.replyKind.empty() && w.size() >= 2 && w[0] == ctl.replyKind + "_txt" && w[1] == ctl.replyPort) {
        // Cut from the original line and not joined from the words, so spacing inside the text
        // survives. In "stats_txt 1 rx 42" the search starts at 9, behind the kind, finds the port
        // at 10, and the text "rx 42" starts at 12.
        size_t at = line.find(w[1], w[0].size()) + w[1].size();
        size_t text = line.find_first_not_of(' ', at);
        ctl.replyLines.push_back(text == std::string::npos ? "" : line.substr(text));
        return;
    }
    if (!ctl.replyKind.empty() && w.size() == 2 && w[0] == ctl.replyKind + "_end" && w[1] == ctl.replyPort) {
        std::string o = "{\"type\":" + zctl::jsonString(ctl.replyKind) + ",\"port\":" + zctl::jsonString(w[1]) +
                        ",\"values\":{";
        bool firstLine = true;
        for (const std::string& l : ctl.replyLines) {
            // The first space parts name from value, so "rx 42" becomes "rx":"42". Values are
            // written as strings, and a line with no space gets an empty one.
            size_t sp = l.find(' ');
            o += (firstLine ? "" : ",") + zctl::jsonString(l.substr(0, sp)) + ":" +
                 zctl::jsonString(sp == std::string::npos ? "" : l.substr(sp + 1));
            firstLine = false;
        }
        // Closes the reply; a stray line of the same kind after this is passed on as a plain line.
        ctl.replyKind.clear();
        return showJson(o + "}}");
    }
    showJson("{\"type\":\"line\",\"text\":" + zctl::jsonString(line) + "}");
}

// Takes one line without its line end. The order of the steps matters: greeting lines are used up
// first, then the drop reasons are noted, then the counter reports may swallow the line, and only
// what is left is printed.
void fromDataplane(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!ctl.greeted) {
        std::vector<std::string> w = zctl::words(line);
        // 9 is "platform" and its space, 13 below is "capabilities" and its space. The min keeps
        // substr from throwing when the word stands alone.
        if (!w.empty() && w[0] == "platform") ctl.platform = line.substr(std::min(line.size(), size_t(9)));
        if (!w.empty() && w[0] == "capabilities") ctl.capabilities = line.substr(std::min(line.size(), size_t(13)));
        if (w.size() == 2 && w[0] == "cpuport") ctl.cpuport = w[1];
        if (w.size() >= 3 && w[0] == "portname") {
            int p = std::atoi(w[1].c_str());
            // The bound keeps one odd port number from growing the vector without limit.
            if (p >= 0 && p < 4096) {
                if (ctl.portNames.size() <= size_t(p)) ctl.portNames.resize(size_t(p) + 1);
                ctl.portNames[size_t(p)] = w[2];
                ctl.reports.setPortName(p, w[2]);
            }
        }
        if (!json) show(line + "\n");
        if (line == "nomore") {
            // Opens the gates: on its next turn the main loop starts on the queued file lines, and
            // after them on standard input.
            ctl.greeted = true;
            if (json) showJson(greetingJson());
        }
        return;
    }
    // The result is ignored on purpose: the line is recorded for the views and still goes on to be
    // handled as a reply below.
    ctl.drops.feed(line, now());
    // With --stats 0 the reports are not fed, so counter lines reach the output as they came.
    if (ctl.statsEvery > 0 && ctl.reports.feed(line, now())) return;
    std::vector<std::string> w = zctl::words(line);
    // By now every reason line of this reply has been through drops.feed, so the view is up to
    // date. The reply gathered as a table is taken and not shown, as the view stands in its place.
    if (w.size() == 2 && w[0] == "drops_end" && ctl.dropsView) {
        ctl.dropsView = false;
        ctl.dropReply.take();
        return showView(zctl::View::drops, ctl.top);
    }
    if (json) {
        if (!w.empty() && w[0].rfind("drops_", 0) == 0) return;  // shown with the drops view
        return replyJson(line);
    }
    if (ctl.statsEvery > 0 && ctl.dropReply.feed(line)) {
        if (ctl.dropReply.ready()) show(ctl.dropReply.take());
        return;
    }
    show(line + "\n");
}

// Handles one datagram from the CPU port: prints a one-line summary or a JSON object, and in both
// modes adds the frame to the pcap file if there is one.
void punt(const unsigned char* data, int len) {
    zctl::CpuFrame f;
    if (!zctl::splitCpuFrame(data, len, f)) {
        show("punt: short frame of " + std::to_string(len) + " bytes on the CPU port\n");
        return;
    }
    // Empty when the greeting gave no name for this port.
    std::string name = f.port < ctl.portNames.size() ? ctl.portNames[f.port] : "";
    // Skips the destination and source addresses, 6 bytes each, so the summary starts at the
    // EtherType or VLAN tag.
    std::string summary = zctl::summarize(f.eth + 12, f.ethLen - 12);
    if (json) {
        showJson(std::string("{\"type\":") + (f.sampled ? "\"sample\"" : "\"punt\"") +
                 ",\"port\":" + std::to_string(f.port) + ",\"name\":" + zctl::jsonString(name) +
                 ",\"len\":" + std::to_string(f.ethLen) + ",\"src\":" + zctl::jsonString(zctl::macText(f.eth + 6)) +
                 ",\"dst\":" + zctl::jsonString(zctl::macText(f.eth)) + ",\"summary\":" +
                 zctl::jsonString(summary) + "}");
    }
    char head[160];
    // snprintf cuts an overlong port name to fit the buffer. The summary is appended as a string
    // afterwards and is not cut.
    std::snprintf(head, sizeof head, "%s port %u%s%s len %d %s > %s: ", f.sampled ? "sample" : "punt", f.port,
                  name.empty() ? "" : " ", name.c_str(), f.ethLen, zctl::macText(f.eth + 6).c_str(),
                  zctl::macText(f.eth).c_str());
    if (!json) show(head + summary + "\n");
    if (ctl.pcap) {
        pcap_pkthdr h{};
        // The time of receipt here, as no time is taken from the datagram.
        gettimeofday(&h.ts, nullptr);
        // Equal lengths mark the frame as captured whole. Only the Ethernet part is written, so
        // ordinary pcap readers can open the file.
        h.caplen = h.len = bpf_u_int32(f.ethLen);
        pcap_dump(reinterpret_cast<u_char*>(ctl.pcap), &h, f.eth);
        // Flushed for each frame, so the file can be read while zelkoctl is still running.
        pcap_dump_flush(ctl.pcap);
    }
}

// Typed lines are kept across sessions in ~/.zelkoctl_history (or the file
// ZELKOCTL_HISTORY names).
std::string historyFile() {
    // The variable wins over HOME, and set to nothing it turns the file off: callers neither read
    // nor write history when the name is empty.
    if (const char* f = getenv("ZELKOCTL_HISTORY")) return f;
    if (const char* home = getenv("HOME")) return std::string(home) + "/.zelkoctl_history";
    return "";
}

// Hands a finished line from onReadline to the main loop, which runs the command after the
// callback has returned.
bool stdinLine = false;
std::string typed;
void onReadline(char* line) {
    // A null line is end of input (Ctrl-D on an empty line). The session goes on and still shows
    // reports; only the reading of the keyboard stops.
    if (!line) {
        ctl.stdinOpen = false;
        rl_callback_handler_remove();
        return;
    }
    // A line that carries keys is not kept: the history file is plain text.
    if (*line && zctl::withoutKeys(line) == line) {
        add_history(line);
        std::string h = historyFile();
        // The file is written after every kept line and not at exit, so an abrupt end loses no
        // history.
        if (!h.empty()) write_history(h.c_str());
    }
    // Copied before the free below: the line was allocated by the library and belongs to this
    // callback.
    typed = line;
    stdinLine = true;
    free(line);
    // libedit hands the terminal back in cooked mode with each line; keys
    // typed before the next read would then be held and echoed by the
    // terminal until Enter, unedited. Installing the handler again puts the
    // terminal back into raw mode at once.
    rl_callback_handler_install("zelkoctl> ", onReadline);
}

// Returns the listening socket, or -1 with errno telling why, which main prints.
int listenOn(const Endpoint& ep) {
    int fd = socket(ep.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd < 0) return -1;
    // Lets zelkoctl be started again at once while connections of the last run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) != 0 || listen(fd, 1) != 0) {
        // close() may change errno, and the caller needs the one from bind or listen.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

// Returns 2 for wrong options, 1 when a file, socket or poll fails, and 0 after a normal end.
// Everything that can be checked beforehand comes before the wait for the data plane.
int main(int argc, char** argv) {
    CLI::App app{"zelkoctl: a controller for a zelko data plane", "zelkoctl"};
    std::string listenText = "127.0.0.1:9080", cpuText, pcapFile, showText;
    std::vector<std::string> files;
    app.add_option("--listen", listenText, "address to wait for the data plane on")->capture_default_str();
    app.add_option("--cpu-udp", cpuText, "far end of the CPU port: LOCAL_IP:LOCAL_PORT:REMOTE_IP:REMOTE_PORT");
    app.add_option("--pcap", pcapFile, "write punted frames to this pcap file (needs --cpu-udp)");
    app.add_option("--stats", ctl.statsEvery, "seconds between counter tables; 0 prints the raw lines")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 86400.0));
    app.add_option("--show", showText,
                   "what each report shows, a comma-separated list of: " + zctl::viewList() +
                       " (default: ports,counters)")
        ->type_name("VIEWS");
    app.add_option("--top", ctl.top, "routes in the busiest-routes view")
        ->capture_default_str()
        ->check(CLI::Range(1, 100000));
    app.add_flag("--json", json, "print every report as one JSON object per line; messages go to standard error");
    app.add_option("FILE", files, "command files, sent in order after the greeting")->check(CLI::ExistingFile);
    app.footer(
        "Besides the data plane's commands, lines may be:\n"
        "  cpuout PORT HEXFRAME   send a frame out of PORT through the CPU port\n"
        "  sleep SECONDS          pause before the next line\n"
        "  show VIEW [N]          print a view now: " + zctl::viewList() + "\n"
        "  quit                   forwarded; then zelkoctl ends");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help arrives as an exception too, with exit code 0, and is printed the normal way.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::cerr << "zelkoctl: " << e.what() << "\n\n" << app.help();
        return 2;
    }
    if (!showText.empty()) {
        // The list replaces the default views and does not add to them.
        ctl.views.clear();
        std::string item;
        // "<=" lets a trailing comma yield one last empty item, so it is looked up like any other.
        // For "routes,drops" the comma is at 6, the next item starts at 7, and with no further
        // comma the loop ends.
        for (size_t at = 0; at <= showText.size();) {
            size_t comma = showText.find(',', at);
            item = showText.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            zctl::View v;
            if (!zctl::viewByName(item, v)) {
                std::cerr << "zelkoctl: --show: no view '" << item << "' (views: " << zctl::viewList() << ")\n";
                return 2;
            }
            ctl.views.push_back(v);
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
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
    // Without this, writing to a closed connection would kill the process; now write() fails and
    // sendLine reports it.
    signal(SIGPIPE, SIG_IGN);
    if (!cpuText.empty()) {
        Endpoint local, remote;
        if (!zhost::parseUdpPair(cpuText, local, remote, err)) {
            std::cerr << "zelkoctl: --cpu-udp: " << err << "\n";
            return 2;
        }
        // Must be open before the command files are read, because parseCpuOut refuses each
        // "cpuout" line while ctl.cpu is -1.
        ctl.cpu = socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (ctl.cpu < 0 || bind(ctl.cpu, reinterpret_cast<const sockaddr*>(&local.addr), local.len) != 0 ||
            connect(ctl.cpu, reinterpret_cast<const sockaddr*>(&remote.addr), remote.len) != 0) {
            std::cerr << "zelkoctl: --cpu-udp " << cpuText << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    // Every file is read and checked before the data plane is waited for: a
    // configuration is sent whole or not at all.
    int bad = 0;
    for (const std::string& f : files) {
        FILE* in = std::fopen(f.c_str(), "r");
        if (!in) {
            std::cerr << "zelkoctl: cannot read " << f << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        std::string line;
        int number = 0;
        for (int c;;) {
            c = std::fgetc(in);
            // Read by character so that a last line without a line end is still taken: at end of
            // file whatever has been gathered is handled as a line.
            if (c != EOF && c != '\n') {
                line += char(c);
                continue;
            }
            if (c == EOF && line.empty()) break;
            number++;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t first = line.find_first_not_of(" \t");
            if (first != std::string::npos && line[first] != '#') {
                if (std::string why = lineProblem(line); !why.empty()) {
                    std::cerr << "zelkoctl: " << f << ":" << number << ": " << why << "\n";
                    // Goes on after a bad line, so one run names all of them. They are queued as
                    // well, but the test of bad below ends the program before anything is sent.
                    bad++;
                }
                ctl.pending.push_back({line, f, number});
            }
            line.clear();
            if (c == EOF) break;
        }
        // fgetc returns EOF for a read error too. Without this test a file cut short by one would
        // be sent as if complete.
        if (std::ferror(in)) {
            std::cerr << "zelkoctl: cannot read " << f << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        std::fclose(in);
    }
    if (bad) {
        std::cerr << "zelkoctl: " << bad << " line" << (bad > 1 ? "s" : "") << " cannot be sent; nothing was sent\n";
        return 1;
    }
    if (!pcapFile.empty()) {
        // Ethernet link type, to match the frames punt() writes.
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
    // One data plane per run: once it is connected, further connections are refused.
    close(lfd);
    int one = 1;
    // Commands are short lines; without this the kernel may hold one back until earlier data is
    // acknowledged.
    setsockopt(ctl.conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Line editing needs a terminal at both ends. With a pipe on either side, or with --json,
    // standard input is read as plain lines.
    interactive = isatty(0) && isatty(1) && !json;
    if (interactive) {
        using_history();
        std::string h = historyFile();
        if (!h.empty()) read_history(h.c_str());
        rl_callback_handler_install("zelkoctl> ", onReadline);
    }
    std::string stdinBuf;
    // Larger than the biggest UDP datagram, so recv() never cuts a frame.
    std::vector<unsigned char> dgram(70000);
    ctl.nextTable = now() + ctl.statsEvery;
    int status = 0;
    for (;;) {
        runPending();
        // Standard input is left alone until the greeting is over and the files are sent, so piped
        // commands run after those in the files.
        bool typing = ctl.greeted && ctl.pending.empty() && ctl.stdinOpen && !ctl.quitting;
        // A descriptor of -1 is skipped by poll() and gets no events, which switches the CPU port
        // and standard input off without changing the array.
        pollfd pfd[3] = {{ctl.conn, POLLIN, 0}, {ctl.cpu, POLLIN, 0}, {typing ? 0 : -1, POLLIN, 0}};
        // At most a second of waiting, so the quit deadline is noticed even when nothing arrives.
        double wake = 1.0;
        if (ctl.statsEvery > 0) wake = std::min(wake, std::max(0.0, ctl.nextTable - now()));
        if (!ctl.pending.empty()) wake = std::min(wake, std::max(0.0, ctl.resumeAt - now()));
        // The cast cuts off fractions of a millisecond; the 1 makes up for it. With 0.4 ms left
        // poll waits 1 ms instead of returning at once again and again until the time has come.
        int r = poll(pfd, 3, int(wake * 1000) + 1);
        if (r < 0 && errno != EINTR) {
            std::perror("zelkoctl: poll");
            status = 1;
            break;
        }
        if (ctl.quitting && now() > ctl.quitDeadline) break;
        if (ctl.statsEvery > 0 && now() >= ctl.nextTable) {
            // The drop reasons asked for now come with the next report.
            if (ctl.greeted && !ctl.quitting &&
                std::find(ctl.views.begin(), ctl.views.end(), zctl::View::drops) != ctl.views.end())
                sendLine("drops -1");
            if (json) {
                showJson(zctl::renderJson(ctl.views, ctl.reports, ctl.drops, ctl.top, wallClock()));
            } else {
                std::string text;
                for (zctl::View v : ctl.views) text += zctl::renderView(v, ctl.reports, ctl.drops, ctl.top);
                if (!text.empty()) show(text);
            }
            // Counted from now and not from the missed time, so a delay is not followed by a burst
            // of tables.
            ctl.nextTable = now() + ctl.statsEvery;
        }
        // After a timeout or an interrupted poll there are no events to look at.
        if (r <= 0) continue;
        // Any event counts, also a hang-up or an error; the read then returns 0 or less and ends
        // the loop.
        if (pfd[0].revents) {
            char buf[65536];
            ssize_t n = read(ctl.conn, buf, sizeof buf);
            if (n <= 0) {
                if (!ctl.quitting) show("zelkoctl: the data plane closed the connection\n");
                break;
            }
            ctl.inbuf.append(buf, size_t(n));
            size_t nl;
            // One read may hold several lines or part of one. Whole lines are handled in order,
            // and the rest waits in inbuf for the next read.
            while ((nl = ctl.inbuf.find('\n')) != std::string::npos) {
                fromDataplane(ctl.inbuf.substr(0, nl));
                ctl.inbuf.erase(0, nl + 1);
            }
            if (ctl.inbuf.size() > (1 << 20)) ctl.inbuf.clear();  // no line is that long
        }
        if (ctl.cpu >= 0 && pfd[1].revents) {
            // Not allowed to block: a datagram poll() announced may be gone by now, for example
            // after a failed checksum. An error is passed over, and the session goes on without
            // that frame.
            ssize_t n = recv(ctl.cpu, dgram.data(), dgram.size(), MSG_DONTWAIT);
            if (n >= 0) punt(dgram.data(), int(n));
        }
        if (pfd[2].revents) {
            if (interactive) {
                // Takes in what was typed; on Enter it calls onReadline, which sets stdinLine for
                // the test below.
                rl_callback_read_char();
                if (stdinLine) {
                    stdinLine = false;
                    if (!command(typed, nullptr)) startQuit();
                }
            } else {
                char buf[4096];
                ssize_t n = read(0, buf, sizeof buf);
                if (n <= 0) {
                    // The end of a pipe does not end the session: replies and tables keep coming
                    // until the data plane closes.
                    ctl.stdinOpen = false;
                } else {
                    stdinBuf.append(buf, size_t(n));
                    size_t nl;
                    // Stops at "quit", so lines piped in after it are not sent.
                    while (!ctl.quitting && (nl = stdinBuf.find('\n')) != std::string::npos) {
                        std::string line = stdinBuf.substr(0, nl);
                        stdinBuf.erase(0, nl + 1);
                        if (!command(line, nullptr)) startQuit();
                    }
                }
            }
        }
    }
    // Gives the terminal back its normal mode, which the installed handler had changed.
    if (interactive) rl_callback_handler_remove();
    if (ctl.pcap) pcap_dump_close(ctl.pcap);
    return status;
}
