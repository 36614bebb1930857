// CStringBuf::Format and FormatV.
//
// A sizing walk over the format (in the GBK code page) estimates the text's
// length from the arguments and notes whether glibc can take the format as
// it is (format_size.h). When it can (the usual case: %d, %02d, %s, %ld,
// %f ...), vsnprintf gets the caller's format directly; otherwise a
// rewritten copy in glibc's terms (format_write.h). Plain formats are
// compiled once per thread (format_spec.h), so the log-line formats of the
// library cost only a walk over their arguments, and the commonest of them
// are written without vsnprintf.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format_size.h"
#include "base/format_spec.h"
#include "base/format_write.h"
#include "base/string_buf.h"

using base::format::ArgWalker;
using base::format::Byte;
using base::format::CachedPlain;
using base::format::DirectItem;
using base::format::kMaxPlainArgs;
using base::format::Measure;
using base::format::MeasurePlain;
using base::format::PlainFormat;
using base::format::Rewrite;
using base::format::Sizing;
using base::format::TakeDirect;
using base::format::WriteDirect;

namespace {

// Holds the rewritten format: on the stack for ordinary formats.
class FormatScratch {
public:
    FormatScratch() = default;
    ~FormatScratch() { std::free(m_heap); }
    FormatScratch(const FormatScratch&) = delete;
    FormatScratch& operator=(const FormatScratch&) = delete;

    char* Get(std::size_t bytes) {
        if (bytes <= sizeof m_stack) return m_stack;
        m_heap = static_cast<char*>(std::malloc(bytes));
        return m_heap;
    }

private:
    char m_stack[1024];
    char* m_heap = nullptr;
};

}  // namespace

void CStringBuf::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CStringBuf::FormatV(const char* format, va_list args) {
    if (format == nullptr) {
        Empty();
        return;
    }
    const Byte* fmt = reinterpret_cast<const Byte*>(format);
    const void* lo = m_data;
    const void* hi =
        m_data != nullptr ? m_data + static_cast<std::size_t>(m_capacity) + kSpareBytes : nullptr;
    ArgWalker walker(lo, hi);

    // The common formats (integers and strings only) are written here
    // directly: vsnprintf's general machinery costs more than the text.
    const PlainFormat* compiled = CachedPlain(format);
    if (compiled != nullptr && compiled->direct && !walker.Aliases(format)) {
        DirectItem items[kMaxPlainArgs];
        va_list directArgs;
        va_copy(directArgs, args);
        const std::int64_t estimate = TakeDirect(*compiled, directArgs, walker, items);
        va_end(directArgs);
        if (estimate >= 0) {
            char* out = StorageFor(estimate);
            if (out == nullptr) return;
            // The estimate covers every item's padded length and the text.
            m_length = static_cast<std::int32_t>(WriteDirect(*compiled, items, out) - out);
            m_data[m_length] = '\0';
            return;
        }
    }

    Sizing sizing;
    va_list sizingArgs;
    va_copy(sizingArgs, args);
    bool plain = MeasurePlain(format, compiled, sizingArgs, walker, &sizing);
    va_end(sizingArgs);
    if (!plain) {
        va_copy(sizingArgs, args);
        sizing = Measure(fmt, sizingArgs, walker);
        va_end(sizingArgs);
    }
    if (walker.Aliases(format)) sizing.aliases = true;
    if (sizing.unconvertible) {
        // As a format vsnprintf fails on: the storage for the estimate, no text.
        if (StorageFor(sizing.total) == nullptr) return;
        m_length = 0;
        m_data[0] = '\0';
        return;
    }

    if (!sizing.rewrite && !sizing.aliases) {
        WriteFormatted(sizing.total, format, args);
        return;
    }
    const char* glibcFormat = format;
    FormatScratch scratch;
    if (sizing.rewrite) {
        char* out = scratch.Get(2 * std::strlen(format) + 1);
        if (out == nullptr) {
            Empty();
            return;
        }
        Rewrite(fmt, out);
        glibcFormat = out;
    }
    if (!sizing.aliases) {
        WriteFormatted(sizing.total, glibcFormat, args);
        return;
    }
    // The text is made of this buffer's own content: emptying or growing the
    // storage first would change or free what is being formatted. Format
    // into a separate buffer and take its text over.
    CStringBuf text;
    text.WriteFormatted(sizing.total, glibcFormat, args);
    Empty();
    if (sizing.total <= kMaxCapacity) Reserve(static_cast<std::int32_t>(sizing.total));
    if (text.m_length > 0 && m_capacity >= text.m_length) {
        std::memcpy(m_data, text.m_data, static_cast<std::size_t>(text.m_length));
        SetLength(text.m_length);
    }
    Terminate();
}

char* CStringBuf::StorageFor(std::int64_t total) {
    if (m_data == nullptr || total > m_capacity) {
        Empty();
        if (total > kMaxCapacity) return nullptr;
        std::int32_t need = static_cast<std::int32_t>(total);
        Reserve(need);
        if (need == 0 && m_data == nullptr) Reserve(1);
        if (m_data == nullptr || m_capacity < need) {
            Terminate();
            return nullptr;
        }
    }
    return m_data;
}

void CStringBuf::WriteFormatted(std::int64_t total, const char* format, va_list args) {
    if (StorageFor(total) == nullptr) return;
    // The bound is the storage's own content room plus the terminator: a
    // text that does not fit is cut by vsnprintf and then refused here, so
    // the buffer holds the whole text or nothing.
    int n = std::vsnprintf(m_data, static_cast<std::size_t>(m_capacity) + 1, format, args);
    m_length = n >= 0 && n <= m_capacity ? n : 0;
    m_data[m_length] = '\0';
}
