// Portable stand-in for the kernel32 pieces the module uses: re-entrant critical sections, events,
// last error, thread identifiers, module file names, debugger output and fail-fast.
#pragma once

#include "platform/portable/com.h"

// A critical section is re-entrant, as on the platform. The object is opaque to callers; the
// stand-in keeps its mutex behind the pointer so the struct stays trivially copyable storage.
typedef struct _RTL_CRITICAL_SECTION {
    void* impl;
    LONG recursionCount;
    DWORD owningThread;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define INFINITE 0xFFFFFFFF
#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED 0x00000080L
#define WAIT_TIMEOUT 0x00000102L
#define WAIT_FAILED 0xFFFFFFFF
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define FAST_FAIL_FATAL_APP_EXIT 7

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define MAX_PATH 260

extern "C" {
PLATFORM_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API BOOL InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
PLATFORM_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);

PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
PLATFORM_API BOOL SetEvent(HANDLE event);
PLATFORM_API BOOL ResetEvent(HANDLE event);
// Fails with WAIT_FAILED and ERROR_INVALID_HANDLE for a handle that is not a live event.
PLATFORM_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
PLATFORM_API BOOL CloseHandle(HANDLE handle);

PLATFORM_API DWORD GetLastError();
PLATFORM_API void SetLastError(DWORD error);
PLATFORM_API DWORD GetCurrentThreadId();
PLATFORM_API DWORD GetCurrentProcessId();
PLATFORM_API void Sleep(DWORD milliseconds);
PLATFORM_API ULONGLONG GetTickCount64();

// The module handle of a loaded shared object is its dladdr base; the file name is its path.
PLATFORM_API DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
PLATFORM_API BOOL DisableThreadLibraryCalls(HMODULE module);

PLATFORM_API BOOL IsDebuggerPresent();
PLATFORM_API void OutputDebugStringW(LPCWSTR text);
PLATFORM_API DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                                  DWORD size, void* arguments);
// Ends the process at once (the platform's __fastfail).
[[noreturn]] PLATFORM_API void PlatformFailFast(unsigned int code);
}
