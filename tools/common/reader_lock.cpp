/*
 * Turns the outcome of CReaderLock::Take into a yes or no for the tool, with the reason for a
 * refusal going to `say`.
 */
#include "tools/common/reader_lock.h"

#include <cerrno>
#include <cstring>

namespace tools {

bool LockForReading(CReaderLock* lock, const std::string& name, const std::string& shownName,
                    const std::function<void(const std::string&)>& say) {
    long holder = 0;
    switch (lock->Take(name, &holder)) {
        case CReaderLock::kTaken:
            return true;
        case CReaderLock::kHeld:
            say("channel set " + shownName + " is read by another monitor (pid " +
                (holder > 0 ? std::to_string(holder) : std::string("unknown")) + ")");
            return false;
        case CReaderLock::kFailed:
        default:
            // This reads the errno that Take left, so nothing that may change it belongs in
            // between.
            say("cannot take the reader's lock of channel set " + shownName + ": " + std::strerror(errno));
            return false;
    }
}

}  // namespace tools
