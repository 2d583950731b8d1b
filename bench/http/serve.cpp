// ostrel-serve ADDR [LOGMODE]: runs the service body with that HttpAddr and
// LogMode until SIGINT or SIGTERM, then stops it.

#include <csignal>
#include <cstdio>
#include <pthread.h>

#include "cmd/ostrel/server/server.hpp"

namespace {

// Start and Stop ignore their manager; this one only exists to be passed.
class NoManager : public ostrel::servicemgr::ServiceManager {
 public:
  NoManager(ostrel::servicemgr::ServiceHandler& h, const ostrel::servicemgr::ServiceDefinition& d)
      : ServiceManager(h, "ostrel-serve", d, ostrel::servicemgr::Machine{}) {}
  ostrel::Error Install() override { return ostrel::Error(); }
  ostrel::Error Uninstall() override { return ostrel::Error(); }
  ostrel::Error Start() override { return ostrel::Error(); }
  ostrel::Error Stop() override { return ostrel::Error(); }
  ostrel::Error Restart() override { return ostrel::Error(); }
  std::pair<ostrel::servicemgr::ServiceStatus, ostrel::Error> Status() override {
    return {ostrel::servicemgr::ServiceStatus::Unknown, ostrel::Error()};
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ostrel-serve ADDR [LOGMODE]\n");
    return 2;
  }
  // Blocked before any thread exists, so every thread inherits the mask and
  // only sigwait below sees the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ostrel::server::Config config = ostrel::server::LoadConfig();
  config.Server.HttpAddr = argv[1];
  if (argc == 3) config.Server.LogMode = argv[2];
  auto server = ostrel::server::NewServer(config);
  ostrel::servicemgr::ServiceDefinition definition;
  NoManager manager(*server, definition);
  (void)server->Start(manager);
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  (void)server->Stop(manager);
  server->Wait();
  return 0;
}
