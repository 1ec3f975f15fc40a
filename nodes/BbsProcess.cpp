#include "nodes/BbsProcess.h"

namespace nodes {

void RunBbs(const std::string&, const std::string&, std::uint16_t, int, int) {}

}  // namespace nodes
