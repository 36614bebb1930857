#include <signal.h>
#include <unistd.h>

#include "os/seam.h"

namespace os::detail {

void KillSelf() {
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached: SIGKILL cannot be caught
}

}  // namespace os::detail
