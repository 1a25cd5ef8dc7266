// What zelkoctl shows of the counter reports: a table per kind of record
// with rates, the busiest routes, drops per port and reason, and the same as
// one JSON object per line for scripts.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tools/report.h"

namespace zctl {

// The views, by the word that names them ("show routes").
enum class View { ports, routes, top, neighbours, labels, tunnels, drops, counters };

// Parses a view word (a few synonyms: neighbors, mpls, ...); false if none.
bool viewByName(const std::string& word, View& out);
const char* viewName(View v);
// "ports, routes, ..." for usage and error texts.
std::string viewList();

// Drop counts by port and reason, from the data plane's "drops" replies.
struct DropReasons {
    // Takes a "drops_txt PORT REASON PACKETS BYTES" line; false for any other.
    bool feed(const std::string& line, double now);
    std::map<int, std::map<std::string, Sample>> byPort;
};

std::string renderView(View v, const Reports& r, const DropReasons& d, size_t top);
// One JSON object (no line end) holding the given views.
std::string renderJson(const std::vector<View>& views, const Reports& r, const DropReasons& d, size_t top,
                       double when);

// The line as it may be shown: in the commands that carry cipher and HMAC
// keys (ipsec, openvpn, wireguard, macsec) every hexadecimal token of 16
// digits or more is replaced by "<key>".
std::string withoutKeys(const std::string& line);

// A JSON string literal.
std::string jsonString(const std::string& s);

}  // namespace zctl
