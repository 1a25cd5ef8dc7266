// Text forms of addresses for the controller reports and the console.
//
// Addresses are held as host-order words with the first byte most
// significant; the text is the standard inet_ntop form. Each helper returns
// its text by value, so it can sit directly in a printf argument list.
#pragma once

#include <cstdint>

namespace zelko {

struct addrText {
    char s[48];  // the longest IPv6 text and its NUL fit
};
struct macText {
    char s[18];
};

// Words are read with relaxed loads: records may change under a reader.
addrText ip4text(uint32_t addr);
addrText ip6text(const uint32_t words[4]);
addrText ip6text(const int32_t words[4]);
// "%02x:..." lower case from six bytes.
macText mactext(const unsigned char mac[6]);
// A bridge key's MAC: macHigh holds bytes 0 and 1, macLow bytes 2 to 5.
macText mactext(int32_t macHigh, uint32_t macLow);

}  // namespace zelko
