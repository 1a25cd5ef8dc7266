// xdp ports: AF_XDP sockets on a Linux interface. Each packet thread's
// buffer pool is registered as the memory of its sockets (one UMEM per
// thread), so the kernel writes a received frame straight into the buffer
// the library reads it from, at its headroom, and a frame the library sends
// leaves from the buffer it was built in.
//
// An xdp:IFNAME port receives on every queue of the interface, an
// xdp:IFNAME:QUEUE port on QUEUE alone; each queue is given to one packet
// thread, as the sockets of a raw port are. Every other packet thread gets a socket of
// its own that only sends, on a queue no receiving socket uses; where the
// interface has no such queue left, that thread sends through an AF_PACKET
// ring instead.
#pragma once

#include <string>
#include <vector>

#include "host/io.h"

namespace zhost {

// Checks the interface and its queue, and opens the port's AF_PACKET socket
// for frames sent by threads without sockets of their own (the command
// thread's packet-out). On failure returns false with the reason in err.
bool openXdp(Port& p, std::string& err);

// The queues the port receives on, one socket each.
std::vector<int> xdpReceiveQueues(const Port& p);

// Buffers a packet thread needs beyond the usual ones: fill rings to keep
// stocked and frames in flight on the transmit rings.
int xdpExtraSlots(int receiveQueues, int xdpPorts);

// Makes the thread's UMEM and sockets: a receiving one for each of its xdp
// queues, a sending one on every other xdp port. Before the threads start,
// while the process is still root.
bool setupXdpThread(HostThread& t, std::string& err);

// Runs up to one batch of received frames of an xdp queue through the
// library and gives the fill ring new buffers. False when none was waiting.
bool xdpReceive(HostThread& t, packet_context& ctx, const Queue& q);

// Puts a frame on the thread's transmit ring for an xdp port: 1 when the
// ring took the buffer, 0 when the ring is full (counted; the buffer stays
// with the library), -1 when the caller must send it another way (no socket
// of this thread's, a buffer from outside its pool, a frame larger than a
// ring frame).
int xdpSend(HostThread& t, const Port& p, Slot* slot, const unsigned char* frame, int len, PortCounters& c);

// Kicks the transmit rings that have new frames and takes back the buffers
// the kernel is done with.
void xdpFlush(HostThread& t);

// What the kernel counted on the port's sockets: frames it dropped (too
// long, or no room), found the receive ring full or the fill ring empty, and
// transmit descriptors it refused.
struct XdpCounters {
    int64_t rxDropped = 0, rxRingFull = 0, fillEmpty = 0, txInvalid = 0;
    int sockets = 0;
};
XdpCounters xdpCounters(const Port& p);

// Closes every socket (the XDP program goes with the last one). Only when
// no packet thread runs any more.
void closeXdpPorts();

}  // namespace zhost
