// The port functions the library calls: statistics and transceiver text,
// administrative state and MTU.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/shared.h"
#include "host/ports.h"
#include "host/xdp.h"

using namespace zhost;

namespace {

// Null covers both a number outside 0..portCount-1 and an unused slot, so callers need only one
// test.
Port* portAt(int port) { return port >= 0 && port < portCount ? ports[port] : nullptr; }

// One number from /sys/class/net/IF/..., or -1.
long long sysfsNumber(const std::string& ifname, const char* leaf) {
    std::string path = "/sys/class/net/" + ifname + "/" + leaf;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char text[64];
    // One byte of text is held back for the terminator that strtoll needs.
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return -1;
    text[n] = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    // Parsing stops at the trailing newline; end == text means there were no digits. A file that
    // itself holds -1 looks the same as a failure to the caller.
    return end == text ? -1 : v;
}

// Text counterpart of sysfsNumber: at most 127 bytes, with trailing newlines and spaces stripped,
// and an empty string on any failure.
std::string sysfsText(const std::string& ifname, const char* leaf) {
    std::string path = "/sys/class/net/" + ifname + "/" + leaf;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return "";
    text[n] = 0;
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Link state of a raw or xdp port from the interface flags: up and running.
// The interface is found by the index the port's sockets are bound to: a
// deleted interface is down even when another one takes its name, and a
// renamed one is still the port's.
bool linkUp(const Port& p) {
    if (p.fds.empty()) return false;
    ifreq ifr{};
    ifr.ifr_ifindex = p.ifindex;
    // The order matters: the first call turns the index into the current name in ifr, and the
    // second looks the flags up by that name. The flags share a union with the index, so the index
    // is gone afterwards.
    if (ioctl(p.fds[0], SIOCGIFNAME, &ifr) != 0) return false;
    if (ioctl(p.fds[0], SIOCGIFFLAGS, &ifr) != 0) return false;
    return (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
}

}  // namespace

extern "C" ZELKO_API void getStats(int port, char* buf, const char* prefix, int32_t* len) {
    Port* p = portAt(port);
    if (!p || !buf || !prefix || !len) return;
    // Taken once, so the counter lines below all print from the same reading.
    PortCounters c = sumCounters(port);
    // True for xdp ports as well: both kinds sit on a kernel interface and so have a link state
    // and sysfs files.
    const bool raw = p->cfg.kind == PortKind::raw || p->cfg.kind == PortKind::xdp;
    appendLine(buf, len, prefix, "name %s", p->cfg.name.c_str());
    appendLine(buf, len, prefix, "admin %s", zelko::rd(p->admin) ? "up" : "down");
    if (raw) appendLine(buf, len, prefix, "link %s", linkUp(*p) ? "up" : "down");
    // 0 here means that no limit is set.
    appendLine(buf, len, prefix, "mtu %i", zelko::rd(p->mtu));
    appendLine(buf, len, prefix, "rx_packets %lli", (long long)c.rxPack);
    appendLine(buf, len, prefix, "rx_bytes %lli", (long long)c.rxByte);
    appendLine(buf, len, prefix, "tx_packets %lli", (long long)c.txPack);
    appendLine(buf, len, prefix, "tx_bytes %lli", (long long)c.txByte);
    appendLine(buf, len, prefix, "rx_errors %lli", (long long)c.rxErr);
    appendLine(buf, len, prefix, "tx_errors %lli", (long long)c.txErr);
    appendLine(buf, len, prefix, "rx_dropped %lli", (long long)c.rxDrop);
    appendLine(buf, len, prefix, "tx_dropped %lli", (long long)c.txDrop);
    if (!raw) return;
    if (p->xdp) {
        XdpCounters x = xdpCounters(*p);
        appendLine(buf, len, prefix, "xdp_sockets %i", x.sockets);
        appendLine(buf, len, prefix, "xdp_rx_dropped %lli", (long long)x.rxDropped);
        appendLine(buf, len, prefix, "xdp_rx_ring_full %lli", (long long)x.rxRingFull);
        appendLine(buf, len, prefix, "xdp_fill_ring_empty %lli", (long long)x.fillEmpty);
        appendLine(buf, len, prefix, "xdp_tx_invalid %lli", (long long)x.txInvalid);
    }
    // Frames the kernel marked as having an unfinished checksum; they are counted on receive but
    // still delivered.
    appendLine(buf, len, prefix, "rx_checksum_unready %lli", (long long)c.rxCsumPartial);
    // Grows when a packet thread takes ENETDOWN, ENODEV or ENXIO from a socket of the port, not
    // when linkUp finds the link down.
    appendLine(buf, len, prefix, "link_downs %lli", (long long)c.linkDown);
    static const char* kernel[] = {"rx_packets", "rx_bytes",  "rx_errors",  "rx_dropped",
                                   "tx_packets", "tx_bytes",  "tx_errors",  "tx_dropped"};
    // The interface's own totals, next to the host's: statistics/rx_errors is printed as
    // kernel_rx_errors. A file that cannot be read leaves its line out instead of showing -1.
    for (const char* leaf : kernel) {
        long long v = sysfsNumber(p->cfg.ifname, (std::string("statistics/") + leaf).c_str());
        if (v >= 0) appendLine(buf, len, prefix, "kernel_%s %lli", leaf, v);
    }
}

// Pcap and udp ports are described from their configuration alone and return early; raw and xdp
// ports add live readings from the interface.
extern "C" ZELKO_API void getXcvrs(int port, char* buf, const char* prefix, int32_t* len) {
    Port* p = portAt(port);
    if (!p || !buf || !prefix || !len) return;
    if (p->cfg.kind == PortKind::pcap) {
        appendLine(buf, len, prefix, "type pcap");
        if (!p->cfg.inPath.empty()) appendLine(buf, len, prefix, "input %s", p->cfg.inPath.c_str());
        if (!p->cfg.outPath.empty()) appendLine(buf, len, prefix, "output %s", p->cfg.outPath.c_str());
        return;
    }
    if (p->cfg.kind == PortKind::udp) {
        appendLine(buf, len, prefix, "type udp");
        appendLine(buf, len, prefix, "local %s", p->cfg.local.text.c_str());
        appendLine(buf, len, prefix, "remote %s", p->cfg.remote.text.c_str());
        return;
    }
    appendLine(buf, len, prefix, "type %s", p->cfg.kind == PortKind::xdp ? "xdp" : "raw");
    appendLine(buf, len, prefix, "interface %s", p->cfg.ifname.c_str());
    if (p->cfg.kind == PortKind::xdp) appendLine(buf, len, prefix, "queue %i", p->cfg.queue);
    appendLine(buf, len, prefix, "link %s", linkUp(*p) ? "up" : "down");
    std::string mac = sysfsText(p->cfg.ifname, "address");
    if (!mac.empty()) appendLine(buf, len, prefix, "mac %s", mac.c_str());
    long long speed = sysfsNumber(p->cfg.ifname, "speed");
    // The kernel gives the speed in Mb/s and may report -1 when it is unknown; the test drops
    // that, a failed read and 0 alike.
    if (speed > 0) appendLine(buf, len, prefix, "speed %lli", speed);
    appendLine(buf, len, prefix, "kernel_mtu %i", p->kernelMtu);
}

// Any non-zero value from the controller means up; 0 takes the port down
// (it then neither receives nor sends).
extern "C" ZELKO_API int setState(int port, int state) {
    Port* p = portAt(port);
    if (!p) return 1;
    // Stored unchanged, since getState hands the same value back. Packet threads read it per batch
    // or ring block, so frames already being processed still go through.
    zelko::wr(p->admin, state);
    return 0;
}

extern "C" ZELKO_API int getState(int port) {
    Port* p = portAt(port);
    if (!p) return 0;
    // Read once, so the value tested is the one returned even if setState runs in between.
    int admin = zelko::rd(p->admin);
    if (admin == 0) return 0;
    // Without a link, a raw or xdp port reports 0 although its stored state stays up; other kinds
    // depend on the stored state alone.
    if ((p->cfg.kind == PortKind::raw || p->cfg.kind == PortKind::xdp) && !linkUp(*p)) return 0;
    return admin;
}

// The MTU limits the payload after the MAC header and its VLAN tags; 0 or
// a negative value lifts the limit.
extern "C" ZELKO_API int setMtu(int port, int mtu) {
    Port* p = portAt(port);
    if (!p) return 1;
    // sendPack tests for a limit above 0, so negatives become 0. With 1500, a frame with one VLAN
    // tag may be 14 + 4 + 1500 = 1518 bytes; at 1519 it is dropped and counted in tx_dropped.
    zelko::wr(p->mtu, mtu > 0 ? mtu : 0);
    return 0;
}
