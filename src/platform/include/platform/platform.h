// The one header the logic includes for the platform: the Windows SDK on Windows, the portable
// stand-in elsewhere, plus the module's own helpers (smart pointer, locks, allocation, tracing,
// error kit). Platform conditionals live here and below, never in the logic.
#pragma once

#if defined(_WIN32)
#include "platform/windows/sdk.h"
#else
#include "platform/portable/com.h"
#include "platform/portable/etw.h"
#include "platform/portable/kernel.h"
#include "platform/portable/mf.h"
#include "platform/portable/mftransform.h"
#include "platform/portable/registry.h"
#endif

#include <cinttypes>

// printf length for 64-bit values; the same text on every compiler.
#define PLATFORM_PRId64 "%" PRId64

#include "platform/alloc.h"
#include "platform/attributes_forward.h"
#include "platform/comptr.h"
#include "platform/errkit.h"
#include "platform/interlocked_read.h"
#include "platform/lock.h"
#include "platform/trace.h"
#include "platform/unique.h"
