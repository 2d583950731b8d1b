/*
 * Resolves a program name along $PATH and runs it with posix_spawn. Standard input is bound to
 * /dev/null, standard output is either captured through a pipe or sent to /dev/null, and standard
 * error is read and dropped. RunExternalCommand opens the pipes, resolves the program with
 * LookPath, spawns it, then polls the pipes until they close or the child has exited and nothing
 * more is waiting. Finally it reaps the child and turns the wait status into an exit code and an
 * Error. ChildProcess and SpawnActions release the child and the spawn actions on every early
 * return.
 */
#include "servicemgr/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fd.hpp"
#include "common/strings.hpp"

// environ is handed to posix_spawn, so the child inherits this process's environment unchanged.
extern char** environ;

namespace ostrel::servicemgr {
namespace {

// Owns a started child; one that was never waited for is killed and reaped.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Wait sets pid_ to -1, so a child that was already reaped is never signalled here. Otherwise
  // the child is killed with SIGKILL and waited for, retrying on EINTR.
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // True once the child has exited; leaves it waitable.
  bool Exited() const {
    siginfo_t info{};
    // WNOWAIT leaves the exited child in place so Wait can still collect its status, and WNOHANG
    // makes the call a probe that does not block. With WNOHANG, waitid returns 0 with si_pid still
    // zero when nothing has exited, hence the pid comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Reaps the child; returns the raw status or the errno of waitpid.
  std::pair<int, int> Wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) {
        // pid_ is cleared on success and on a hard failure alike, so the destructor does not
        // signal or wait again.
        pid_ = -1;
        return {status, 0};
      }
      if (errno != EINTR) {
        const int err = errno;
        pid_ = -1;
        return {0, err};
      }
    }
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

bool IsExecutableFile(const std::string& path, int* err) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  // A directory, or a file with no execute bit for anyone, is reported as EACCES. Whether this
  // process itself may run the file is not checked.
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  // The fallback "signal N" is used only when strsignal returns null. The text is lowercased to
  // match the other error messages.
  std::string name = s ? s : ("signal " + std::to_string(sig));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int* err) {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child. The child gets only the copy that dup2 places
  // on its standard descriptor, because dup2 does not carry the close-on-exec flag to the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *err = errno;
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

}  // namespace

Result<std::string> LookPath(std::string_view program) {
  const std::string file(program);
  std::string prefix = "exec: ";
  prefix += Quote(file);
  prefix += ": ";
  int err = 0;
  // A name containing a slash, relative or absolute, is checked as given, and PATH is not
  // consulted.
  if (file.find('/') != std::string::npos) {
    if (IsExecutableFile(file, &err)) return file;
    return Error(prefix + PathErrorText("stat", file, err));
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  // An unset PATH skips the loop and reports "not found". A set but empty PATH is one empty entry,
  // meaning ".". For example, PATH "/usr/bin::/bin" tries /usr/bin, then ., then /bin.
  while (env != nullptr) {
    const size_t end = path.find(':', start);
    std::string_view entry = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry is the current directory.
    const std::string dir(entry.empty() ? std::string_view(".") : entry);
    std::string candidate = dir;
    candidate += '/';
    candidate += file;
    if (IsExecutableFile(candidate, &err)) {
      // A root process must not let the current directory supply its tools.
      if (dir.front() != '/') {
        return Error(prefix + "cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return Error(prefix + "executable file not found in $PATH");
}

CommandResult RunExternalCommand(std::string_view program, bool captureStdout,
                                 std::span<const std::string> args) {
  CommandResult result;
  const std::string quoted = Quote(program);
  // Any output and exit code gathered so far are discarded, so a failed run carries only its
  // error.
  auto fail = [&](std::string message) {
    result.exitCode = 0;
    result.output.clear();
    result.error = Error(std::move(message));
    return result;
  };

  UniqueFd outRead, outWrite, errRead, errWrite;
  int err = 0;
  // The stdout pipe exists only when capturing. The stderr pipe always exists, so the child's
  // error output is read and dropped.
  if (captureStdout && !MakePipe(outRead, outWrite, &err)) {
    return fail(quoted + " failed to connect stdout pipe: " + ErrnoText(err));
  }
  if (!MakePipe(errRead, errWrite, &err)) {
    return fail(quoted + " failed to connect stderr pipe: " + ErrnoText(err));
  }

  auto found = LookPath(program);
  if (!found.ok()) return fail(quoted + " failed: " + found.error().message());
  const std::string& path = found.value();

  UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return fail(quoted + " failed: " + PathErrorText("open", "/dev/null", errno));

  SpawnActions actions;
  // These dup2 steps run in the child before exec. With /dev/null on standard input, the tool
  // cannot wait on terminal input.
  posix_spawn_file_actions_adddup2(actions.get(), devNull.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), captureStdout ? outWrite.get() : devNull.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // argv[0] is the name as given, not the resolved path. The arguments are copied because argv
  // needs mutable char pointers.
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> argCopies(args.begin(), args.end());
  for (auto& a : argCopies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(quoted + " failed: fork/exec " + path + ": " + ErrnoText(rc));
  ChildProcess child(pid);
  // The parent's write ends must be closed, or reads never reach end of file. After this, end of
  // file comes once the child and anything it started close their copies.
  outWrite.reset();
  errWrite.reset();
  devNull.reset();

  // Read standard output to its end while draining standard error, so a
  // chatty tool never blocks on a full pipe. A daemon left behind by the tool
  // may keep the pipes open; once the tool itself has exited, what is already
  // in the pipes is taken and the rest is not waited for.
  std::string output;
  char buf[65536];
  bool outOpen = captureStdout;
  bool errOpen = true;
  int readErr = 0;
  bool childGone = false;
  while ((outOpen || errOpen) && readErr == 0) {
    pollfd fds[2];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1;
    if (outOpen) {
      outIdx = static_cast<int>(n);
      fds[n++] = pollfd{outRead.get(), POLLIN, 0};
    }
    if (errOpen) {
      errIdx = static_cast<int>(n);
      fds[n++] = pollfd{errRead.get(), POLLIN, 0};
    }
    // A 50 ms timeout wakes the loop to check whether the child has exited. After the child exits,
    // a zero timeout takes only what is already buffered.
    const int ready = ::poll(fds, n, childGone ? 0 : 50);
    if (ready < 0) {
      if (errno == EINTR) continue;
      readErr = errno;
      break;
    }
    if (ready == 0) {
      if (childGone) break;  // exited and nothing more is waiting
      // Exit is checked only after a quiet poll, and finding it switches the loop to the
      // non-blocking pass.
      childGone = child.Exited();
      continue;
    }
    // Each ready descriptor gets one read per pass. Hang-up also sets revents, and the read that
    // returns 0 marks that side closed. Only stdout errors set readErr, so the failure message
    // names stdout, while a stderr read error just stops draining stderr. EINTR and EAGAIN are
    // retried on the next pass.
    auto drain = [&](int idx, UniqueFd& fd, bool& open, bool keep) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        if (keep) output.append(buf, static_cast<size_t>(got));
      } else if (got == 0) {
        open = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        if (keep) readErr = errno;
        open = false;
      }
    };
    drain(outIdx, outRead, outOpen, true);
    drain(errIdx, errRead, errOpen, false);
  }
  outRead.reset();
  errRead.reset();
  if (readErr != 0) {
    (void)child.Wait();
    return fail(quoted + " failed while attempting to read stdout: " + ErrnoText(readErr));
  }

  auto [status, waitErr] = child.Wait();
  // Output is kept even when waiting fails or the exit code is nonzero, so callers can still
  // inspect it.
  result.output = std::move(output);
  if (waitErr != 0) {
    result.exitCode = 0;
    result.error = Error(quoted + " failed: wait: " + ErrnoText(waitErr));
    return result;
  }
  // A nonzero exit N gives the error "exit status N". A signal gives exitCode -1 and "signal:
  // <name>", with " (core dumped)" appended when a core was written.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = Error("exit status " + std::to_string(result.exitCode));
  } else if (WIFSIGNALED(status)) {
    result.exitCode = -1;
    std::string msg = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    result.error = Error(std::move(msg));
  }
  return result;
}

}  // namespace ostrel::servicemgr
