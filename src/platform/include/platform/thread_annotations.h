// Clang thread-safety annotations; empty on other compilers.
#pragma once

#if defined(__clang__)
// Expands to a Clang attribute that the thread-safety analysis reads at compile time; it adds no
// locking at run time.
#define PLATFORM_TSA(x) __attribute__((x))
#else
// The argument vanishes here, so lock expressions in annotations are not checked by other
// compilers.
#define PLATFORM_TSA(x)
#endif

#define CAPABILITY(x) PLATFORM_TSA(capability(x))
#define SCOPED_CAPABILITY PLATFORM_TSA(scoped_lockable)
#define GUARDED_BY(x) PLATFORM_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) PLATFORM_TSA(pt_guarded_by(x))
#define ACQUIRE(...) PLATFORM_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PLATFORM_TSA(release_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PLATFORM_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PLATFORM_TSA(release_shared_capability(__VA_ARGS__))
// Releases a capability however it was held, exclusive or shared, which suits the destructor of a
// scoped lock that supports both modes.
#define RELEASE_GENERIC(...) PLATFORM_TSA(release_generic_capability(__VA_ARGS__))
#define REQUIRES(...) PLATFORM_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PLATFORM_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PLATFORM_TSA(lock_returned(x))
#define ASSERT_CAPABILITY(x) PLATFORM_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS PLATFORM_TSA(no_thread_safety_analysis)
