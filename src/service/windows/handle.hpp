#pragma once

// A HANDLE as os/ carries it (NativeHandle), and one that the platform folder opened and owns; memory the system
// allocated for the caller with LocalAlloc.

#include <windows.h>

#include <utility>

#include "os/supervision.hpp"

namespace quorvan::os {

inline HANDLE to_handle(NativeHandle handle) { return reinterpret_cast<HANDLE>(handle); }
inline NativeHandle to_native(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

// Closed on every way out of the function that made it, unless released.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
    }

    HANDLE get() const { return handle_; }
    HANDLE* receive() { return &handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

private:
    HANDLE handle_ = nullptr;
};

// What a call returned in memory of LocalAlloc's (a security descriptor, a SID, a string): freed on every way out.
class LocalMemory {
public:
    LocalMemory() = default;
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    ~LocalMemory() {
        if (memory_ != nullptr) ::LocalFree(memory_);
    }
    void** receive() { return &memory_; }
    void* get() const { return memory_; }

private:
    void* memory_ = nullptr;
};

}  // namespace quorvan::os
