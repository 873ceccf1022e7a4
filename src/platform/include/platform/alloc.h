// Allocation of the module's own objects: never throws, and goes through the fault seam.
#pragma once

#include <new>
#include <utility>

#include "platform/faults.h"

template <class T, class... Args>
T* NewNoThrow(Args&&... args) noexcept {
    if (FAILED(platform::faults::Check(platform::faults::Site::Allocation))) return nullptr;
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <class T>
T* NewArrayNoThrow(size_t count) noexcept {
    if (FAILED(platform::faults::Check(platform::faults::Site::Allocation))) return nullptr;
    return new (std::nothrow) T[count]();
}
