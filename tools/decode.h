// One-line summaries of Ethernet frames, for punts shown by zelkoctl.
#pragma once

#include <cstdint>
#include <string>

namespace zctl {

// Summary of the frame from its ethertype on: data points at the 2-byte
// ethertype, len counts it and everything after it.
std::string summarize(const unsigned char* data, int len);

// "aa:bb:cc:dd:ee:ff"
std::string macText(const unsigned char* mac);

// A CPU-port frame: 4-byte port (bit 31 marks a sampled copy), the MACs,
// then the frame from its ethertype. Returns false when shorter than that.
struct CpuFrame {
    uint32_t port;
    bool sampled;
    const unsigned char* eth;  // the Ethernet frame without the port word
    int ethLen;
};
bool splitCpuFrame(const unsigned char* data, int len, CpuFrame& out);

}  // namespace zctl
