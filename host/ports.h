// The host's ports: what the command line names, the sockets behind them,
// their administrative state and MTU, and the counters the host keeps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/endpoint.h"
#include "zelko/zelko.h"

namespace zhost {

enum class PortKind { udp, raw, pcap, xdp };

// One PORT argument, parsed.
struct PortConfig {
    PortKind kind = PortKind::udp;
    std::string name;    // port name shown to the controller
    std::string ifname;  // raw, xdp: the Linux interface
    int queue = -1;      // xdp: the one receive queue, or -1 for all of the interface's
    Endpoint local, remote;  // udp
    std::string inPath, outPath;  // pcap: frames read, frames written (either may be empty)
    std::string text;    // the argument as given, for messages
};

// Parses "[NAME=]udp:LIP:LPORT:RIP:RPORT", "[NAME=]raw:IFNAME",
// "[NAME=]xdp:IFNAME[:QUEUE]" or "[NAME=]pcap:IN[:OUT]"; index is the port
// number (for the default names udpN and pcapN).
bool parsePortArg(const std::string& arg, int index, PortConfig& out, std::string& err);

// Host-side counters of one port, kept per thread (each block is written by
// one thread only and summed on reading, so counting needs no atomic add).
struct PortCounters {
    int64_t rxPack, rxByte, txPack, txByte;
    int64_t rxErr;     // truncated or runt frames, receive errors
    int64_t txErr;     // the socket refused the frame
    int64_t rxDrop;    // received while administratively down
    int64_t txDrop;    // refused by admin state or MTU
    int64_t rxCsumPartial;  // raw: checksum left to offload by the sender
    int64_t linkDown;  // raw: the socket reported its interface down or gone
};

struct CounterBlock {
    PortCounters port[ZELKO_MAX_PORTS];
};

// Registers a block (before the threads start); the reader sums all blocks.
CounterBlock* newCounterBlock();
PortCounters sumCounters(int port);

// A TPACKET_V3 receive ring: the kernel fills blocks of frames and hands
// each over whole, so receiving costs no system call per frame.
struct RxRing {
    unsigned char* map = nullptr;
    size_t blockSize = 0;
    unsigned blocks = 0;
    unsigned next = 0;  // the block to read next; only its queue's thread moves it
};

// The virtio-net header in front of each transmit ring frame (host byte
// order, as the kernel reads it for a socket).
struct VnetHdr {
    uint8_t flags, gsoType;
    uint16_t hdrLen, gsoSize, csumStart, csumOffset;
};
static_assert(sizeof(VnetHdr) == 10);

// A TPACKET_V2 transmit ring on a socket of its own, one per packet thread
// and raw port: frames are copied in and a whole batch leaves with one
// send(). Only its thread touches it.
struct TxRing {
    int fd = -1;
    unsigned char* map = nullptr;
    unsigned frames = 0;
    unsigned frameSize = 0;
    unsigned head = 0;     // the next frame to fill
    unsigned pending = 0;  // frames filled since the last send()
    bool listed = false;   // on its thread's list of rings to send
    int maxLen = 0;        // longest frame the ring and the interface take
};

struct PcapPort;
struct XdpPort;

struct Port {
    PortConfig cfg;
    PcapPort* pcap = nullptr;  // pcap: the files behind the port
    XdpPort* xdp = nullptr;    // xdp: the interface's sockets
    int number = 0;
    std::vector<int> fds;   // receive queues; fds[0] also sends
    std::vector<RxRing*> rings;  // raw: the ring of each queue, null where the kernel refused one
    int ifindex = 0;        // raw
    int kernelMtu = 0;      // raw: the interface's MTU when opened
    // Shared with the packet threads through relaxed accesses (rd/wr).
    int admin = 1;  // state value from the controller; 0 = down
    int mtu = 0;    // largest payload after the MAC header and tags; 0 = no limit
};

extern Port* ports[ZELKO_MAX_PORTS];
extern int portCount;

// Opens the sockets of a port (queues > 1 only matters for raw ports, which
// then share the interface's frames by flow hash). On failure returns false
// with the reason in err.
bool openPort(Port& p, int queues, std::string& err);

// A transmit ring for one packet thread on a raw port; null (err set) when
// the kernel refuses one, and the thread then sends with sendmmsg.
TxRing* openTxRing(const Port& p, std::string& err);

// Largest frame a port may be given to receive into a buffer.
constexpr int kMaxFrame = 65535;

// Length of the MAC header and any 802.1Q/802.1ad tags at the frame start.
int macHeaderLen(const unsigned char* frame, int len);

// Appends "PREFIX text\r\n" lines to buf at *len, keeping the text NUL
// terminated and at least 128 bytes free at the end of the buffer. A line
// that does not fit is not written.
void appendLine(char* buf, int32_t* len, const char* prefix, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace zhost
