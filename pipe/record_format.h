// The text records a publisher writes into its channels, and its start-up
// texts. Every record is one line ended by "\r\n"; caller texts pass through
// as bytes, unquoted and unescaped:
//   log    "[HH:MM:SS mmm] text\r\n"   (exactly "[%02d:%02d:%02d %03d] %s\r\n")
//   rate   "r=R&s=S\r\n"
//   event  "et:E|eh:H|rt:T|pm:P|dt:text\r\n"
//   data   "tp:N|dt:text\r\n"
// Numbers are signed decimal, no leading zeros, no plus sign.
//
// Each Compose function replaces the content of `out` with the record, or
// with its first `limit` bytes when it is longer: a channel stores at most
// its ring's capacity of one write, so the head is all that could ever be
// stored, and the scratch buffer never grows past the ring. The records are
// composed directly, without the general formatter: they are built for
// every append, and their fields have fixed shapes. Results: true when `out`
// holds the record (empty when limit <= 0); false when its storage could not
// be had (the buffer's own warning has been shown; `out` is empty).
//
// Thread safety: the functions keep no state; a buffer is used by one thread
// at a time.
#ifndef VL_PIPE_RECORD_FORMAT_H_
#define VL_PIPE_RECORD_FORMAT_H_

#include <cstdint>

#include "base/string_buf.h"
#include "os/types.h"
#include "pipe/channel_table.h"
#include "pipe/pipe_api.h"

namespace pipes {

// The data-record type of the start-up notices.
inline constexpr std::int32_t kNoticeType = 2;

// Longest `dt` text read from a PIPE_EVENT_RECORD: its field holds 600
// bytes, and a text without a terminator there is cut at the field's end
// rather than read beyond the record.
inline constexpr std::int32_t kEventTextField = 600;

// What a publisher leaves behind when it opens a channel (GBK bytes).
struct StartupTexts {
    const char* success;     // dt of the notice when the channel opened
    const char* failure;     // dt of the notice when it did not; null: no notice
    const char* failureLog;  // log text when it did not, a format taking the error code
};

inline constexpr StartupTexts kStartupTexts[pipes::kRowCount] = {
    // data: 启动数据监听通道 [成功]; no failure notice: it would have nowhere to go;
    //       **启动数据通道失败** %d
    {"\xC6\xF4\xB6\xAF\xCA\xFD\xBE\xDD\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xB3\xC9\xB9\xA6]", nullptr,
     "**\xC6\xF4\xB6\xAF\xCA\xFD\xBE\xDD\xCD\xA8\xB5\xC0\xCA\xA7\xB0\xDC** %d"},
    // log: 启动日志监听通道 [成功] / 启动日志监听通道 [失败] / **启动日志通道失败** %d
    {"\xC6\xF4\xB6\xAF\xC8\xD5\xD6\xBE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xB3\xC9\xB9\xA6]",
     "\xC6\xF4\xB6\xAF\xC8\xD5\xD6\xBE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xCA\xA7\xB0\xDC]",
     "**\xC6\xF4\xB6\xAF\xC8\xD5\xD6\xBE\xCD\xA8\xB5\xC0\xCA\xA7\xB0\xDC** %d"},
    // event: 启动事件监听通道 [成功] / 启动事件监听通道 [失败] / **启动事件通道失败** %d
    {"\xC6\xF4\xB6\xAF\xCA\xC2\xBC\xFE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xB3\xC9\xB9\xA6]",
     "\xC6\xF4\xB6\xAF\xCA\xC2\xBC\xFE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xCA\xA7\xB0\xDC]",
     "**\xC6\xF4\xB6\xAF\xCA\xC2\xBC\xFE\xCD\xA8\xB5\xC0\xCA\xA7\xB0\xDC** %d"},
    // rate: 启动速率监测通道 [成功] / 启动速率监测通道 [失败] / **启动速率监测通道失败** %d
    {"\xC6\xF4\xB6\xAF\xCB\xD9\xC2\xCA\xBC\xE0\xB2\xE2\xCD\xA8\xB5\xC0 [\xB3\xC9\xB9\xA6]",
     "\xC6\xF4\xB6\xAF\xCB\xD9\xC2\xCA\xBC\xE0\xB2\xE2\xCD\xA8\xB5\xC0 [\xCA\xA7\xB0\xDC]",
     "**\xC6\xF4\xB6\xAF\xCB\xD9\xC2\xCA\xBC\xE0\xB2\xE2\xCD\xA8\xB5\xC0\xCA\xA7\xB0\xDC** %d"},
    // command: 启动命令监听通道 [成功] / 启动命令监听通道 [失败] / **启动命令监听通道失败** %d
    {"\xC6\xF4\xB6\xAF\xC3\xFC\xC1\xEE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xB3\xC9\xB9\xA6]",
     "\xC6\xF4\xB6\xAF\xC3\xFC\xC1\xEE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0 [\xCA\xA7\xB0\xDC]",
     "**\xC6\xF4\xB6\xAF\xC3\xFC\xC1\xEE\xBC\xE0\xCC\xFD\xCD\xA8\xB5\xC0\xCA\xA7\xB0\xDC** %d"},
};

// The log record of `text` stamped with the hour, minute, second and
// millisecond of `time`. A null text counts as empty.
bool ComposeLog(CStringBuf& out, const os::SYSTEMTIME& time, const char* text, std::int32_t limit);

bool ComposeRate(CStringBuf& out, std::int32_t r, std::int32_t s, std::int32_t limit);

// From et, eh, rt, pm and dt; dt is read up to its terminator or to the end
// of its field, whichever comes first.
bool ComposeEvent(CStringBuf& out, const PIPE_EVENT_RECORD& record, std::int32_t limit);

// A null text gives an empty dt value.
bool ComposeData(CStringBuf& out, std::int32_t type, const char* text, std::int32_t limit);

}  // namespace pipes

#endif  // VL_PIPE_RECORD_FORMAT_H_
