#pragma once

// A descriptor that the platform folder opened and owns: closed (through os::close_handle, which catches a close of
// one not open) when its owner goes; and a bounded wait for a descriptor to become readable.

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "os/supervision.hpp"

namespace quorvan::os {

inline int descriptor_of(NativeHandle handle) { return static_cast<int>(handle); }

// Whether the descriptor becomes readable within `patience` (a pidfd: its process has ended). A failed wait counts as
// not readable yet.
inline bool readable_within(int descriptor, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{descriptor, POLLIN, 0};
        const int ready =
            ::poll(&readable, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int descriptor) : descriptor_(descriptor) {}
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    // Moved, so that a vector can own several; the one moved from holds none.
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : descriptor_(other.release()) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            descriptor_ = other.release();
        }
        return *this;
    }
    ~UniqueDescriptor() { reset(); }

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }
    void reset() {
        if (valid()) close_handle(std::exchange(descriptor_, -1));
    }

private:
    int descriptor_;
};

}  // namespace quorvan::os
