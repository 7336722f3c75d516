#pragma once

// What a fuzz target found broken ends the run with a report, which libFuzzer then keeps as a crash.

#include <cstdio>
#include <cstdlib>

inline void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
