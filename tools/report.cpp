/*
 * Parses the text lines of a data plane into its latest counters and prints them as tables.
 * Reports::feed picks a map by the first word of a line, and update works out the rates from the
 * sample stored there before replacing it; render and the lookups only read those maps. DropReply
 * is separate: it gathers the rows of one drops reply until the end line, and take hands them out
 * as text and starts over. Nothing here locks, so feeding and reading belong on one thread or
 * under the caller's lock.
 */
#include "tools/report.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace zctl {

namespace {

// The whole word has to be a decimal number: "12x" and an empty word fail and leave v as it was.
bool number(const std::string& w, int64_t& v) {
    if (w.empty()) return false;
    char* end = nullptr;
    long long x = std::strtoll(w.c_str(), &end, 10);
    if (*end) return false;
    v = x;
    return true;
}

// How many trailing counters each line kind carries; the words before them
// name the counted thing.
size_t counterWords(const std::string& kind) {
    // Has to agree with laterPairs: 6 words are the unnamed first pair and two named ones. A
    // longer kind missing here would get its extra counters into the key, and so a new record
    // whenever they change.
    if (kind == "route4_cnt" || kind == "route6_cnt" || kind == "bridge_cnt" || kind == "inspect4_cnt" ||
        kind == "inspect6_cnt")
        return 4;
    if (kind == "macsec_cnt") return 6;
    return 2;
}

// Names of the counter pairs after the first (packets, bytes) pair.
std::vector<const char*> laterPairs(const std::string& kind) {
    if (kind == "route4_cnt" || kind == "route6_cnt") return {"rpf"};
    if (kind == "bridge_cnt") return {"tx"};
    if (kind == "inspect4_cnt" || kind == "inspect6_cnt") return {"reverse"};
    if (kind == "macsec_cnt") return {"tx", "failed"};
    return {};
}

}  // namespace

// The k form starts at 10000, not 1000: 9999 prints as "9999.0" and 10000 as "10.0k".
std::string human(double v) {
    char b[32];
    if (v >= 1e9) std::snprintf(b, sizeof b, "%.2fG", v / 1e9);
    else if (v >= 1e6) std::snprintf(b, sizeof b, "%.2fM", v / 1e6);
    else if (v >= 1e4) std::snprintf(b, sizeof b, "%.1fk", v / 1e3);
    else std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

std::string Reports::name(int p) const {
    auto it = names_.find(p);
    return it == names_.end() ? std::string() : it->second;
}

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// 1000 at 10 s and then 1500 at 12 s give 250 per second. A first sample has when 0 and gets rates
// of 0, as does one whose time has not moved on. rates ends up as long as values, which lets
// readers index both alike.
void Reports::update(Sample& s, std::vector<int64_t> v, double now) {
    std::vector<double> rates(v.size(), 0.0);
    if (s.when > 0 && now > s.when && s.values.size() == v.size())
        for (size_t i = 0; i < v.size(); i++)  // a replaced record starts again from 0
            rates[i] = v[i] >= s.values[i] ? double(v[i] - s.values[i]) / (now - s.when) : 0.0;
    s.values = std::move(v);
    s.rates = std::move(rates);
    s.when = now;
}

// A line is stored only after all its counters have parsed, so a refused line leaves the maps
// unchanged.
bool Reports::feed(const std::string& line, double now) {
    std::vector<std::string> w = words(line);
    if (w.empty()) return false;
    const std::string& kind = w[0];
    int64_t port = 0, v = 0;
    if (kind == "counter") {
        // The kind, the port and six counters: packets and bytes received, sent and dropped, the
        // order render relies on.
        if (w.size() != 8 || !number(w[1], port)) return false;
        std::vector<int64_t> vals;
        for (size_t i = 2; i < 8; i++) {
            if (!number(w[i], v)) return false;
            vals.push_back(v);
        }
        update(ports_[int(port)], std::move(vals), now);
        return true;
    }
    if (kind == "state") {
        if (w.size() != 3 || !number(w[1], port) || !number(w[2], v)) return false;
        states_[int(port)] = int(v);
        return true;
    }
    // The size test comes first because size() - 4 would wrap around for a shorter word and make
    // compare throw.
    bool isCnt = kind.size() > 4 && kind.compare(kind.size() - 4, 4, "_cnt") == 0;
    if (kind != "ethertype" && !isCnt) return false;
    size_t n = counterWords(kind);
    if (w.size() < n + 1) return false;
    std::vector<int64_t> vals;
    // Counted from the end, since the number of naming words differs by kind: "neigh_cnt 7 10 640"
    // has n = 2, so 10 and 640 are values and the key is "neigh_cnt 7".
    for (size_t i = w.size() - n; i < w.size(); i++) {
        if (!number(w[i], v)) return false;
        vals.push_back(v);
    }
    std::string key = kind;
    for (size_t i = 1; i < w.size() - n; i++) key += " " + w[i];
    update(counters_[key], std::move(vals), now);
    return true;
}

const Sample* Reports::port(int p) const {
    auto it = ports_.find(p);
    // The pointer outlives later feeds, as map nodes stay put and none are erased, but the sample
    // behind it changes.
    return it == ports_.end() ? nullptr : &it->second;
}

const Sample* Reports::counter(const std::string& key) const {
    auto it = counters_.find(key);
    return it == counters_.end() ? nullptr : &it->second;
}

int Reports::state(int p) const {
    auto it = states_.find(p);
    return it == states_.end() ? -1 : it->second;
}

std::string Reports::render() const {
    std::string out;
    char b[512];
    std::snprintf(b, sizeof b, "%6s %-12s %5s %12s %14s %12s %14s %10s %12s %10s %10s\n", "port", "name", "state",
                  "rx packets", "rx bytes", "tx packets", "tx bytes", "drops", "drop bytes", "rx pps", "tx pps");
    out += b;
    for (const auto& [p, s] : ports_) {
        auto name = names_.find(p);
        int st = state(p);
        // A port without a name entry shows "(subif)" from 128 up and a blank below that.
        std::snprintf(b, sizeof b, "%6d %-12s %5s %12lld %14lld %12lld %14lld %10lld %12lld %10s %10s\n", p,
                      name == names_.end() ? (p >= 128 ? "(subif)" : "") : name->second.c_str(),
                      st < 0 ? "-" : st ? "up" : "down", (long long)s.values[0], (long long)s.values[1],
                      (long long)s.values[2], (long long)s.values[3], (long long)s.values[4],
                      (long long)s.values[5], human(s.rates[0]).c_str(), human(s.rates[2]).c_str());
        out += b;
    }
    if (!counters_.empty()) {
        // renderView cuts the text at this heading, so it has to start a line with "counter" and a
        // blank.
        std::snprintf(b, sizeof b, "%-48s %12s %14s %10s\n", "counter", "packets", "bytes", "pps");
        out += b;
        for (const auto& [key, s] : counters_) {
            std::snprintf(b, sizeof b, "%-48s %12lld %14lld %10s", key.c_str(), (long long)s.values[0],
                          (long long)s.values[1], human(s.rates[0]).c_str());
            out += b;
            std::vector<const char*> names = laterPairs(key.substr(0, key.find(' ')));
            // Pair i + 1 sits at 2i + 2 and 2i + 3: "failed" of macsec_cnt, i = 1, reads values 4
            // and 5.
            for (size_t i = 0; i < names.size() && 2 * i + 3 < s.values.size(); i++) {
                std::snprintf(b, sizeof b, "  %s %lld %lld", names[i], (long long)s.values[2 * i + 2],
                              (long long)s.values[2 * i + 3]);
                out += b;
            }
            out += "\n";
        }
    }
    return out;
}

bool DropReply::feed(const std::string& line) {
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0].compare(0, 6, "drops_") != 0) return false;
    // A new block drops whatever an unfinished one left behind.
    if (w[0] == "drops_beg") {
        rows_.clear();
        ready_ = false;
    } else if (w[0] == "drops_txt" && w.size() >= 5) {
        rows_.push_back({std::atoi(w[1].c_str()), w[2], std::atoll(w[3].c_str()), std::atoll(w[4].c_str())});
    } else if (w[0] == "drops_end") {
        ready_ = true;
    }
    // Any drops_ line counts as taken, even one that added no row.
    return true;
}

// Does not look at ready_: called before the end line, it returns and forgets the rows so far.
std::string DropReply::take() {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "%6s  %-24s %12s %14s\n", "port", "drop reason", "packets", "bytes");
    out += line;
    if (rows_.empty()) out += "  (no drops)\n";
    for (const Row& r : rows_) {
        std::snprintf(line, sizeof line, "%6d  %-24s %12lld %14lld\n", r.port, r.reason.c_str(), (long long)r.pack,
                      (long long)r.byte);
        out += line;
    }
    rows_.clear();
    ready_ = false;
    return out;
}

}  // namespace zctl
