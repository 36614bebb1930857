#include "tools/subscription.h"

#include "pipe/pipe_api.h"

namespace tools {

namespace {

constexpr int kRecordTypes[] = {PIPE_LOG, PIPE_RATE, PIPE_EVENT, PIPE_DATA};

}  // namespace

int MissingTypes(const std::string& name, int bits) {
    int missing = 0;
    for (const int type : kRecordTypes) {
        if ((bits & type) == 0) continue;
        const int handle = PIPEC_Open(name.c_str(), type);
        if (handle > 0) {
            PIPEC_Close(handle);
        } else {
            missing |= type;
        }
    }
    return missing;
}

int OpenOffered(const std::string& name, int bits, int* opened) {
    *opened = 0;
    int handle = PIPEC_Open(name.c_str(), bits);
    if (handle < 0) return handle;
    if (handle == 0) {
        const int offered = bits & ~MissingTypes(name, bits);
        if (offered == 0) return 0;
        handle = PIPEC_Open(name.c_str(), offered);
        if (handle <= 0) return handle;
        bits = offered;
    }
    *opened = bits;
    return handle;
}

}  // namespace tools
