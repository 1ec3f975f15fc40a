#pragma once

#include <span>

#include "web/WebHandshake.h"

namespace web {

// The terminal page built into the program, index at "/".
std::span<const TPageFile> BundledPageFiles();

}  // namespace web
