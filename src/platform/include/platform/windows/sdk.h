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
#include <d3d9.h>
#include <dxva2api.h>

#define DMFT_PLATFORM_WINDOWS 1
#define PLATFORM_API

#include "platform/windows/missing.h"

[[noreturn]] inline void PlatformFailFast(unsigned int code) {
    __fastfail(code);
}
