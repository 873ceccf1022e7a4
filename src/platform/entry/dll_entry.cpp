// The loader's side of DllMain for the portable build: a shared object's constructor and
// destructor stand for process attach and detach.
#include <dlfcn.h>

#include "platform/platform.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

namespace {
HINSTANCE SelfHandle() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&SelfHandle), &info);
    return static_cast<HINSTANCE>(info.dli_fbase);
}

__attribute__((constructor)) void OnLoad() { DllMain(SelfHandle(), DLL_PROCESS_ATTACH, nullptr); }
__attribute__((destructor)) void OnUnload() { DllMain(SelfHandle(), DLL_PROCESS_DETACH, nullptr); }
}  // namespace
