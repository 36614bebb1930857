// Timestamped text lines appended to one log file per hour or per day.
//
// Files lie in dated folders under the log folder:
//   hourly (mode 1):  <folder>\YYYYMM\<day>\<hour>.log
//   daily (other):    <folder>\YYYYMM\<day>.log
// with day and hour without leading zeros, "userlog" as the folder while no
// non-empty folder was ever set, and a relative folder under the
// executable's folder (base/path_resolve.h has the rules). A file that is
// empty when opened first gets the date line "YYYY-MM-DD\r\n"; every write
// then appends "[HH:MM:SS mmm] text\r\n" in one write call. The file is
// opened for appending, so two processes logging to one file both keep whole
// lines, and readers are never locked out.
//
// The dated folders and the file are the writer's own (os::CreateLogFileA):
// on Linux a dated folder that is a link, belongs to another user (root
// aside) or that others may write is never taken up, a file that is a
// symbolic link is never written through, and new folders and files are
// made 0750 and 0640 (before the umask), so other local users neither read
// the lines nor redirect them. Such a refusal fails the open of the period
// (result 0) and says so in one line on standard error.
//
// Thread safety: every method may be called from any thread. One lock,
// initialised with the object, serialises them all, so the period test, the
// rollover, the open and the write of a line happen as one step and lines of
// concurrent writers are whole.
#ifndef VL_BASE_LOG_FILE_H_
#define VL_BASE_LOG_FILE_H_

#include <cstddef>
#include <ctime>

#include "base/crit_sec.h"
#include "base/string_buf.h"
#include "os/types.h"

class CLogFile {
public:
    CLogFile();
    // Closes the file.
    virtual ~CLogFile();

    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Sets the folder of the log files (null or "" leaves it empty: names
    // then begin with a backslash, unless no folder was ever set). Takes
    // effect when the next period's file is opened.
    void SetFolder(const char* folder);

    // 1: one file per hour; any other value: one file per day. Consulted by
    // every later Write.
    void SetMode(int mode);

    // Appends one line stamped with the local time. Results:
    //   -2  text null or empty; nothing done
    //    0  a new period began and its file could not be opened
    //   -1  no file is open for the current period (its open failed; the
    //       next period tries again)
    //    1  the line was handed to the file (a failed write is not noticed)
    // A change of hour (hourly) or day, forward or backward, closes the file
    // and opens the one of the new period, creating its folders.
    int Write(const char* text);

    // Write, then, when it returned 1 and `flush` is non-zero, flushes the
    // file to disk. Returns Write's result.
    int WriteFlush(const char* text, int flush);

    // When a file is open: closes it, forgets the period (the next Write
    // opens the current period's file again, appending) and releases the line
    // buffer; returns 1. Otherwise returns 0.
    int Close();

private:
    // The lock, initialised if that has not succeeded yet.
    CCritSec* ReadyLock();
    int WriteLocked(const char* text);
    int CloseLocked();
    bool SamePeriod(const os::SYSTEMTIME& now) const;
    // The line of `text` stamped with `now`, into m_line; returns its
    // length, or 0 (and m_line empty) when the buffer cannot hold it.
    std::size_t ComposeLine(const os::SYSTEMTIME& now, const char* text);
    // Closes the current file and opens the one of `now`'s period.
    // Returns false when that open failed.
    bool BeginPeriod(const os::SYSTEMTIME& now);

    os::HANDLE m_file;
    CStringBuf m_folder;
    // Seconds since 1970 of the write that began the current period; 0 when
    // no period has begun.
    std::time_t m_stamp;
    int m_mode;
    CStringBuf m_line;  // the file name, the date line and each line
    CCritSec m_lock;
    os::SYSTEMTIME m_period;  // local time of the write that began the period
};

#endif  // VL_BASE_LOG_FILE_H_
