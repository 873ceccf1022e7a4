// Windows backend: the SDK's own headers, plus declarations of what older SDK headers (mingw-w64
// 10) lack. Every value equals the platform's.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <unknwn.h>
#include <strsafe.h>
#include <evntrace.h>
#include <wmistr.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfobjects.h>
#include <mftransform.h>
#include <ks.h>
#include <ksmedia.h>
#include <devicetopology.h>
#include <d3d9.h>
#include <dxva2api.h>
#include <evr.h>

#define DMFT_PLATFORM_WINDOWS 1
#define PLATFORM_API

#include "platform/windows/missing.h"

#include <cstdlib>

// Ends the process at once with a fast-fail code, as the error kit requires.
[[noreturn]] inline void PlatformFailFast(unsigned int code) {
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000409;  // STATUS_STACK_BUFFER_OVERRUN: the fast-fail exception
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = code;
    RaiseFailFastException(&record, nullptr, 0);
    std::abort();
}
