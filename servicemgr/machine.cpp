/*
 * Returns the absolute path unchanged for an empty or "/" root, otherwise joins it under the root.
 */
#include "servicemgr/machine.hpp"

#include "common/path.hpp"

namespace ostrel::servicemgr {

std::string Machine::Path(std::string_view absolute) const {
  if (root.empty() || root == "/") return std::string(absolute);
  return JoinPath(root, absolute);
}

}  // namespace ostrel::servicemgr
