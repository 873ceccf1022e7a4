// Placeholder until the trace statement writer lands.
#include "platform/platform.h"

TraceControlBlock g_TraceControl = {};
