// CSetMetrics: the figures of one channel set that vlmetrics serves, and
// the text exposition format (version 0.0.4) they are served in.
//
// The subscriber's reader thread feeds records in through OnRecord; the
// HTTP thread takes a copy with Take and renders copies, never the live
// figures. Both hold the set's lock only to update or copy a few numbers
// (and at most the capped table of event labels), so a scrape cannot hold
// up the records for longer than one copy, whatever the scraper does.
//
// Event labels come from publishers: each distinct (et, eh) pair is counted
// under its own labels up to a cap fixed at construction; every pair beyond
// it is counted under et="other", eh="other", so memory stays bounded
// however many pairs a publisher sends.
//
// Thread safety: every member may be called from any thread.
#ifndef VL_TOOLS_VLMETRICS_SET_METRICS_H_
#define VL_TOOLS_VLMETRICS_SET_METRICS_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vlmetrics {

class CSetMetrics {
public:
    // The figures at one moment.
    struct Snapshot {
        bool up = false;
        bool haveRate = false;
        int r = 0;
        int s = 0;
        double rateTime = 0;            // seconds since the epoch when the rate arrived
        std::uint64_t records[4] = {};  // log, rate, event, data
        std::uint64_t callbacks = 0;
        std::uint64_t otherEvents = 0;  // events beyond the label cap
        // (et, eh) and count, sorted by et, then eh.
        std::vector<std::pair<std::pair<int, int>, std::uint64_t>> events;
    };

    // `name` is the channel set's name, whatever its bytes; `labelCap` the
    // number of distinct (et, eh) pairs counted under their own labels.
    CSetMetrics(std::string_view name, std::size_t labelCap);

    CSetMetrics(const CSetMetrics&) = delete;
    CSetMetrics& operator=(const CSetMetrics&) = delete;

    // A PIPE_CALLBACK: `user` is a CSetMetrics*. Counts the record; never
    // blocks on anything but the set's lock, never throws.
    static int OnRecord(std::intptr_t user, int type, int reserved, void* record);

    // Counts one record of `type` (PIPE_LOG, PIPE_RATE, ...); a null record
    // or an unknown type counts only as a callback.
    void Record(int type, const void* record);

    // Whether a publisher is attached, as far as the subscriber can tell.
    void SetUp(bool up);

    // The number of callbacks so far.
    std::uint64_t Callbacks() const;

    void Take(Snapshot* out) const;

    // The set="..." label's value, escaped (AppendLabelValue).
    const std::string& Label() const { return m_label; }
    std::size_t LabelCap() const { return m_labelCap; }

private:
    const std::string m_label;
    const std::size_t m_labelCap;
    mutable std::mutex m_lock;
    Snapshot m_now;  // without the event table
    std::unordered_map<std::uint64_t, std::uint64_t> m_events;
};

// The figures of the exporter itself.
struct ExporterFigures {
    std::uint64_t scrapes = 0;
    std::size_t labelCap = 0;
    std::string_view version;  // the build_info version label
};

// Appends `text` to `out` as the content of a label value: as it is when it
// is valid UTF-8, otherwise converted from GBK, otherwise with the bytes
// outside printable ASCII as \xHH; then backslash, double quote and line
// feed escaped as the exposition format requires.
void AppendLabelValue(std::string_view text, std::string* out);

// Appends the exposition of `sets` and `own` to `out`: every family with
// its # HELP and # TYPE lines, then one sample per set (and label set).
// Takes a snapshot of each set first; formats without holding any lock.
void AppendExposition(const std::vector<const CSetMetrics*>& sets, const ExporterFigures& own,
                      std::string* out);

}  // namespace vlmetrics

#endif  // VL_TOOLS_VLMETRICS_SET_METRICS_H_
