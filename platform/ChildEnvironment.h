#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A child's whole environment, as "NAME=value" entries: this process's own,
// less every variable whose name `dropped` picks, with `added` after them.
// Built before the start, since nothing may be allocated between vfork and exec.
std::vector<std::string> childEnvironment(const std::function<bool(std::string_view)>& dropped,
                                          const std::vector<std::string>& added);

}  // namespace platform
