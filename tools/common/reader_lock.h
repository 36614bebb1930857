// A monitor's claim on a channel set. A channel set has one reader: two
// subscribers of one set take each other's records, and neither can tell.
// The library cannot refuse a second subscriber, but the monitors
// (vlmon, vlsyslog, vlmetrics) can refuse each other: each holds a reader's
// lock per set it reads, a named object of its own beside the set's
// objects, and a monitor that finds the lock held says so and ends.
//
// The lock is one per channel-set name, machine-wide, whichever namespace
// the set is in (as the sets' read events are). It dies with its holder:
// on Linux an OFD lock on a file in /dev/shm ("vl-reader." + the name,
// escaped as the library escapes object names), released by the kernel
// when the process ends, and removed by a holder that lets go; on Windows
// a named file mapping ("Global\vesperlink_reader_" + the name, or
// "Local\" where the process may not make global mappings), which goes
// with its last handle. The holder's pid is kept in it for the message.
//
// Thread safety: one CReaderLock per thread; ReaderOf from any thread.
#ifndef VL_TOOLS_COMMON_READER_LOCK_H_
#define VL_TOOLS_COMMON_READER_LOCK_H_

#include <functional>
#include <string>

namespace tools {

class CReaderLock {
public:
    CReaderLock() = default;
    ~CReaderLock() { Release(); }
    CReaderLock(const CReaderLock&) = delete;
    CReaderLock& operator=(const CReaderLock&) = delete;

    enum Result { kTaken, kHeld, kFailed };

    // Takes the reader's lock of the channel set `name`. kTaken: this
    // object holds it until Release or destruction. kHeld: another process
    // holds it; *holder is its pid (0 when it could not be read). kFailed:
    // the lock cannot be made or opened, with errno set (EACCES: another
    // user's lock that this user may not open). Taking a second lock with
    // one object lets go of the first.
    Result Take(const std::string& name, long* holder);

    // Lets go of the lock (nothing when none is held).
    void Release();

private:
    int m_fd = -1;             // Linux: the lock file, locked
    std::string m_path;        // Linux: its path
    void* m_mapping = nullptr;  // Windows: the mapping handle
};

// The pid of the process that holds the reader's lock of `name`; 0 when
// nobody does (or it cannot be told).
long ReaderOf(const std::string& name);

// For a tool's main, before it opens a subscriber of `name`: takes `lock`,
// or tells `say` why not ("channel set "X" is read by another monitor
// (pid N)", with `shownName` as "X") and returns false, after which the
// tool ends with kExitFailure.
bool LockForReading(CReaderLock* lock, const std::string& name, const std::string& shownName,
                    const std::function<void(const std::string&)>& say);

}  // namespace tools

#endif  // VL_TOOLS_COMMON_READER_LOCK_H_
