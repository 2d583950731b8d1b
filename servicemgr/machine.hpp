#pragma once
// The machine as service management sees it: every absolute path it reads or
// writes lives under `root` ("/" in production, a temporary directory in
// tests). Tools are found through PATH, so tests can put fakes first.

#include <string>
#include <string_view>

namespace ostrel::servicemgr {

struct Machine {
  std::string root = "/";

  // The real location of an absolute path such as "/etc/init.d/x".
  std::string Path(std::string_view absolute) const;
};

}  // namespace ostrel::servicemgr
