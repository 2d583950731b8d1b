#include "common/buildinfo.hpp"
#include "logging/logger.hpp"

int main() {
  ostrel::logging::Print(std::string("BuildVersion: ") + ostrel::BuildVersion);
  ostrel::logging::Print(std::string("BuildDate: ") + ostrel::BuildDate);
  return 0;
}
