#include "cmd/ostrel/entry.hpp"
#include "common/path.hpp"
#include "servicemgr/initsystem.hpp"
#include "servicemgr/machine.hpp"

int main(int argc, char** argv) {
  // Both are fixed before anything else runs, on every invocation.
  (void)ostrel::ExecutablePath();
  ostrel::servicemgr::SelectInitSystem(ostrel::servicemgr::Machine{"/"});
  return ostrel::app::Entry(argc, argv, ostrel::app::ProcessControlEnv());
}
