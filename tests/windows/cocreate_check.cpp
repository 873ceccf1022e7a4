// Creates the transform through the real COM runtime, as the camera pipeline does.
//   cocreate_check clsid          prints the class identifier's registry text
//   cocreate_check registered     expects CoCreateInstance to succeed
//   cocreate_check unregistered   expects REGDB_E_CLASSNOTREG
#include <cstdio>
#include <cstring>

#include "module/ids.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "clsid") == 0) {
        wchar_t text[39] = {};
        if (!StringFromGUID2(CLSID_MultipinMft, text, 39)) return 1;
        std::printf("%ls\n", text);
        return 0;
    }
    const bool expectRegistered = std::strcmp(argv[1], "registered") == 0;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) return 1;
    IMFDeviceTransform* transform = nullptr;
    hr = CoCreateInstance(CLSID_MultipinMft, nullptr, CLSCTX_INPROC_SERVER, IID_IMFDeviceTransform,
                          reinterpret_cast<void**>(&transform));
    std::printf("CoCreateInstance: 0x%08lX\n", static_cast<unsigned long>(hr));
    bool ok = expectRegistered ? (SUCCEEDED(hr) && transform != nullptr) : (hr == REGDB_E_CLASSNOTREG);
    if (transform) {
        DWORD inputs = 99, outputs = 99;
        ok = ok && SUCCEEDED(transform->GetStreamCount(&inputs, &outputs)) && inputs == 0 && outputs == 0;
        transform->Release();
    }
    CoFreeUnusedLibrariesEx(0, 0);
    CoUninitialize();
    return ok ? 0 : 1;
}
