#pragma once

// A descriptor that the platform folder opened and owns: closed (through os::close_handle, which catches a close of
// one not open) when its owner goes.

#include <utility>

#include "os/supervision.hpp"

namespace quorvan::os {

inline int descriptor_of(NativeHandle handle) { return static_cast<int>(handle); }

class UniqueDescriptor {
public:
    explicit UniqueDescriptor(int descriptor) : descriptor_(descriptor) {}
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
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
