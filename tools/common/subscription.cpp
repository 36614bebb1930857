#include "tools/common/subscription.h"

#include <cerrno>
#include <ctime>

#include "pipe/pipe_api.h"
#include "tools/common/text_view.h"

namespace tools {

const TypeName kTypes[4] = {
    {PIPE_LOG, "log"},
    {PIPE_RATE, "rate"},
    {PIPE_EVENT, "event"},
    {PIPE_DATA, "data"},
};

static_assert(kAllTypes == (PIPE_LOG | PIPE_RATE | PIPE_EVENT | PIPE_DATA), "the four record types");

std::string TypeList(int bits, const char* separator) {
    std::string out;
    for (const auto& t : kTypes) {
        if ((bits & t.bit) == 0) continue;
        if (!out.empty()) out += separator;
        out += t.name;
    }
    return out;
}

const char* TypeNameOf(int bit) {
    for (const auto& t : kTypes) {
        if (t.bit == bit) return t.name;
    }
    return "?";
}

int ParseTypes(std::string_view list, std::string* bad) {
    int bits = 0;
    for (;;) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        int bit = 0;
        for (const auto& t : kTypes) {
            if (item == t.name) bit = t.bit;
        }
        if (bit == 0) {
            bad->assign(item);
            return 0;
        }
        bits |= bit;
        if (comma == std::string_view::npos) return bits;
        list.remove_prefix(comma + 1);
    }
}

std::string Quoted(CTextView& view, const std::string& name) {
    std::string out = "\"";
    view.AppendForTerminal(name, &out);
    out += '"';
    return out;
}

int MissingTypes(const std::string& name, int bits) {
    int missing = 0;
    for (const auto& t : kTypes) {
        if ((bits & t.bit) == 0) continue;
        const int handle = PIPEC_Open(name.c_str(), t.bit);
        if (handle > 0) {
            PIPEC_Close(handle);
        } else {
            missing |= t.bit;
        }
    }
    return missing;
}

int OpenOffered(const std::string& name, int bits, int* opened) {
    *opened = 0;
    int handle = PIPEC_Open(name.c_str(), bits);
    if (handle < 0) return handle;
    if (handle == 0) {
        // A busy set is not a missing one: say so without looking further.
        if (errno == EBUSY) return 0;
        const int offered = bits & ~MissingTypes(name, bits);
        if (offered == 0) {
            errno = ENOENT;
            return 0;
        }
        handle = PIPEC_Open(name.c_str(), offered);
        if (handle <= 0) return handle;
        bits = offered;
    }
    *opened = bits;
    return handle;
}

int OpenSubscriber(const std::string& name, int bits, bool wait, const StopSignals& stops, long pollNs,
                   const std::string& shownName, const std::function<void(const std::string&)>& say,
                   int* exitCode) {
    bool toldWaiting = false;
    int racesLeft = 3;
    for (;;) {
        const int handle = PIPEC_Open(name.c_str(), bits);
        const int openError = errno;
        if (handle > 0) return handle;
        if (handle < 0) {
            say("no free subscriber slot in this process");
            *exitCode = kExitFailure;
            return 0;
        }
        if (openError == EBUSY) {
            say("channel set " + shownName + " is busy: locked by another process");
            *exitCode = kExitFailure;
            return 0;
        }
        const int missing = MissingTypes(name, bits);
        if (missing == 0) {
            // Each channel opens alone: either a publisher appeared meanwhile
            // (try again) or the subscriber itself cannot be made.
            if (--racesLeft > 0) continue;
            say("cannot open a subscriber of channel set " + shownName);
            *exitCode = kExitFailure;
            return 0;
        }
        if (!wait) {
            if (missing == bits) {
                say("no publisher of channel set " + shownName + " is running (--wait waits for one)");
            } else {
                say("the publisher of channel set " + shownName + " does not publish " + TypeList(missing) +
                    " records (--types " + TypeList(bits & ~missing, ",") + " receives the others)");
            }
            *exitCode = kExitNoPublisher;
            return 0;
        }
        if (!toldWaiting) {
            say("waiting for a publisher of channel set " + shownName + " (" + TypeList(bits) + ")");
            toldWaiting = true;
        }
        if (WaitForSignal(stops, pollNs) != 0) {
            *exitCode = kExitOk;
            return 0;
        }
    }
}

}  // namespace tools
