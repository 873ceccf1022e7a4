// Ctrl-C and its kin (SIGINT and SIGTERM; on Windows the console's control events): the first one
// asks the run to end as a normal end would, so that the report and every file are written whole;
// a second one ends the process at once. One source file per system (interrupt_posix.cpp,
// interrupt_windows.cpp), chosen by the build.
#pragma once

#include <atomic>

namespace host::os {

// The exit code of a run that an interrupt ended (the shells' 128 + SIGINT).
constexpr int kExitInterrupted = 130;

// Installs the handlers. Once, from the main thread, before the run starts.
void CatchInterrupts();

// Set by the first interrupt; any thread reads it.
const std::atomic<bool>& InterruptRequested();

}  // namespace host::os
