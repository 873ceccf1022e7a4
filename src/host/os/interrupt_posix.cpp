#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "host/os/interrupt.h"

namespace host::os {

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

void Say(const char* text) {
    // Only write(2) is safe here; a short write of a notice is no loss.
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, std::strlen(text));
}

extern "C" void OnInterrupt(int) {
    if (requested.exchange(true)) {
        Say("\ndmft-host: interrupted again: exiting at once; files not yet written are lost\n");
        _exit(kExitInterrupted);
    }
    Say("\ndmft-host: interrupted: stopping the streams, then the report and the files (again to quit at once)\n");
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // Restarted calls: an interrupted write of a file goes on rather than failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const std::atomic<bool>& InterruptRequested() { return requested; }

}  // namespace host::os
