// What the platform underneath does where the documented contract leaves it open, for the tests
// that probe the transform's faces through it.
#pragma once

namespace platform {

// Whether the platform's attribute store answers a null out pointer with an error instead of
// writing through it: the portable stand-in checks; Wine's mfplat does not (it faults).
#if defined(_WIN32)
inline constexpr bool kAttributeStoreChecksPointers = false;
#else
inline constexpr bool kAttributeStoreChecksPointers = true;
#endif

}  // namespace platform
