#pragma once

#include <atomic>

namespace nodes {

// Set on the window's thread when the main window closes; every BBS wait reads
// it after each 100 ms slice.
extern std::atomic<bool> ApplicationTerminating;

}  // namespace nodes
