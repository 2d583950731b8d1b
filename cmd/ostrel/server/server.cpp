/*
 * Runs the service body: Start launches run on its own thread once, run picks the log output from
 * the config, and StartServer registers the greeting route, serves HTTP on a second thread and
 * prints "monitor" on each tick until the stop signal fires. Close and Stop fire that signal once,
 * and Wait joins the run thread. The destructor closes, waits, shuts HTTP down and joins the
 * serving thread, in that order. The monitor interval and the service logger are process-wide: the
 * interval is an atomic count and the logger sits behind a mutex in a heap slot.
 */
#include "cmd/ostrel/server/server.hpp"

#include <atomic>
#include <utility>

#include "common/path.hpp"
#include "rotatelog/rotatelog.hpp"

namespace ostrel::server {
namespace {

// Kept as a raw tick count so it fits in std::atomic, which lets tests change it from another
// thread without a lock.
std::atomic<std::chrono::nanoseconds::rep> gMonitorInterval{kDefaultMonitorInterval.count()};

struct ServiceLoggerSlot {
  std::mutex mu;
  ServiceLogger logger;
};

ServiceLoggerSlot& LoggerSlot() {
  static ServiceLoggerSlot* slot = new ServiceLoggerSlot();  // never destroyed: usable until exit
  return *slot;
}

}  // namespace

Config LoadConfig() { return Config{}; }

bool LogsToFile(const ServerConfig& config) { return config.LogMode == "file"; }

std::chrono::nanoseconds MonitorInterval() { return std::chrono::nanoseconds(gMonitorInterval.load()); }

void SetMonitorInterval(std::chrono::nanoseconds interval) { gMonitorInterval.store(interval.count()); }

void GreetingHandler(ResponseWriter& w, const Request&) { (void)w.Write(kGreeting); }

// Copies the shared_ptr under the lock, so the caller keeps its writer alive even if
// SetServiceLogger replaces it right after.
ServiceLogger CurrentServiceLogger() {
  ServiceLoggerSlot& slot = LoggerSlot();
  std::lock_guard lock(slot.mu);
  return slot.logger;
}

// Only binds the reference, so the caller's ServerConfig must outlive the Server, because run
// reads it later on another thread.
Server::Server(const ServerConfig& c) : config(c) {}

Server::~Server() {
  (void)Close();
  // Close must come first: without the signal the monitor loop never ends, and this join would
  // block forever.
  Wait();
  // Serving outlives the monitor loop on purpose; it ends only here, with the
  // Server itself.
  if (http_) http_->Shutdown();
  // Shutdown comes first so ListenAndServe can return and this join can finish; http_ is freed
  // only after the thread holding its raw pointer has ended.
  if (serveTask_.joinable()) serveTask_.join();
  http_.reset();
}

Error Server::Start(servicemgr::ServiceManager&) {
  // call_once makes later Starts do nothing; taskMu_ keeps Wait from joining while runTask_ is
  // being assigned.
  std::call_once(startedOnce_, [this] {
    std::lock_guard lock(taskMu_);
    runTask_ = std::jthread([this] { run(); });
  });
  return Error();
}

Error Server::Stop(servicemgr::ServiceManager&) { return Close(); }

Error Server::Close() {
  std::call_once(closedOnce, [this] { dieCh.Fire(); });
  return Error();
}

void Server::SetServiceLogger(ServiceLogger logger) {
  ServiceLoggerSlot& slot = LoggerSlot();
  std::lock_guard lock(slot.mu);
  slot.logger = std::move(logger);
}

void Server::Wait() {
  std::lock_guard lock(taskMu_);
  if (runTask_.joinable()) runTask_.join();
}

void Server::run() {
  std::shared_ptr<rotatelog::RotatingLogWriter> writer;
  if (LogsToFile(config)) {
    const ExecutablePathInfo& exe = ExecutablePath();
    if (exe.error) logging::Fatal("get binary path failed " + exe.error.message());
    rotatelog::Settings settings;
    // With the executable at /srv/app/ostrel, this gives /srv/app/logs/app.log.
    settings.LogFilePath = JoinPath(JoinPath(DirName(exe.path), "logs"), "app.log");
    settings.SizeLimitMB = 20;
    settings.CompressBackups = true;
    settings.KeepCount = 0;
    settings.KeepDays = 0;
    writer = std::make_shared<rotatelog::RotatingLogWriter>(std::move(settings));
    logging::SetOutput(writer);
  } else {
    // Only the standard-error branch sets flags; in file mode the flags keep whatever value they
    // had.
    logging::SetFlags(logging::kDate | logging::kTime | logging::kShortFile);
  }
  // Blocks until the stop signal fires.
  StartServer();
  // The writer stays the logger's output: a later line reopens the file.
  if (writer) (void)writer->Close();
}

void Server::StartServer() {
  // Made before the route and the listener, so the first tick is due one interval after this
  // point.
  Ticker ticker(MonitorInterval());
  // Any registration error ends the process.
  if (Error err = DefaultRouteTable().Handle("/", GreetingHandler)) logging::Fatal(err.message());
  http_ = std::make_unique<HttpServer>(DefaultRouteTable());
  // Captures a raw pointer and a copy of the address, so this thread never touches config or the
  // http_ member; the destructor joins it before freeing the HttpServer.
  serveTask_ = std::jthread([http = http_.get(), addr = config.HttpAddr] {
    // A failed listen ends the whole process; the death test expects exit code 1.
    if (Error err = http->ListenAndServe(addr)) logging::Fatal("Failed to start HTTP server: " + err.message());
  });
  while (ticker.Wait(dieCh)) logging::Print("monitor");
  ticker.Stop();
}

// Passes config.Server by reference, so the Server refers into the caller's Config.
std::unique_ptr<Server> NewServer(Config& config) { return std::make_unique<Server>(config.Server); }

}  // namespace ostrel::server
