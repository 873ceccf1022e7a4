// The module's count of live objects, which DllCanUnloadNow reads. It sits below the transform and
// the pins, which count themselves, so that the module's entry can include them without a circle.
#pragma once

#include "platform/platform.h"

// Live objects the module has handed out (transforms, pins, plug-in connection points), each
// derived from CDMFTModuleLifeTimeManager; interlocked only.
extern LONG volatile g_ObjectCount;

// Counts one live object from its construction to the end of its destruction: as the first base,
// it is destroyed last, so the module's code has run to the end before the count drops.
class CDMFTModuleLifeTimeManager {
public:
    CDMFTModuleLifeTimeManager() noexcept { InterlockedIncrement(&g_ObjectCount); }
    ~CDMFTModuleLifeTimeManager() { InterlockedDecrement(&g_ObjectCount); }
    CDMFTModuleLifeTimeManager(const CDMFTModuleLifeTimeManager&) = delete;
    CDMFTModuleLifeTimeManager& operator=(const CDMFTModuleLifeTimeManager&) = delete;
};
