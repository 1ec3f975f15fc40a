#include "nodes/Terminating.h"

namespace nodes {

std::atomic<bool> ApplicationTerminating{false};

}  // namespace nodes
