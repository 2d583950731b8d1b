#pragma once
// The service body: configuration records and the Server lifecycle.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/ostrel/server/http.hpp"
#include "cmd/ostrel/server/ticker.hpp"
#include "common/error.hpp"
#include "logging/logger.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::server {

struct SSL {
  std::string Cert;  // cert
  std::string Key;   // key
};

struct ServerConfig {
  std::string HttpAddr;              // httpAddr
  struct SSL SSL;                    // ssl
  std::vector<std::string> Domains;  // domains
  std::string LogMode;               // logMode
};

struct Config {
  ServerConfig Server;  // server
};

Config LoadConfig();

// The period of the "monitor" line; read when serving starts.
inline constexpr std::chrono::nanoseconds kDefaultMonitorInterval = std::chrono::seconds(5);
std::chrono::nanoseconds MonitorInterval();
void SetMonitorInterval(std::chrono::nanoseconds interval);

// True only for LogMode exactly "file": the log then goes to logs/app.log
// beside the executable instead of standard error.
bool LogsToFile(const ServerConfig& config);

// Answers every request with the 13-byte greeting.
void GreetingHandler(ResponseWriter& w, const Request& r);
inline constexpr std::string_view kGreeting = "Hello, World!";

// A logger of the service manager, kept for the body; nothing reads it yet.
using ServiceLogger = std::shared_ptr<logging::Writer>;
ServiceLogger CurrentServiceLogger();

class Server : public servicemgr::ServiceHandler {
 public:
  explicit Server(const ServerConfig& config);
  // Fires the stop signal, waits for run to end, then ends serving.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Launches run in its own task and returns at once; later calls do nothing.
  Error Start(servicemgr::ServiceManager& manager) override;
  Error Stop(servicemgr::ServiceManager& manager) override;
  // Fires the stop signal, once; every later call returns at once.
  Error Close();
  void SetServiceLogger(ServiceLogger logger);
  // Waits until run has ended (at once if Start never ran).
  void Wait();

 private:
  void run();
  void StartServer();

  const ServerConfig& config;
  std::once_flag closedOnce;
  StopSignal dieCh;

  std::once_flag startedOnce_;
  std::mutex taskMu_;
  std::jthread runTask_;
  // Written by run's task only, read after that task has been joined.
  std::unique_ptr<HttpServer> http_;
  std::jthread serveTask_;
};

// The Config must outlive the Server.
std::unique_ptr<Server> NewServer(Config& config);

}  // namespace ostrel::server
