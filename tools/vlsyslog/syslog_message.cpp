/*
 * Turns one record into a syslog message with its byte count in front. The constructor escapes the
 * host and application names once; CSyslogFormat::Frame then builds the message in m_message, from
 * the priority over a cached time stamp to the numbers and the text. Param and AppendText add to
 * that same buffer, so they only make sense in the middle of a Frame call. The parsers and the id
 * check keep no state and judge values a format object can be built from.
 */
#include "tools/vlsyslog/syslog_message.h"

#include <cstdio>
#include <cstring>

#include "pipe/pipe_api.h"
#include "tools/common/text_view.h"

namespace vlsyslog {

namespace {

// RFC 5424's lengths of the header fields.
constexpr size_t kMaxHostname = 255;
constexpr size_t kMaxAppName = 48;
constexpr size_t kMaxSdName = 32;

constexpr char kBom[] = "\xEF\xBB\xBF";
// Where the microseconds stand in a time stamp: "2026-12-25T10:20:00." is 20.
constexpr size_t kFractionAt = 20;

struct Named {
    const char* name;
    int value;
};

// Facilities 12 to 15 have no name here; ParseFacility takes them as numbers only.
constexpr Named kFacilities[] = {
    {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
    {"local0", 16}, {"local1", 17}, {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21},
    {"local6", 22}, {"local7", 23},
};

constexpr Named kSeverities[] = {
    {"emerg", 0}, {"alert", 1}, {"crit", 2}, {"err", 3}, {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7},
};

// Tries the exact, case-sensitive names first, then a decimal number of one or two digits. The
// length limit keeps the number at 99 or below, so it cannot overflow before the comparison with
// `max`. With max 23, "07" gives 7 while "24" and "007" fail. `*value` is written only on success.
template <size_t N>
bool ParseNamed(std::string_view text, const Named (&table)[N], int max, int* value) {
    for (const Named& n : table) {
        if (text == n.name) {
            *value = n.value;
            return true;
        }
    }
    if (text.empty() || text.size() > 2) return false;
    int number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + (c - '0');
    }
    if (number > max) return false;
    *value = number;
    return true;
}

// Leaves out the space (32) and DEL (127). The unsigned parameter matters: bytes from 0x80 up must
// compare as large numbers, not as negative ones.
bool IsPrintUsAscii(unsigned char c) { return c >= 33 && c <= 126; }

}  // namespace

bool ParseFacility(std::string_view text, int* facility) { return ParseNamed(text, kFacilities, 23, facility); }

bool ParseSeverity(std::string_view text, int* severity) { return ParseNamed(text, kSeverities, 7, severity); }

bool IsValidSdId(std::string_view id) {
    if (id.empty() || id.size() > kMaxSdName) return false;
    for (char c : id) {
        if (!IsPrintUsAscii(static_cast<unsigned char>(c)) || c == '=' || c == ']' || c == '"') return false;
    }
    // Splits at the first '@'. A second one lands in the number part and fails the digit check
    // there, so "a@1@2" is refused.
    const size_t at = id.find('@');
    if (at == 0 || at == std::string_view::npos || at + 1 == id.size()) return false;
    for (char c : id.substr(at + 1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void AppendHeaderField(std::string_view bytes, size_t maxLength, std::string* out) {
    static const char kHex[] = "0123456789ABCDEF";
    if (bytes.empty()) {
        out->push_back('-');
        return;
    }
    size_t length = 0;
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        // '%' is escaped too, so that a literal "%20" goes out as "%2520" and stays distinct from
        // an escaped space.
        const bool plain = IsPrintUsAscii(b) && b != '%';
        const size_t width = plain ? 1 : 3;
        // An escape goes in whole or not at all: with 47 of 48 characters used, a space needs
        // three more and ends the field at 47. Stopping instead of skipping keeps the result a
        // true prefix of the input.
        if (length + width > maxLength) break;
        if (plain) {
            out->push_back(c);
        } else {
            out->push_back('%');
            out->push_back(kHex[b >> 4]);
            out->push_back(kHex[b & 15]);
        }
        length += width;
    }
}

void AppendParamValue(std::string_view value, std::string* out) {
    for (char c : value) {
        if (c == '"' || c == '\\' || c == ']') out->push_back('\\');
        out->push_back(c);
    }
}

void AppendTimestamp(const timespec& when, std::string* out) {
    tm local{};
    localtime_r(&when.tv_sec, &local);
    const long offset = local.tm_gmtoff;
    // The sign is split off first so that the division and the remainder work on a positive
    // number: an offset of -12600 seconds gives 210 minutes and prints as "-03:30".
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60);
    char stamp[64];
    const int n = snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld%c%02d:%02d",
                           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                           local.tm_sec, static_cast<long>(when.tv_nsec / 1000), offset < 0 ? '-' : '+',
                           minutes / 60 % 100, minutes % 60);
    // snprintf returns the length it wanted to write, which may exceed the buffer; the append is
    // limited to what the buffer holds.
    if (n > 0) out->append(stamp, static_cast<size_t>(n) < sizeof stamp ? static_cast<size_t>(n) : sizeof stamp - 1);
}

// Keeps the view as a bare pointer, so the view must outlive this object. The id is stored as
// given, without a check, and goes into the messages unescaped.
CSyslogFormat::CSyslogFormat(std::string_view hostname, std::string_view appName, int facility,
                             const Severities& severities, std::string_view sdId, tools::CTextView* view)
    : m_sdId(sdId), m_facility(facility), m_severities(severities), m_view(view) {
    AppendHeaderField(hostname, kMaxHostname, &m_host);
    AppendHeaderField(appName, kMaxAppName, &m_app);
}

// The space in front is added here, so a record with empty text ends without a trailing space or a
// lone byte-order mark. Bytes the view cannot convert are still sent, in escaped form.
void CSyslogFormat::AppendText(std::string_view bytes) {
    if (bytes.empty()) return;
    m_message += ' ';
    m_message += kBom;
    if (m_view->ToUtf8(bytes, &m_utf8)) {
        m_message += m_utf8;
    } else {
        tools::CTextView::AppendEscaped(bytes, &m_message);
    }
}

void CSyslogFormat::Param(const char* key, int value) {
    m_message += ' ';
    m_message += key;
    m_message += "=\"";
    AppendParamValue(std::to_string(value), &m_message);
    m_message += '"';
}

// Both refusals come before the first write to `out`. The message is completed in m_message first
// because its length has to stand in front of it; that count covers neither itself nor the space
// behind it.
bool CSyslogFormat::Frame(int type, const void* record, const timespec& when, std::string* out) {
    if (record == nullptr) return false;
    int severity = 0;
    switch (type) {
        case PIPE_LOG: severity = m_severities.log; break;
        case PIPE_RATE: severity = m_severities.rate; break;
        case PIPE_EVENT: severity = m_severities.event; break;
        case PIPE_DATA: severity = m_severities.data; break;
        // Other types leave here, which is why the default branch of the second switch can treat
        // the record as PIPE_DATA.
        default: return false;
    }
    m_message = '<';
    // Facility 16 with severity 6 gives 16 * 8 + 6 = 134, so the message starts with "<134>1 ".
    m_message += std::to_string(m_facility * 8 + severity);
    m_message += ">1 ";
    // The local time changes its date, hour or offset only from one second
    // to another: format it once a second, the microseconds every time.
    if (when.tv_sec != m_stampSecond || m_stamp.empty()) {
        m_stamp.clear();
        AppendTimestamp(timespec{when.tv_sec, 0}, &m_stamp);
        m_stampSecond = when.tv_sec;
    }
    // The cached stamp has zeros for its microseconds; they are replaced by splicing. 123456789 ns
    // become "123456", placed between the first 20 characters, "2026-12-25T10:20:00.", and the
    // rest from index 26, "+01:00". The remainder keeps the number within the six digits copied.
    char micro[8];
    snprintf(micro, sizeof micro, "%06ld", static_cast<long>(when.tv_nsec / 1000) % 1000000);
    m_message.append(m_stamp, 0, kFractionAt);
    m_message.append(micro, 6);
    m_message.append(m_stamp, kFractionAt + 6, std::string::npos);
    m_message += ' ';
    m_message += m_host;
    m_message += ' ';
    m_message += m_app;
    m_message += " - ";
    switch (type) {
        case PIPE_LOG:
            m_message += "log -";
            AppendText(static_cast<const char*>(record));
            break;
        case PIPE_RATE: {
            const auto* rate = static_cast<const PIPE_RATE_RECORD*>(record);
            m_message += "rate [";
            m_message += m_sdId;
            Param("r", rate->r);
            Param("s", rate->s);
            m_message += ']';
            break;
        }
        case PIPE_EVENT: {
            const auto* event = static_cast<const PIPE_EVENT_RECORD*>(record);
            m_message += "event [";
            m_message += m_sdId;
            Param("et", event->et);
            Param("eh", event->eh);
            Param("rt", event->rt);
            Param("pm", event->pm);
            m_message += ']';
            // strnlen keeps the read inside the field even when the text fills it without a
            // terminating zero.
            AppendText(std::string_view(event->dt, strnlen(event->dt, sizeof event->dt)));
            break;
        }
        default: {
            const auto* data = static_cast<const PIPE_DATA_RECORD*>(record);
            m_message += "data [";
            m_message += m_sdId;
            Param("tp", data->tp);
            m_message += ']';
            // A null text must be skipped here, since a string_view cannot be built from a null
            // pointer.
            if (data->dt != nullptr) AppendText(data->dt);
            break;
        }
    }
    *out = std::to_string(m_message.size());
    *out += ' ';
    *out += m_message;
    return true;
}

}  // namespace vlsyslog
