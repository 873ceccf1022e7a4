// Self-registration: the COM class registration of the transform for the whole machine.
#include "module/dllmain.h"
#include "module/ids.h"

DMFT_TRACE_FILE(0x279807a4, 0xf7cd, 0x43a2, 0xb7, 0x92, 0x53, 0x5c, 0xb4, 0xf4, 0xea, 0x89);

namespace {
// A GUID in braces takes 32 digits, 4 hyphens and 2 braces, 38 characters, plus the terminator.
constexpr size_t kGuidTextLength = 39;
constexpr size_t kKeyPathLength = MAX_PATH;

// Registry calls return Win32 codes rather than HRESULTs: ERROR_ACCESS_DENIED, 5, becomes
// 0x80070005.
HRESULT HResultFromStatus(LONG status) {
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<unsigned long>(status));
}

// The class key path, "Software\Classes\CLSID\{...}".
HRESULT FormatClassKeyPath(REFCLSID clsid, WCHAR (&keyPath)[kKeyPathLength]) {
    WCHAR guidText[kGuidTextLength] = {};
    if (StringFromGUID2(clsid, guidText, static_cast<int>(kGuidTextLength)) == 0) RETURN_IF_FAILED_TRACED(E_UNEXPECTED);
    // The prefix has 23 characters and the GUID text 38, so the path needs 62 with its terminator,
    // well within MAX_PATH.
    const HRESULT hr = StringCchPrintfW(keyPath, kKeyPathLength, L"Software\\Classes\\CLSID\\%ls", guidText);
    if (FAILED(hr)) {
        TRACE_ERROR(hr);
    }
    return hr;
}

// Each string value is written with its terminator.
LONG SetStringValue(HKEY key, LPCWSTR name, LPCWSTR text) {
    // wcslen leaves out the terminator, while REG_SZ data counts it and is measured in bytes:
    // "Both" gives (4 + 1) * 2 = 10.
    const size_t bytes = (std::wcslen(text) + 1) * sizeof(WCHAR);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(bytes));
}

// Creates or opens subKey below parent and sets one string value on it.
HRESULT WriteSubKeyValue(HKEY parentKey, LPCWSTR subKey, LPCWSTR valueName, LPCWSTR text) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(parentKey, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr);
    if (status != ERROR_SUCCESS) {
        TRACE_ERROR(HResultFromStatus(status));
        return HResultFromStatus(status);
    }
    status = SetStringValue(key, valueName, text);
    // Closed before the status is examined, so both outcomes release the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        TRACE_ERROR(HResultFromStatus(status));
        return HResultFromStatus(status);
    }
    return S_OK;
}
}  // namespace

// Writes the description on the class key, then the module path and the threading model on its
// InProcServer32 subkey. The first failure ends the work, and each exit after the class key is
// opened closes it.
HRESULT RegisterInProcServer(HINSTANCE module, REFCLSID clsid, LPCWSTR description, LPCWSTR threadingModel) {
    WCHAR keyPath[kKeyPathLength] = {};
    HRESULT hr = FormatClassKeyPath(clsid, keyPath);
    if (FAILED(hr)) return hr;

    HKEY classKey = nullptr;
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &classKey, nullptr);
    if (status != ERROR_SUCCESS) {
        hr = HResultFromStatus(status);
        TRACE_ERROR(hr);
        return hr;
    }
    // A null value name addresses the key's default value.
    status = SetStringValue(classKey, nullptr, description);
    if (status != ERROR_SUCCESS) {
        hr = HResultFromStatus(status);
        TRACE_ERROR(hr);
        RegCloseKey(classKey);
        return hr;
    }

    WCHAR modulePath[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(module, modulePath, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        // No path, or a path cut at the buffer's end.
        hr = HRESULT_FROM_WIN32(GetLastError());
        // A last error of 0 would convert to S_OK and report a missing path as success.
        if (SUCCEEDED(hr)) hr = E_UNEXPECTED;
        TRACE_ERROR(hr);
        RegCloseKey(classKey);
        return hr;
    }
    hr = WriteSubKeyValue(classKey, L"InProcServer32", nullptr, modulePath);
    if (FAILED(hr)) {
        RegCloseKey(classKey);
        return hr;
    }
    // The subkey exists by now, so the create call inside opens it and adds a second value.
    hr = WriteSubKeyValue(classKey, L"InProcServer32", L"ThreadingModel", threadingModel);
    if (FAILED(hr)) {
        RegCloseKey(classKey);
        return hr;
    }
    RegCloseKey(classKey);
    return S_OK;
}

STDAPI DllRegisterServer(void) {
    // DllMain stores the handle at process attach. With a null handle GetModuleFileNameW would
    // return the path of the host executable, and that would be registered as the server.
    if (!g_hModule) {
        OutputDebugStringW(L"g_hModule != NULL\n");
        errkit::FailFast();
    }
    return RegisterInProcServer(g_hModule, CLSID_MultipinMft, L"Multiple MFTs", L"Both");
}

// Removes the class key together with its InProcServer32 subkey. The result of the deletion is not
// passed on, so a class that was not registered also gives S_OK.
STDAPI DllUnregisterServer(void) {
    WCHAR keyPath[kKeyPathLength] = {};
    if (SUCCEEDED(FormatClassKeyPath(CLSID_MultipinMft, keyPath))) RegDeleteTreeW(HKEY_LOCAL_MACHINE, keyPath);
    return S_OK;
}
