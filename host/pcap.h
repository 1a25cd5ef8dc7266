// pcap ports: a capture file replayed as the frames a port receives, and a
// capture file that takes the frames sent to the port.
#pragma once

#include <string>

#include "host/ports.h"

namespace zhost {

// Opens the port's input (its first frame is read now, so the replay clock
// is known before any command runs) and creates its output. On failure
// returns false with the reason in err.
bool openPcap(Port& p, std::string& err);

// Writes a frame sent to a pcap port to its output file, stamped with the
// recorded time of the input frame that caused it (or the replay clock, or
// the wall clock where no input exists). False when the port has no output,
// the output is closed, or the write failed; the caller counts it.
bool pcapWrite(Port& p, const unsigned char* frame, int len);

// Starts the thread that receives the frames of every pcap input in the
// order of their recorded times (at that pace with pace), and the flusher of
// the outputs. With exitWhenDone the process ends with status 0 once every
// input is read and every frame it caused is sent.
void startPcapPorts(bool pace, bool exitWhenDone);

// Flushes and closes every output; frames sent afterwards are dropped.
void closePcapPorts();

}  // namespace zhost
