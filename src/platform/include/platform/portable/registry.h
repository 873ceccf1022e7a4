// Portable stand-in for the registry functions (advapi32) over an in-process store. Tests reach
// the store through platform/testing.h.
#pragma once

#include "platform/portable/com.h"

// Declares the registry types, constants and functions that callers need to create, open, read,
// write and delete keys through the Windows signatures. A caller starts from a predefined root
// handle, receives a key handle through the result pointer of create or open, uses it for values,
// and hands it to RegCloseKey.
struct HKEY__ { int unused; };
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef LONG LSTATUS;

// Where LONG has 32 bits and ULONG_PTR 64, the cast through LONG sign-extends, so 0x80000002
// becomes 0xFFFFFFFF80000002 and not 0x0000000080000002.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

#define REG_NONE 0
#define REG_SZ 1
#define REG_DWORD 4
#define REG_OPTION_NON_VOLATILE 0x00000000L
#define REG_CREATED_NEW_KEY 0x00000001L
#define REG_OPENED_EXISTING_KEY 0x00000002L
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

struct _SECURITY_ATTRIBUTES;

extern "C" {
PLATFORM_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                                     REGSAM desired, struct _SECURITY_ATTRIBUTES* sa, PHKEY result,
                                     LPDWORD disposition);
PLATFORM_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
PLATFORM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                    DWORD cbData);
PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                      LPDWORD cbData);
PLATFORM_API LSTATUS RegCloseKey(HKEY key);
PLATFORM_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
}
