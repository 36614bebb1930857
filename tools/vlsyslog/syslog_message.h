// Syslog messages for records: one RFC 5424 message per record, framed by
// octet counting (RFC 6587) for a stream to a collector.
//
// A message is
//   <PRI>1 TIMESTAMP HOSTNAME APP-NAME - MSGID [SD-ID KEY="VALUE" ...] BOM MSG
// with PRI = facility * 8 + the severity of the record type, TIMESTAMP the
// local time the record was received (microseconds, UTC offset), MSGID the
// record type (log, rate, event, data), the record's numbers as the
// parameters of one structured-data element and its text as MSG: UTF-8
// behind a byte-order mark. A rate has no text and so no MSG; a log line
// keeps its own time stamp in its text. The frame is the message's length
// in decimal, a space, and the message.
//
// Thread safety: a CSyslogFormat uses one CTextView; call it from one
// thread at a time. The free functions keep no state.
#ifndef VL_TOOLS_VLSYSLOG_SYSLOG_MESSAGE_H_
#define VL_TOOLS_VLSYSLOG_SYSLOG_MESSAGE_H_

#include <time.h>

#include <string>
#include <string_view>

namespace tools {
class CTextView;
}  // namespace tools

namespace vlsyslog {

constexpr int kDefaultFacility = 16;  // local0
constexpr char kDefaultSdId[] = "vesperlink@32473";

// Parses a facility: a name (kern, user, mail, daemon, auth, syslog, lpr,
// news, uucp, cron, authpriv, ftp, local0 ... local7) or its number 0..23.
bool ParseFacility(std::string_view text, int* facility);

// Parses a severity: a name (emerg, alert, crit, err, warning, notice,
// info, debug) or its number 0..7.
bool ParseSeverity(std::string_view text, int* severity);

// True when `id` may stand as the SD-ID of our element: NAME@NUMBER, 1 to 32
// printable ASCII characters without '=', ']', '"' and space, a NAME
// without '@' and a NUMBER (the private enterprise number) of digits.
bool IsValidSdId(std::string_view id);

// Appends `bytes` as a header field (APP-NAME, HOSTNAME) that may hold only
// printable ASCII without spaces: such bytes as they are, '%' and every
// other byte as %HH (upper-case hex), cut to `maxLength` characters without
// cutting an escape. "-" (the nil value) for an empty `bytes`.
void AppendHeaderField(std::string_view bytes, size_t maxLength, std::string* out);

// Appends `value` as an SD-PARAM value, without its quotes: '"', '\' and
// ']' get a backslash in front.
void AppendParamValue(std::string_view value, std::string* out);

// Appends `when` as an RFC 3339 local time with microseconds and the UTC
// offset: "2026-12-25T10:20:00.123456+01:00".
void AppendTimestamp(const timespec& when, std::string* out);

// The severities of the four record types: log and data informational,
// event notice, rate debug unless changed.
struct Severities {
    int log = 6;
    int rate = 7;
    int event = 5;
    int data = 6;
};

class CSyslogFormat {
public:
    // `hostname` and `appName` are taken as bytes and escaped as header
    // fields; `sdId` must satisfy IsValidSdId. The view converts texts
    // that are not UTF-8 (GBK) and is used from the caller's thread only.
    CSyslogFormat(std::string_view hostname, std::string_view appName, int facility, const Severities& severities,
                  std::string_view sdId, tools::CTextView* view);

    // Stores the frame of one record of `type` (PIPE_LOG ... PIPE_DATA, the
    // record as the subscriber callback receives it) received at `when` into
    // `out`. False, with `out` untouched, for another type or a null record.
    bool Frame(int type, const void* record, const timespec& when, std::string* out);

private:
    void AppendText(std::string_view bytes);
    void Param(const char* key, int value);

    std::string m_host;
    std::string m_app;
    std::string m_sdId;
    int m_facility;
    Severities m_severities;
    tools::CTextView* m_view;
    std::string m_message;
    std::string m_utf8;
    time_t m_stampSecond = 0;
    std::string m_stamp;  // the time stamp of m_stampSecond, microseconds 0
};

}  // namespace vlsyslog

#endif  // VL_TOOLS_VLSYSLOG_SYSLOG_MESSAGE_H_
