#pragma once
// The background task that compresses and prunes backups, fed by a queue of
// one place so that writers never wait for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/error.hpp"
#include "rotatelog/backup.hpp"

namespace ostrel::rotatelog {

struct MaintenanceConfig {
  LogName name;
  int keepCount = 0;  // 0 keeps all
  int keepDays = 0;   // 0 keeps all
  bool compress = false;

  bool Idle() const { return keepCount <= 0 && keepDays <= 0 && !compress; }
};

// One pass over the directory at time `nowMillis`: removes backups beyond
// keepCount (a backup and its compressed form count once) or older than
// keepDays, then compresses the plain ones that remain. Every action is tried;
// the first failure is given. `cancel` stops the pass between files and inside
// a compression.
Error RunMaintenancePass(const MaintenanceConfig& config, std::int64_t nowMillis,
                         const std::atomic<bool>* cancel = nullptr);

class Maintainer {
 public:
  explicit Maintainer(MaintenanceConfig config);
  Maintainer(const Maintainer&) = delete;
  Maintainer& operator=(const Maintainer&) = delete;
  // Abandons a waiting request, cuts a running pass short (a half-made ".gz"
  // is removed and its backup stays for the next run) and joins the task.
  ~Maintainer();

  // Starts the task on first use, then queues a pass unless one is already
  // waiting, in which case that pass will see the same directory. Never waits
  // for a running pass.
  void Request();

  // Blocks until no request waits and no pass runs.
  void WaitIdle();

 private:
  void Run();

  const MaintenanceConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool running_ = false;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
};

}  // namespace ostrel::rotatelog
