// The counter reports of a data plane, kept as the latest value of every
// counter with the rate since the report before.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zctl {

struct Sample {
    std::vector<int64_t> values;  // the counters of the line, in order
    std::vector<double> rates;    // per second, since the previous report
    double when = 0;              // seconds, monotonic
};

class Reports {
public:
    // Takes a counter, state, ethertype or *_cnt line; returns false for any
    // other line (greeting, replies), which the caller shows as it is.
    bool feed(const std::string& line, double now);
    // The port table and the table counters, as text.
    std::string render() const;

    void setPortName(int port, const std::string& name) { names_[port] = name; }
    const Sample* port(int p) const;
    const Sample* counter(const std::string& key) const;
    int state(int p) const;
    std::string name(int p) const;  // empty when the greeting named none
    const std::map<int, Sample>& ports() const { return ports_; }
    // Keyed by the line without its counters ("route4_cnt 1 10.0.2.0 24").
    const std::map<std::string, Sample>& counters() const { return counters_; }

private:
    static void update(Sample& s, std::vector<int64_t> v, double now);
    std::map<int, Sample> ports_;
    std::map<int, int> states_;
    std::map<int, std::string> names_;
    std::map<std::string, Sample> counters_;  // key: the line without its counters
};

// 1234 -> "1234.0", 12345 -> "12.3k", 2.5e6 -> "2.50M".
std::string human(double v);

// The reply block of a "drops" request: feed every line; a drops_* line is
// taken (true) and, with its drops_end, the table is ready as text.
class DropReply {
public:
    bool feed(const std::string& line);
    // Set once a drops_end has been taken; cleared by take().
    bool ready() const { return ready_; }
    // The table of the last complete block, and forget it.
    std::string take();

private:
    struct Row {
        int port;
        std::string reason;
        int64_t pack, byte;
    };
    std::vector<Row> rows_;
    bool ready_ = false;
};

// Splits a line at blanks.
std::vector<std::string> words(const std::string& line);

}  // namespace zctl
