#pragma once

namespace nodes {
}  // namespace nodes
