#include "pipe/record_format.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/digits.h"

namespace {

// The fixed part in front of a record's text: at most the four numbered
// pairs of an event and the "dt:" key.
constexpr std::size_t kHeadRoom = 64;
constexpr char kLineEnd[] = "\r\n";
constexpr std::size_t kLineEndLength = 2;

// Signed decimal, as "%d" writes it.
char* PutInt(char* out, std::int32_t value) {
    char digits[10];
    int count = 0;
    // Through unsigned arithmetic, so that the lowest value has a magnitude too.
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0) *out++ = digits[--count];
    return out;
}

char* PutText(char* out, const char* text) {
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
}

// Replaces the content of `out` with head + text + "\r\n", cut to `limit`
// bytes. `textLength` is at most what the limit can take, so a long text
// is never scanned or copied beyond the part that is kept.
bool Compose(CStringBuf& out, const char* head, std::size_t headLength, const char* text,
             std::size_t textLength, std::int32_t limit) {
    out.Empty();
    if (limit <= 0) return true;
    const std::size_t room = static_cast<std::size_t>(limit);
    const std::size_t size = std::min(headLength + textLength + kLineEndLength, room);
    const std::int32_t size32 = static_cast<std::int32_t>(size);
    if (out.GetCapacity() < size32 && out.Reserve(size32) < size32) return false;
    char* data = out.GetData();
    std::size_t used = std::min(headLength, size);
    std::memcpy(data, head, used);
    const std::size_t textPart = std::min(textLength, size - used);
    if (textPart > 0) std::memcpy(data + used, text, textPart);
    used += textPart;
    const std::size_t endPart = std::min(kLineEndLength, size - used);
    std::memcpy(data + used, kLineEnd, endPart);
    used += endPart;
    out.SetLength(static_cast<std::int32_t>(used));
    return true;
}

// Where a record of at most `most` bytes is written straight into `out`:
// its start when the whole record fits both the limit (so no cut applies)
// and the storage `out` has already; null otherwise, and the record is
// composed the general way. The usual record goes this way, built in place
// without a head copied in from elsewhere.
char* WholeInPlace(CStringBuf& out, std::size_t most, std::int32_t limit) {
    if (limit <= 0 || most > static_cast<std::size_t>(limit) || static_cast<std::size_t>(out.GetCapacity()) < most)
        return nullptr;
    return out.GetData();
}

// The text and the line end behind a head written in place; the end.
char* PutTail(char* out, const char* text, std::size_t textLength) {
    if (textLength > 0) std::memcpy(out, text, textLength);
    out += textLength;
    std::memcpy(out, kLineEnd, kLineEndLength);
    return out + kLineEndLength;
}

// Ends a record written in place at `end`.
bool Finish(CStringBuf& out, const char* end) {
    out.SetLength(static_cast<std::int32_t>(end - out.GetData()));
    return true;
}

// How much of `text` a record of `limit` bytes can carry behind a head.
std::size_t TextLength(const char* text, std::int32_t limit, std::size_t field = static_cast<std::size_t>(-1)) {
    if (text == nullptr || limit <= 0) return 0;
    return strnlen(text, std::min(static_cast<std::size_t>(limit), field));
}

}  // namespace

namespace pipes {

bool ComposeLog(CStringBuf& out, const os::SYSTEMTIME& time, const char* text, std::int32_t limit) {
    const std::size_t textLength = TextLength(text, limit);
    if (char* p = WholeInPlace(out, digits::kStampLength + textLength + kLineEndLength, limit))
        return Finish(out, PutTail(digits::PutStamp(p, time), text, textLength));
    char head[kHeadRoom];
    char* p = digits::PutStamp(head, time);
    return Compose(out, head, static_cast<std::size_t>(p - head), text, textLength, limit);
}

namespace {

char* PutRateHead(char* p, std::int32_t r, std::int32_t s) {
    p = PutText(p, "r=");
    p = PutInt(p, r);
    p = PutText(p, "&s=");
    return PutInt(p, s);
}

char* PutEventHead(char* p, const PIPE_EVENT_RECORD& record) {
    p = PutText(p, "et:");
    p = PutInt(p, record.et);
    p = PutText(p, "|eh:");
    p = PutInt(p, record.eh);
    p = PutText(p, "|rt:");
    p = PutInt(p, record.rt);
    p = PutText(p, "|pm:");
    p = PutInt(p, record.pm);
    return PutText(p, "|dt:");
}

char* PutDataHead(char* p, std::int32_t type) {
    p = PutText(p, "tp:");
    p = PutInt(p, type);
    return PutText(p, "|dt:");
}

}  // namespace

bool ComposeRate(CStringBuf& out, std::int32_t r, std::int32_t s, std::int32_t limit) {
    if (char* p = WholeInPlace(out, kHeadRoom + kLineEndLength, limit))
        return Finish(out, PutTail(PutRateHead(p, r, s), nullptr, 0));
    char head[kHeadRoom];
    char* p = PutRateHead(head, r, s);
    return Compose(out, head, static_cast<std::size_t>(p - head), nullptr, 0, limit);
}

bool ComposeEvent(CStringBuf& out, const PIPE_EVENT_RECORD& record, std::int32_t limit) {
    const std::size_t textLength = TextLength(record.dt, limit, kEventTextField);
    if (char* p = WholeInPlace(out, kHeadRoom + textLength + kLineEndLength, limit))
        return Finish(out, PutTail(PutEventHead(p, record), record.dt, textLength));
    char head[kHeadRoom];
    char* p = PutEventHead(head, record);
    return Compose(out, head, static_cast<std::size_t>(p - head), record.dt, textLength, limit);
}

bool ComposeData(CStringBuf& out, std::int32_t type, const char* text, std::int32_t limit) {
    const std::size_t textLength = TextLength(text, limit);
    if (char* p = WholeInPlace(out, kHeadRoom + textLength + kLineEndLength, limit))
        return Finish(out, PutTail(PutDataHead(p, type), text, textLength));
    char head[kHeadRoom];
    char* p = PutDataHead(head, type);
    return Compose(out, head, static_cast<std::size_t>(p - head), text, textLength, limit);
}

}  // namespace pipes
