// Reads a module's version resource as Explorer and WinDbg do.
//   version_check FILE VERSION    expects FileVersion and ProductVersion VERSION, the fixed file
//                                 version VERSION.0 and a product name
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const char* text) { return std::wstring(text, text + std::strlen(text)); }

std::wstring StringValue(const std::vector<char>& info, const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || !value) return {};
    return std::wstring(value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::wstring file = Widen(argv[1]);
    const std::wstring version = Widen(argv[2]);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) {
        std::printf("%s: no version resource (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    std::vector<char> info(size);
    if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data())) return 1;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed) return 1;
    wchar_t fixedText[64];
    std::swprintf(fixedText, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                  HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));

    const std::wstring product = StringValue(info, L"ProductName");
    const std::wstring fileVersion = StringValue(info, L"FileVersion");
    const std::wstring productVersion = StringValue(info, L"ProductVersion");
    std::printf("ProductName '%ls', FileVersion '%ls', ProductVersion '%ls', fixed %ls\n", product.c_str(),
                fileVersion.c_str(), productVersion.c_str(), fixedText);
    const bool ok = !product.empty() && fileVersion == version && productVersion == version &&
                    std::wstring(fixedText) == version + L".0";
    return ok ? 0 : 1;
}
