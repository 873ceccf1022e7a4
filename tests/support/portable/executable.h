// The test executable as a module handle: it stands in for the module file that registration
// and the trace provider name.
#pragma once

#include <dlfcn.h>

#include "platform/platform.h"

namespace dmfttest {

inline HINSTANCE ExecutableHandle() {
    Dl_info info{};
    dladdr(reinterpret_cast<void*>(&ExecutableHandle), &info);
    return static_cast<HINSTANCE>(info.dli_fbase);
}

}  // namespace dmfttest
