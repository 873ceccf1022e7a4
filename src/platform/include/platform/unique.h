// Sole owners of a resource released in exactly one place: an array from NewArrayNoThrow and a
// kernel handle.
#pragma once

#include <cstddef>
#include <utility>

// Two owners that free their resource on destruction or Reset: UniqueArray with delete[],
// UniqueHandle with CloseHandle. Neither can be copied; an array can move to another owner, a
// handle cannot.
template <class T>
class UniqueArray {
public:
    UniqueArray() noexcept = default;
    explicit UniqueArray(T* owned) noexcept : p_(owned) {}
    ~UniqueArray() { delete[] p_; }
    UniqueArray(UniqueArray&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // Moving an owner onto itself keeps the array: p_ becomes null first, so Reset finds nothing
    // to delete and stores the pointer again.
    UniqueArray& operator=(UniqueArray&& other) noexcept {
        Reset(std::exchange(other.p_, nullptr));
        return *this;
    }
    UniqueArray(const UniqueArray&) = delete;
    UniqueArray& operator=(const UniqueArray&) = delete;

    // The new pointer is in place before the old array's destructors run. Never pass the pointer
    // already held: it would be deleted and kept.
    void Reset(T* owned = nullptr) noexcept {
        T* const old = std::exchange(p_, owned);
        delete[] old;
    }
    T* Get() const noexcept { return p_; }
    T& operator[](size_t index) const noexcept { return p_[index]; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

class UniqueHandle {
public:
    UniqueHandle() noexcept = default;
    explicit UniqueHandle(HANDLE owned) noexcept : h_(owned) {}
    ~UniqueHandle() { Reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    void Reset(HANDLE owned = nullptr) noexcept {
        const HANDLE old = std::exchange(h_, owned);
        if (old) CloseHandle(old);
    }
    HANDLE Get() const noexcept { return h_; }
    explicit operator bool() const noexcept { return h_ != nullptr; }

private:
    HANDLE h_ = nullptr;
};
