#pragma once

// A HANDLE as os/ carries it (NativeHandle), and one that the platform folder opened and owns.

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

}  // namespace quorvan::os
