/*
 * Keeps the running figures of one channel set and turns them into Prometheus exposition text.
 * Records enter through OnRecord, which forwards to Record to update counters, the last rate and a
 * capped event table under the set's lock. On a scrape, AppendExposition has each set copy its
 * figures with Take, then formats the copies family by family with no lock held. Labels pass
 * through AppendLabelValue, the set's own label once at construction, so rendering can append it
 * as it stands.
 */
#include "tools/vlmetrics/set_metrics.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <new>

#include "pipe/pipe_api.h"
#include "tools/common/text_view.h"

namespace vlmetrics {

namespace {

// Indexed by TypeIndex's result, in the same order as Snapshot::records; a change to one order
// needs the other two changed with it.
constexpr const char* kTypeNames[] = {"log", "rate", "event", "data"};

int TypeIndex(int type) {
    switch (type) {
        case PIPE_LOG:
            return 0;
        case PIPE_RATE:
            return 1;
        case PIPE_EVENT:
            return 2;
        case PIPE_DATA:
            return 3;
        default:
            return -1;
    }
}

// Each half goes through uint32 so that a negative eh cannot sign-extend over et: et=1, eh=-1
// gives 0x00000001ffffffff. Take splits the key again.
std::uint64_t EventKey(int et, int eh) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(et)) << 32) |
           static_cast<std::uint32_t>(eh);
}

// Wall-clock seconds cut, not rounded, to whole milliseconds: 1,999,999 ns adds 0.001.
double Now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec / 1000000) / 1000.0;
}

}  // namespace

// The label is built once and is const, so Label() can hand out a reference without taking the
// lock.
CSetMetrics::CSetMetrics(std::string_view name, std::size_t labelCap)
    : m_label([name] {
          std::string label;
          AppendLabelValue(name, &label);
          return label;
      }()),
      m_labelCap(labelCap) {}

// The user value must point to a CSetMetrics that outlives the subscription, since it is used on
// each callback.
int CSetMetrics::OnRecord(std::intptr_t user, int type, int /*reserved*/, void* record) {
    reinterpret_cast<CSetMetrics*>(user)->Record(type, record);
    return 0;
}

// Copies the numbers it needs out of the record and keeps no pointer to it.
void CSetMetrics::Record(int type, const void* record) {
    const int index = TypeIndex(type);
    // The clock is read outside the lock: the lock only covers stores.
    const double arrived = (index == 1 && record != nullptr) ? Now() : 0;
    std::lock_guard<std::mutex> hold(m_lock);
    // Counted before the early return below, so that a null record or unknown type still shows as
    // activity to the main thread, which compares Callbacks() between looks to decide whether a
    // set is quiet.
    ++m_now.callbacks;
    if (index < 0 || record == nullptr) return;
    ++m_now.records[index];
    if (type == PIPE_RATE) {
        const auto* rate = static_cast<const PIPE_RATE_RECORD*>(record);
        m_now.haveRate = true;
        m_now.r = rate->r;
        m_now.s = rate->s;
        m_now.rateTime = arrived;
    } else if (type == PIPE_EVENT) {
        const auto* event = static_cast<const PIPE_EVENT_RECORD*>(record);
        const std::uint64_t key = EventKey(event->et, event->eh);
        // Looked up before the cap is checked, so a pair already in the table goes on being
        // counted when it is full. With a cap of 2, the pairs A, B, C, A give A=2, B=1 and one
        // other event.
        auto found = m_events.find(key);
        if (found != m_events.end()) {
            ++found->second;
            return;
        }
        // A cap of 0 sends every event to otherEvents.
        if (m_events.size() < m_labelCap) {
            // A failed emplace leaves the table unchanged, so the event is counted once, under
            // other, and no exception reaches the subscriber's callback.
            try {
                m_events.emplace(key, 1);
                return;
            } catch (const std::bad_alloc&) {
                // Counted below, like a pair beyond the cap.
            }
        }
        ++m_now.otherEvents;
    }
}

void CSetMetrics::SetUp(bool up) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_now.up = up;
}

std::uint64_t CSetMetrics::Callbacks() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_now.callbacks;
}

void CSetMetrics::Take(Snapshot* out) const {
    out->events.clear();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Sized up front so that the push_backs below do not reallocate while Record may be
        // waiting for the lock.
        out->events.reserve(m_events.size());
        out->up = m_now.up;
        out->haveRate = m_now.haveRate;
        out->r = m_now.r;
        out->s = m_now.s;
        out->rateTime = m_now.rateTime;
        std::copy(std::begin(m_now.records), std::end(m_now.records), out->records);
        out->callbacks = m_now.callbacks;
        out->otherEvents = m_now.otherEvents;
        for (const auto& [key, count] : m_events) {
            // Undoes EventKey; the cast back to int restores negative values, 0xffffffff becoming
            // -1.
            out->events.push_back(
                {{static_cast<int>(key >> 32), static_cast<int>(key & 0xffffffffu)}, count});
        }
    }
    // The hash table has no fixed order, so sorting keeps the output steady between scrapes. It
    // works on the copy, after the lock is released.
    std::sort(out->events.begin(), out->events.end());
}

// Escaping comes last because a GBK character's second byte can itself be a backslash; escaping
// first would break the conversion. Backslashes from the \xHH fallback are doubled too, so a
// scraper reads the \xHH text back.
void AppendLabelValue(std::string_view text, std::string* out) {
    std::string utf8;
    if (tools::CTextView::IsUtf8(text)) {
        utf8.assign(text);
    } else {
        tools::CTextView view("UTF-8");
        if (!view.ToUtf8(text, &utf8)) {
            // Drops anything the failed conversion may have left, so the fallback starts from an
            // empty text.
            utf8.clear();
            tools::CTextView::AppendEscaped(text, &utf8);
        }
    }
    // Going byte by byte is enough: in UTF-8, bytes of multi-byte characters are 0x80 or above and
    // cannot match these three.
    for (const char c : utf8) {
        switch (c) {
            case '\\':
                *out += "\\\\";
                break;
            case '"':
                *out += "\\\"";
                break;
            case '\n':
                *out += "\\n";
                break;
            default:
                *out += c;
        }
    }
}

namespace {

// Called once per family, before its samples, as the format wants the samples of a family kept
// together.
void Family(const char* name, const char* type, const char* help, std::string* out) {
    *out += "# HELP ";
    *out += name;
    *out += ' ';
    *out += help;
    *out += "\n# TYPE ";
    *out += name;
    *out += ' ';
    *out += type;
    *out += '\n';
}

// name{set="LABEL"REST} followed by a space; REST is empty or starts
// with a comma.
void SampleStart(const char* name, const std::string& label, const std::string& rest, std::string* out) {
    *out += name;
    *out += "{set=\"";
    *out += label;
    *out += '"';
    *out += rest;
    *out += "} ";
}

void AppendUnsigned(std::uint64_t value, std::string* out) {
    // The largest value has 20 digits; with the line feed and the terminator that makes 22 bytes.
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIu64 "\n", value);
    *out += digits;
}

void AppendInt(long long value, std::string* out) {
    char digits[24];
    snprintf(digits, sizeof digits, "%lld\n", value);
    *out += digits;
}

}  // namespace

void AppendExposition(const std::vector<const CSetMetrics*>& sets, const ExporterFigures& own,
                      std::string* out) {
    std::vector<CSetMetrics::Snapshot> now(sets.size());
    // All copies are taken before any text is written, so one set's figures agree across families.
    // The sets are locked one after another, so two sets may differ slightly in moment.
    for (size_t i = 0; i < sets.size(); ++i) sets[i]->Take(&now[i]);
    auto label = [&](size_t i) -> const std::string& { return sets[i]->Label(); };

    Family("vesperlink_publisher_up", "gauge",
           "Whether a publisher of the channel set is attached (1) or not (0), as far as the subscriber can "
           "tell.",
           out);
    for (size_t i = 0; i < sets.size(); ++i) {
        SampleStart("vesperlink_publisher_up", label(i), "", out);
        AppendInt(now[i].up ? 1 : 0, out);
    }

    // One family for both numbers of a rate record, told apart by a label:
    // names of their own would end in "_r" and "_s", which reads as a unit.
    Family("vesperlink_rate", "gauge", "The numbers of the last rate record: field=\"r\" and field=\"s\".", out);
    for (size_t i = 0; i < sets.size(); ++i) {
        // Until a first rate record arrives the set has no sample here, rather than a 0 that looks
        // like a reading.
        if (!now[i].haveRate) continue;
        SampleStart("vesperlink_rate", label(i), ",field=\"r\"", out);
        AppendInt(now[i].r, out);
        SampleStart("vesperlink_rate", label(i), ",field=\"s\"", out);
        AppendInt(now[i].s, out);
    }
    Family("vesperlink_rate_timestamp_seconds", "gauge",
           "When the last rate record arrived, in seconds since the epoch.", out);
    for (size_t i = 0; i < sets.size(); ++i) {
        if (!now[i].haveRate) continue;
        SampleStart("vesperlink_rate_timestamp_seconds", label(i), "", out);
        char seconds[40];
        snprintf(seconds, sizeof seconds, "%.3f\n", now[i].rateTime);
        *out += seconds;
    }

    Family("vesperlink_records_total", "counter",
           "Records received, by record type (of the rate records read at once, only the newest arrives).",
           out);
    for (size_t i = 0; i < sets.size(); ++i) {
        // All four types are written even at 0, so each series exists before its first record.
        for (int t = 0; t < 4; ++t) {
            SampleStart("vesperlink_records_total", label(i), std::string(",type=\"") + kTypeNames[t] + '"',
                        out);
            AppendUnsigned(now[i].records[t], out);
        }
    }

    Family("vesperlink_events_total", "counter",
           "Events received, by their et and eh; pairs beyond the label cap are counted under et=\"other\".",
           out);
    for (size_t i = 0; i < sets.size(); ++i) {
        for (const auto& [pair, count] : now[i].events) {
            SampleStart(
                "vesperlink_events_total", label(i),
                ",et=\"" + std::to_string(pair.first) + "\",eh=\"" + std::to_string(pair.second) + '"', out);
            AppendUnsigned(count, out);
        }
        // Left out until something is counted there. It cannot clash with a real pair, whose
        // labels are numbers.
        if (now[i].otherEvents != 0) {
            SampleStart("vesperlink_events_total", label(i), ",et=\"other\",eh=\"other\"", out);
            AppendUnsigned(now[i].otherEvents, out);
        }
    }

    Family("vesperlink_event_label_sets", "gauge", "Distinct (et, eh) pairs counted under their own labels.",
           out);
    for (size_t i = 0; i < sets.size(); ++i) {
        SampleStart("vesperlink_event_label_sets", label(i), "", out);
        // Counts only pairs in the table; reaching the limit below means new pairs go to other.
        AppendUnsigned(now[i].events.size(), out);
    }
    Family("vesperlink_event_label_sets_limit", "gauge",
           "The cap on distinct (et, eh) pairs per channel set (--max-event-labels).", out);
    *out += "vesperlink_event_label_sets_limit ";
    AppendUnsigned(own.labelCap, out);

    Family("vesperlink_exporter_callbacks_total", "counter", "Subscriber callbacks the exporter has taken.",
           out);
    for (size_t i = 0; i < sets.size(); ++i) {
        SampleStart("vesperlink_exporter_callbacks_total", label(i), "", out);
        AppendUnsigned(now[i].callbacks, out);
    }
    Family("vesperlink_exporter_scrapes_total", "counter", "Requests for the metrics served, this one included.",
           out);
    *out += "vesperlink_exporter_scrapes_total ";
    AppendUnsigned(own.scrapes, out);
    Family("vesperlink_exporter_build_info", "gauge", "Always 1; the exporter's version as a label.", out);
    *out += "vesperlink_exporter_build_info{version=\"";
    AppendLabelValue(own.version, out);
    *out += "\"} 1\n";
}

}  // namespace vlmetrics
