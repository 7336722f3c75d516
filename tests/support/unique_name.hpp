#pragma once

// Names no other test of this run, nor another run beside it, gives its folders and markers.

#include <unistd.h>

#include <string>

namespace quorvan::testing {

// `stem`, this process's id and a count of the names given so far.
inline std::string unique(const std::string& stem) {
    static int counter = 0;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace quorvan::testing
