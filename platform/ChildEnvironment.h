#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A child's whole environment, as the exec takes it ("NAME=value" entries and
// a null after them): this process's own, less every variable whose name
// `dropped` picks, with `added` after them. Built before the start, since
// nothing may be allocated between vfork and exec. It copies no entry: it
// points into environ and into `added`, so `added` must outlive it, and this
// process's environment must not change meanwhile (the server sets its own
// before it serves anyone).
std::vector<const char*> childEnvironment(const std::function<bool(std::string_view)>& dropped,
                                          const std::vector<std::string>& added);

}  // namespace platform
