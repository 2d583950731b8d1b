/*
 * Implements what every backend shares. Options lookups give the caller's default when a key is
 * missing or holds another variant alternative. Run calls the handler's Start, waits on the
 * "RunWait" function or on SIGINT/SIGTERM, then returns the handler's Stop result; ApplyControl
 * maps a control word to one virtual operation and wraps failures. The rest resolve the executable
 * path and prepare text for definition files.
 */
#include "servicemgr/service.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/path.hpp"
#include "common/strings.hpp"

namespace ostrel::servicemgr {

Error NotInstalledError() { return Error(std::string(kNotInstalledMessage)); }

bool Options::Bool(std::string_view key, bool def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  if (const bool* v = std::get_if<bool>(&it->second)) return *v;
  return def;
}

std::int64_t Options::Int(std::string_view key, std::int64_t def) const {
  auto it = values_.find(key);
  if (it == values_.end()) return def;
  if (const std::int64_t* v = std::get_if<std::int64_t>(&it->second)) return *v;
  return def;
}

std::string Options::String(std::string_view key, std::string_view def) const {
  auto it = values_.find(key);
  if (it != values_.end()) {
    if (const std::string* v = std::get_if<std::string>(&it->second)) return *v;
  }
  return std::string(def);
}

std::function<void()> Options::Func(std::string_view key) const {
  auto it = values_.find(key);
  // An empty std::function tests false, so callers can write if (auto f = Func(...)) and skip the
  // call when nothing usable is stored.
  if (it == values_.end()) return {};
  if (const auto* v = std::get_if<std::function<void()>>(&it->second)) return *v;
  return {};
}

std::string ServiceManager::String() const {
  return def_.displayName.empty() ? def_.name : def_.displayName;
}

Error ServiceManager::Run() {
  // A failing Start returns at once, and Stop is then never called.
  if (Error err = handler_.Start(*this)) return err;
  if (auto wait = def_.option.Func("RunWait")) {
    wait();
  } else {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigset_t old;
    // Blocking the signals first lets sigwait collect them instead of their default action ending
    // the process; only the calling thread's mask changes.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  return handler_.Stop(*this);
}

Error ApplyControl(ServiceManager& manager, std::string_view action) {
  Error err;
  if (action == "start") {
    err = manager.Start();
  } else if (action == "stop") {
    err = manager.Stop();
  } else if (action == "restart") {
    err = manager.Restart();
  } else if (action == "install") {
    err = manager.Install();
  } else if (action == "uninstall") {
    err = manager.Uninstall();
  } else {
    // Unknown words, including "Start" or "status", get the same wrapping below: "Failed to Start
    // <display text>: Unknown action Start".
    err = Error("Unknown action " + std::string(action));
  }
  if (!err) return Error();
  return Error("Failed to " + std::string(action) + " " + manager.String() + ": " + err.message());
}

Result<std::string> ServiceExecutablePath(const ServiceDefinition& definition) {
  if (!definition.executable.empty()) {
    if (definition.executable.front() == '/') return CleanPath(definition.executable);
    char cwd[PATH_MAX];
    // A relative executable is joined to the current working directory at call time, e.g.
    // "bin/prog" run from /srv gives /srv/bin/prog.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return Error("getwd: " + ErrnoText(errno));
    return JoinPath(cwd, definition.executable);
  }
  return ReadSelfExe();
}

std::string QuoteArgument(std::string_view arg) {
  std::string out;
  out.reserve(arg.size() + 2);
  out += '"';
  for (char c : arg) {
    // Only double quotes are escaped: a"b becomes "a\"b", while $ and backslashes pass through
    // unchanged.
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string EscapeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += "\\x20";
    } else {
      out += c;
    }
  }
  return out;
}

bool IsSafeServiceName(std::string_view name) {
  if (name.empty() || name.size() > 247) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character must be a letter or digit, which refuses "-x", ".x", "_x" and "../x".
  if (!alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace ostrel::servicemgr
