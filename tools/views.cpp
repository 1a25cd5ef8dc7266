/*
 * Renders the collected counters as text tables or as one JSON object, one section for each view
 * asked for. rowsOf selects counter records by line kind and splits their keys into words, which
 * the table and JSON builders then read by position; busiest sorts such rows for the top view.
 * Rows point into the Reports they came from, so they are built and used within one call.
 * DropReasons keeps drop counts by port and reason beside Reports, with rates worked out the same
 * way, and withoutKeys masks long hex words in command lines.
 */
#include "tools/views.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace zctl {

namespace {

struct ViewName {
    const char* word;
    View view;
};
// Several words may lead to one view. viewName returns the first match, which also becomes the
// JSON member name, so the preferred spelling has to stand before its alias.
constexpr ViewName kViews[] = {
    {"ports", View::ports},         {"routes", View::routes},         {"top", View::top},
    {"neighbours", View::neighbours}, {"neighbors", View::neighbours}, {"labels", View::labels},
    {"mpls", View::labels},         {"tunnels", View::tunnels},       {"drops", View::drops},
    {"counters", View::counters},
};

// A counter record of one kind, its identifying words split out.
struct Row {
    std::vector<std::string> id;  // the words after the line kind
    // Borrowed from the Reports given to rowsOf, which must outlive the row.
    const Sample* s;
};

// Rows come in the text order of their keys, whatever the order of kinds: vrf 10 sorts before vrf
// 2. Records with fewer than two values are left out, so the tables can read the first pair
// unchecked.
std::vector<Row> rowsOf(const Reports& r, std::initializer_list<const char*> kinds) {
    std::vector<Row> out;
    for (const auto& [key, s] : r.counters()) {
        std::vector<std::string> w = words(key);
        if (w.empty() || s.values.size() < 2) continue;
        for (const char* k : kinds)
            if (w[0] == k) {
                out.push_back({std::vector<std::string>(w.begin() + 1, w.end()), &s});
                break;
            }
    }
    return out;
}

// A missing word reads as empty, so a short key gives a blank column instead of a read past the
// end.
std::string at(const std::vector<std::string>& v, size_t i) { return i < v.size() ? v[i] : ""; }

std::string prefixOf(const Row& row) { return at(row.id, 1) + "/" + at(row.id, 2); }

// Declared apart from the definition because GCC does not accept a trailing attribute on a
// definition. The attribute has the compiler check the arguments against the format.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    // Cuts the text at 511 characters, the newline of a table row included.
    std::vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

// The busiest first: by packet rate, then by packets.
std::vector<Row> busiest(std::vector<Row> rows, size_t n) {
    // A route at 5 packets per second goes before an idle one with 10000 packets; totals only
    // settle equal rates. Full ties keep their key order because the sort is stable.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.s->rates[0] != b.s->rates[0]) return a.s->rates[0] > b.s->rates[0];
        return a.s->values[0] > b.s->values[0];
    });
    if (rows.size() > n) rows.resize(n);
    return rows;
}

// The last column is the third counter, the packets of the rpf pair, or 0 for a record that has
// only the first pair.
std::string routeTable(const std::vector<Row>& rows, const char* title) {
    std::string out = fmt("%-s\n%10s %-44s %12s %14s %10s %10s %12s\n", title, "vrf", "prefix", "packets", "bytes",
                          "pps", "Bps", "rpf drops");
    for (const Row& r : rows)
        out += fmt("%10s %-44s %12lld %14lld %10s %10s %12lld\n", at(r.id, 0).c_str(), prefixOf(r).c_str(),
                   (long long)r.s->values[0], (long long)r.s->values[1], human(r.s->rates[0]).c_str(),
                   human(r.s->rates[1]).c_str(), (long long)(r.s->values.size() > 2 ? r.s->values[2] : 0));
    return out;
}

// A table keyed by one number (neighbour id, label).
std::string idTable(const std::vector<Row>& rows, const char* title, const char* idName) {
    std::string out = fmt("%s\n%10s %12s %14s %10s %10s\n", title, idName, "packets", "bytes", "pps", "Bps");
    for (const Row& r : rows)
        out += fmt("%10s %12lld %14lld %10s %10s\n", at(r.id, 0).c_str(), (long long)r.s->values[0],
                   (long long)r.s->values[1], human(r.s->rates[0]).c_str(), human(r.s->rates[1]).c_str());
    return out;
}

// The id words are read in the order vrf, proto, source, target, sport, tport.
std::string tunnelTable(const std::vector<Row>& rows) {
    std::string out = fmt("tunnels\n%10s %5s %-40s %-40s %6s %6s %12s %14s %10s\n", "vrf", "proto", "source",
                          "target", "sport", "tport", "packets", "bytes", "pps");
    for (const Row& r : rows)
        out += fmt("%10s %5s %-40s %-40s %6s %6s %12lld %14lld %10s\n", at(r.id, 0).c_str(), at(r.id, 1).c_str(),
                   at(r.id, 2).c_str(), at(r.id, 3).c_str(), at(r.id, 4).c_str(), at(r.id, 5).c_str(),
                   (long long)r.s->values[0], (long long)r.s->values[1], human(r.s->rates[0]).c_str());
    return out;
}

// Each port gets an "(all)" row from its own counter line, then a row for each reason with a count
// above 0. The two come from different lines, fed at different times, so the reasons need not add
// up to the total.
std::string dropTable(const Reports& r, const DropReasons& d) {
    std::string out = fmt("drops\n%6s %-12s %-20s %12s %14s %10s\n", "port", "name", "reason", "packets", "bytes",
                          "pps");
    for (const auto& [p, s] : r.ports()) {
        // Values 4 and 5 are the drop pair, so a shorter sample has nothing to show.
        if (s.values.size() < 6) continue;
        out += fmt("%6d %-12s %-20s %12lld %14lld %10s\n", p, r.name(p).c_str(), "(all)", (long long)s.values[4],
                   (long long)s.values[5], human(s.rates[4]).c_str());
        auto it = d.byPort.find(p);
        if (it == d.byPort.end()) continue;
        for (const auto& [why, c] : it->second)
            if (c.values[0] > 0)
                out += fmt("%6d %-12s %-20s %12lld %14lld %10s\n", p, r.name(p).c_str(), why.c_str(),
                           (long long)c.values[0], (long long)c.values[1], human(c.rates[0]).c_str());
    }
    // Ports that only the drop replies named.
    for (const auto& [p, reasons] : d.byPort)
        if (!r.port(p))
            for (const auto& [why, c] : reasons)
                if (c.values[0] > 0)
                    out += fmt("%6d %-12s %-20s %12lld %14lld %10s\n", p, r.name(p).c_str(), why.c_str(),
                               (long long)c.values[0], (long long)c.values[1], human(c.rates[0]).c_str());
    return out;
}

// Three decimals at most, without trailing zeros: 12.5 gives "12.5" and 3 gives "3". The decimal
// point stops the stripping, so 100.000 ends as "100" and not "1".
std::string num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    std::string s = b;
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

// Writes members without braces, for the caller to put inside an object. pair counts in twos: pair
// 2 reads values and rates 4 and 5, and the caller makes sure they exist.
std::string jsonCounts(const Sample& s, size_t pair, const char* prefix = "") {
    std::string p = prefix;
    return "\"" + p + "packets\":" + std::to_string(s.values[2 * pair]) + ",\"" + p +
           "bytes\":" + std::to_string(s.values[2 * pair + 1]) + ",\"" + p + "packets_per_s\":" +
           num(s.rates[2 * pair]) + ",\"" + p + "bytes_per_s\":" + num(s.rates[2 * pair + 1]);
}

std::string jsonRoutes(const std::vector<Row>& rows) {
    std::string out = "[";
    for (const Row& r : rows) {
        // Only the opening bracket so far means this is the first element, which takes no comma.
        if (out.size() > 1) out += ",";
        out += "{\"vrf\":" + jsonString(at(r.id, 0)) + ",\"prefix\":" + jsonString(prefixOf(r)) + "," +
               jsonCounts(*r.s, 0);
        // The second pair needs values 2 and 3, hence at least four.
        if (r.s->values.size() >= 4) out += "," + jsonCounts(*r.s, 1, "rpf_");
        out += "}";
    }
    return out + "]";
}

std::string jsonIds(const std::vector<Row>& rows, const char* idName) {
    std::string out = "[";
    for (const Row& r : rows) {
        if (out.size() > 1) out += ",";
        out += std::string("{\"") + idName + "\":" + at(r.id, 0) + "," + jsonCounts(*r.s, 0) + "}";
    }
    return out + "]";
}

// Accepts what strtoll reads to the end of the word, a sign included; the value itself is thrown
// away.
bool numeric(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    std::strtoll(s.c_str(), &end, 10);
    return *end == 0;
}

}  // namespace

// out is set only on a match; an unknown word leaves it alone.
bool viewByName(const std::string& word, View& out) {
    for (const ViewName& v : kViews)
        if (word == v.word) return out = v.view, true;
    return false;
}

const char* viewName(View v) {
    for (const ViewName& n : kViews)
        if (n.view == v) return n.word;
    return "?";
}

std::string viewList() {
    // Kept by hand beside kViews: a new view needs an entry in both. The aliases are left out.
    return "ports, routes, top, neighbours, labels, tunnels, drops, counters";
}

// Only lines whose first word is listed are changed; others come back as they are.
std::string withoutKeys(const std::string& line) {
    static const char* const kKeyed[] = {"ipsec4", "ipsec6", "openvpn4", "openvpn6", "wireguard4", "wireguard6",
                                         "macsec"};
    std::vector<std::string> w = words(line);
    bool keyed = false;
    for (const char* k : kKeyed) keyed |= !w.empty() && w[0] == k;
    if (!keyed) return line;
    std::string out;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t", at);
        // The blanks before each word are copied as they stand, so masking keeps the spacing. With
        // no word left, this copies the trailing blanks and the loop ends.
        out += line.substr(at, (start == std::string::npos ? line.size() : start) - at);
        if (start == std::string::npos) break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos) end = line.size();
        std::string tok = line.substr(start, end - start);
        // Goes by the look of a word, not its place in the line: 16 or more characters, all hex
        // digits. A MAC written with colons has 17 characters but stays, because a colon is no hex
        // digit.
        bool hex = tok.size() >= 16 && tok.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        out += hex ? "<key>" : tok;
        at = end;
    }
    return out;
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    // Unsigned, since a signed char would put bytes from 0x80 up below 0x20 and escape them. As it
    // is they pass through and UTF-8 text stays whole.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Takes drops_txt lines of exactly five words. The begin and end lines of a reply return false and
// clear nothing, so a reason that a later reply no longer lists keeps its last counts and rates.
bool DropReasons::feed(const std::string& line, double now) {
    std::vector<std::string> w = words(line);
    if (w.size() != 5 || w[0] != "drops_txt" || !numeric(w[1]) || !numeric(w[3]) || !numeric(w[4])) return false;
    // Creates the entry when port or reason is new, which is why the checks come first. A new
    // sample has when 0, so its first rates are 0.
    Sample& s = byPort[std::atoi(w[1].c_str())][w[2]];
    std::vector<int64_t> v = {std::strtoll(w[3].c_str(), nullptr, 10), std::strtoll(w[4].c_str(), nullptr, 10)};
    std::vector<double> rates(2, 0.0);
    if (s.when > 0 && now > s.when && s.values.size() == 2)
        for (size_t i = 0; i < 2; i++)
            rates[i] = v[i] >= s.values[i] ? double(v[i] - s.values[i]) / (now - s.when) : 0.0;
    // Replaced only after the rates were taken from the old values: 40 at 5 s and then 100 at 8 s
    // give 20 per second.
    s.values = v;
    s.rates = rates;
    s.when = now;
    return true;
}

// top matters to the top view alone, where it limits the number of routes; 0 leaves just the
// headings.
std::string renderView(View v, const Reports& r, const DropReasons& d, size_t top) {
    switch (v) {
    case View::ports:
    case View::counters: {
        // The report's port table, or the table counters after it.
        std::string all = r.render();
        // Finds the heading of the counter table in the text render made. Cutting one past the
        // match leaves the newline with the port table. Without counters there is no such heading:
        // ports gets the whole text and counters an empty one.
        size_t cut = all.find("\ncounter ");
        if (cut == std::string::npos) return v == View::ports ? all : "";
        return v == View::ports ? all.substr(0, cut + 1) : all.substr(cut + 1);
    }
    case View::routes: return routeTable(rowsOf(r, {"route4_cnt", "route6_cnt"}), "routes");
    case View::top:
        // The title is a temporary string, which lives until routeTable has returned.
        return routeTable(busiest(rowsOf(r, {"route4_cnt", "route6_cnt"}), top),
                          fmt("busiest routes (top %zu)", top).c_str());
    case View::neighbours: return idTable(rowsOf(r, {"neigh_cnt"}), "neighbours", "id");
    case View::labels: return idTable(rowsOf(r, {"mpls_cnt"}), "labels", "label");
    case View::tunnels: return tunnelTable(rowsOf(r, {"tunnel4_cnt", "tunnel6_cnt"}));
    case View::drops: return dropTable(r, d);
    }
    return "";
}

std::string renderJson(const std::vector<View>& views, const Reports& r, const DropReasons& d, size_t top,
                       double when) {
    // when goes through num, so the time carries milliseconds at most.
    std::string out = "{\"type\":\"report\",\"time\":" + num(when);
    for (View v : views) {
        out += ",\"" + std::string(viewName(v)) + "\":";
        switch (v) {
        case View::ports: {
            std::string a = "[";
            for (const auto& [p, s] : r.ports()) {
                // The drop pair below reads values 4 and 5.
                if (s.values.size() < 6) continue;
                if (a.size() > 1) a += ",";
                // A port with no state line yet gets null, which keeps it apart from one that is
                // down.
                int st = r.state(p);
                a += "{\"port\":" + std::to_string(p) + ",\"name\":" + jsonString(r.name(p)) +
                     ",\"state\":" + (st < 0 ? std::string("null") : jsonString(st ? "up" : "down")) + "," +
                     jsonCounts(s, 0, "rx_") + "," + jsonCounts(s, 1, "tx_") + "," + jsonCounts(s, 2, "drop_") +
                     "}";
            }
            out += a + "]";
            break;
        }
        case View::routes: out += jsonRoutes(rowsOf(r, {"route4_cnt", "route6_cnt"})); break;
        case View::top: out += jsonRoutes(busiest(rowsOf(r, {"route4_cnt", "route6_cnt"}), top)); break;
        case View::neighbours: out += jsonIds(rowsOf(r, {"neigh_cnt"}), "id"); break;
        case View::labels: out += jsonIds(rowsOf(r, {"mpls_cnt"}), "label"); break;
        case View::tunnels: {
            std::string a = "[";
            for (const Row& t : rowsOf(r, {"tunnel4_cnt", "tunnel6_cnt"})) {
                if (a.size() > 1) a += ",";
                // Ports and vrf are written as strings, so a word missing from the key gives ""
                // and the JSON stays valid.
                a += "{\"vrf\":" + jsonString(at(t.id, 0)) + ",\"proto\":" + jsonString(at(t.id, 1)) +
                     ",\"source\":" + jsonString(at(t.id, 2)) + ",\"target\":" + jsonString(at(t.id, 3)) +
                     ",\"sport\":" + jsonString(at(t.id, 4)) + ",\"tport\":" + jsonString(at(t.id, 5)) + "," +
                     jsonCounts(*t.s, 0) + "}";
            }
            out += a + "]";
            break;
        }
        case View::drops: {
            std::string a = "[";
            // An empty reason stands for the total of the port and is written as null. pair is 2
            // for a port sample, where the drops follow the receive and send pairs, and 0 for a
            // reason sample, which holds one pair.
            auto add = [&](int p, const std::string& why, const Sample& s, size_t pair) {
                if (a.size() > 1) a += ",";
                a += "{\"port\":" + std::to_string(p) + ",\"name\":" + jsonString(r.name(p)) +
                     ",\"reason\":" + (why.empty() ? std::string("null") : jsonString(why)) + "," +
                     jsonCounts(s, pair) + "}";
            };
            for (const auto& [p, s] : r.ports())
                if (s.values.size() >= 6) add(p, "", s, 2);
            // Unlike the text table, this lists reasons with a count of 0 too, and needs no
            // separate pass for ports known only from drop replies.
            for (const auto& [p, reasons] : d.byPort)
                for (const auto& [why, c] : reasons) add(p, why, c, 0);
            out += a + "]";
            break;
        }
        case View::counters: {
            std::string a = "[";
            // Gives each record whole, with its key as one string and its values unnamed in line
            // order, whatever its kind.
            for (const auto& [key, s] : r.counters()) {
                if (a.size() > 1) a += ",";
                a += "{\"line\":" + jsonString(key) + ",\"values\":[";
                for (size_t i = 0; i < s.values.size(); i++) a += (i ? "," : "") + std::to_string(s.values[i]);
                a += "],\"per_s\":[";
                for (size_t i = 0; i < s.rates.size(); i++) a += (i ? "," : "") + num(s.rates[i]);
                a += "]}";
            }
            out += a + "]";
            break;
        }
        }
    }
    return out + "}";
}

}  // namespace zctl
