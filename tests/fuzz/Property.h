#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the run with the property's name when it does not hold, so that
// libFuzzer keeps the input that broke it.
inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}
