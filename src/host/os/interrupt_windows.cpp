#include <windows.h>

#include <cstring>

#include "host/os/interrupt.h"

namespace host::os {

namespace {

std::atomic<bool> requested{false};

void Say(const char* text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(std::strlen(text)), &written, nullptr);
}

// On its own thread, which the system makes for each console control event.
BOOL WINAPI OnControl(DWORD event) {
    if (requested.exchange(true)) {
        Say("\ndmft-host: interrupted again: exiting at once; files not yet written are lost\n");
        // Not ExitProcess: the transform's threads may hold the loader lock it needs.
        TerminateProcess(GetCurrentProcess(), kExitInterrupted);
        return TRUE;
    }
    Say("\ndmft-host: interrupted: stopping the streams, then the report and the files (again to quit at once)\n");
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process once this returns; the main thread's exit ends it sooner
        // when the files are written within the system's grace time.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(OnControl, TRUE); }

const std::atomic<bool>& InterruptRequested() { return requested; }

}  // namespace host::os
