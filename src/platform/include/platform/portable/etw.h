// Portable stand-in for classic event tracing (RegisterTraceGuids / TraceMessage). The consumer
// side (enable a provider, receive its events) is in platform/testing.h.
#pragma once

#include "platform/portable/com.h"

// Declares the types and C entry points by which a module registers as a trace provider, learns
// that it has been enabled and writes messages. RegisterTraceGuidsW takes a WMIDPREQUEST callback
// and returns a registration handle for UnregisterTraceGuids. When the callback runs with
// WMI_ENABLE_EVENTS, GetTraceLoggerHandle turns its Buffer into a logger handle, which gives the
// enabled level and flags and is then what TraceMessage writes to. Registration and logger handles
// share one type, so the compiler cannot catch one passed for the other.
typedef ULONG64 TRACEHANDLE;
typedef TRACEHANDLE* PTRACEHANDLE;

typedef enum {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
    WMI_CAPTURE_STATE = 10,
} WMIDPREQUESTCODE;

typedef ULONG(WINAPI* WMIDPREQUEST)(WMIDPREQUESTCODE RequestCode, PVOID RequestContext, ULONG* BufferSize,
                                    PVOID Buffer);

typedef struct _WNODE_HEADER {
    ULONG BufferSize;
    ULONG ProviderId;
    union {
        ULONG64 HistoricalContext;
        struct {
            ULONG Version;
            ULONG Linkage;
        };
    };
    union {
        ULONG CountLost;
        HANDLE KernelHandle;
        LARGE_INTEGER TimeStamp;
    };
    GUID Guid;
    ULONG ClientContext;
    ULONG Flags;
} WNODE_HEADER, *PWNODE_HEADER;

typedef struct _TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
} TRACE_GUID_REGISTRATION, *PTRACE_GUID_REGISTRATION;

#define TRACE_LEVEL_NONE 0
// CRITICAL and FATAL are the same value, so they cannot both be case labels of one switch.
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Separate bits, combined in MessageFlags: sequence, GUID and timestamp together are 1 | 2 | 8 =
// 11.
#define TRACE_MESSAGE_SEQUENCE 1
#define TRACE_MESSAGE_GUID 2
#define TRACE_MESSAGE_COMPONENTID 4
#define TRACE_MESSAGE_TIMESTAMP 8
#define TRACE_MESSAGE_SYSTEMINFO 32

extern "C" {
PLATFORM_API ULONG WINAPI RegisterTraceGuidsW(WMIDPREQUEST RequestAddress, PVOID RequestContext, LPCGUID ControlGuid,
                                              ULONG GuidCount, PTRACE_GUID_REGISTRATION TraceGuidReg,
                                              LPCWSTR MofImagePath, LPCWSTR MofResourceName,
                                              PTRACEHANDLE RegistrationHandle);
PLATFORM_API ULONG WINAPI UnregisterTraceGuids(TRACEHANDLE RegistrationHandle);
PLATFORM_API TRACEHANDLE WINAPI GetTraceLoggerHandle(PVOID Buffer);
PLATFORM_API UCHAR WINAPI GetTraceEnableLevel(TRACEHANDLE TraceHandle);
PLATFORM_API ULONG WINAPI GetTraceEnableFlags(TRACEHANDLE TraceHandle);
// Values follow as (pointer, size_t size) pairs, ended by a null pointer and a 0 size.
PLATFORM_API ULONG TraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                USHORT MessageNumber, ...);
}
