// The writers of CStringBuf::Format: the direct writer, which makes the
// text of the commonest compiled plain formats itself (vsnprintf's general
// machinery costs more than such a text), and the rewrite of a format into
// glibc's terms for everything vsnprintf writes.
//
// Thread safety: no state; any thread.
#ifndef VL_BASE_FORMAT_WRITE_H_
#define VL_BASE_FORMAT_WRITE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "base/format_size.h"
#include "base/format_spec.h"

namespace base::format {

// The direct writer's view of one argument of a direct format.
struct DirectItem {
    std::uint64_t magnitude;  // integers: the value without its sign
    bool negative;
    const char* text;  // strings (and a character, in `letter`)
    std::size_t textLength;
    char letter;
    std::int32_t body;    // bytes of the item without its padding
    std::int32_t length;  // bytes of the item, padding included
};

// Takes the arguments of a direct format (`f.direct`): fills `items` and
// returns the estimate the sizing walk would give (so that a buffer grows
// exactly as with vsnprintf); -1 when a string argument lies in the buffer,
// which the ordinary path handles.
std::int64_t TakeDirect(const PlainFormat& f, va_list& args, const ArgWalker& walker, DirectItem* items);

// Writes the text of a direct format from its taken arguments at `out`
// (room for the estimate TakeDirect gave); returns its end.
char* WriteDirect(const PlainFormat& f, const DirectItem* items, char* out);

// Writes the glibc form of `format` into out (room for 2 * strlen + 1
// bytes, which the rewrite never exceeds): its own size prefixes in glibc's
// terms, every conversion the sizing does not know escaped as text, and
// each '%' that trails a GBK lead byte doubled.
void Rewrite(const Byte* format, char* out);

}  // namespace base::format

#endif  // VL_BASE_FORMAT_WRITE_H_
