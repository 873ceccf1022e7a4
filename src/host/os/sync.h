// The host's mutex, its scoped lock and condition variable, annotated for clang's thread-safety
// analysis (libstdc++'s std::mutex carries no annotations). Fields a mutex guards say so with
// GUARDED_BY(mutex_); functions that expect it held say REQUIRES(mutex_). The pipeline model's
// own waits use the platform's critical sections and events instead, so that the controlled
// scheduler sees them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "platform/thread_annotations.h"

namespace host {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_;
};

// Holds the mutex for its scope; Unlock()/Lock() open a window inside it.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.m_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { lock_.unlock(); }
    void Lock() ACQUIRE() { lock_.lock(); }

private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

// A reader-writer lock: readers share it, a writer holds it alone.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
    ~ReaderLock() RELEASE_GENERIC() { m_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& m_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~WriterLock() RELEASE() { m_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& m_;
};

// Waits release the lock for their duration and hold it again when they return; the analysis
// treats the lock as held throughout, which is what the caller's code sees.
class CondVar {
public:
    void NotifyOne() { cv_.notify_one(); }
    void NotifyAll() { cv_.notify_all(); }

    void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
    template <class Pred>
    void Wait(MutexLock& lock, Pred pred) { cv_.wait(lock.lock_, pred); }
    // Until a notification or the time-out, whichever comes first (or spuriously).
    template <class Rep, class Period>
    void WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
        cv_.wait_for(lock.lock_, d);
    }
    template <class Rep, class Period, class Pred>
    bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d, Pred pred) {
        return cv_.wait_for(lock.lock_, d, pred);
    }
    template <class Clock, class Duration, class Pred>
    bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> t, Pred pred) {
        return cv_.wait_until(lock.lock_, t, pred);
    }

    // A wait in a loop over guarded state (the analysis sees no lock inside a predicate): false
    // once the time has come.
    template <class Clock, class Duration>
    bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> t) {
        return cv_.wait_until(lock.lock_, t) == std::cv_status::no_timeout;
    }

private:
    std::condition_variable cv_;
};

}  // namespace host
