// The whole program run as an administrator runs it: standard output,
// standard error (date and time masked) and exit status compared with golden
// files. Runs that reach the service manager happen in a private mount
// namespace whose /etc, /run and /var are overlays backed by a temporary
// directory, so the real machine is never written and every write shows up
// in the overlay's upper directory.

#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kTimestampMask = "YYYY/MM/DD hh:mm:ss ";

enum class Where {
  Here,       // the real machine, read only: the run never reaches the manager
  Namespace,  // private overlays; systemd is what start-up finds
};

struct Invocation {
  std::string binary;
  std::vector<std::string> args;
  Where where = Where::Here;
  bool mergeOutputs = false;    // standard error into the standard output pipe
  bool closedStdout = false;    // standard output is a pipe nobody reads
  std::string chrootDir;        // run "/<binary name>" inside this root
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    _exit(125);
  }
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// A scratch directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-cli-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Prepares the child's view of the machine; runs between fork and exec.
void EnterNamespace(const std::string& scratch) {
  Check(::unshare(CLONE_NEWNS) == 0, "unshare");
  Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
  for (const char* dir : {"etc", "run", "var"}) {
    const std::string upper = scratch + "/" + dir + "-upper";
    const std::string work = scratch + "/" + dir + "-work";
    const std::string opts = std::string("lowerdir=/") + dir + ",upperdir=" + upper + ",workdir=" + work;
    Check(::mount("overlay", (std::string("/") + dir).c_str(), "overlay", 0, opts.c_str()) == 0, "mount overlay");
  }
  ::mkdir("/run/systemd", 0755);
  Check(::mkdir("/run/systemd/system", 0755) == 0 || errno == EEXIST, "mkdir /run/systemd/system");
  const std::string path = scratch + "/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  Check(::setenv("PATH", path.c_str(), 1) == 0, "setenv");
}

void EnterRoot(const std::string& root) {
  Check(::unshare(CLONE_NEWNS) == 0, "unshare");
  Check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "mount private");
  Check(::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) == 0, "mount proc");
  Check(::chroot(root.c_str()) == 0, "chroot");
  Check(::chdir("/") == 0, "chdir");
}

// Runs `setup` in a child process; true when it got through. The set-up
// steps end the child with status 125 when the system refuses them (not
// root, no mount namespaces, no overlay or proc mounts in a container).
template <class Setup>
bool Probe(Setup setup) {
  if (::geteuid() != 0) return false;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 2);
    setup();
    _exit(0);
  }
  int st = 0;
  return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void MakeScratchDirs(const std::string& scratch) {
  for (const char* dir : {"etc-upper", "etc-work", "run-upper", "run-work", "var-upper", "var-work", "bin"}) {
    fs::create_directories(scratch + "/" + dir);
  }
}

bool CanUseOverlayNamespace() {
  TempDir scratch;
  if (scratch.path().empty()) return false;
  MakeScratchDirs(scratch.path());
  return Probe([&] { EnterNamespace(scratch.path()); });
}

bool CanUseEmptyRoot() {
  TempDir root;
  if (root.path().empty()) return false;
  fs::create_directory(root.path() + "/proc");
  return Probe([&] { EnterRoot(root.path()); });
}

Outcome Execute(const Invocation& inv, const std::string& scratch) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  if (inv.closedStdout) ::close(out[0]);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (inv.where == Where::Namespace) EnterNamespace(scratch);
    std::string program = inv.binary;
    if (!inv.chrootDir.empty()) {
      EnterRoot(inv.chrootDir);
      program = "/" + fs::path(inv.binary).filename().string();
    }
    Check(::dup2(out[1], 1) == 1, "dup2");
    Check(::dup2(inv.mergeOutputs ? out[1] : err[1], 2) == 2, "dup2");
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const std::string& a : inv.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    _exit(126);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  if (!inv.closedStdout) {
    o.out = ReadAll(out[0]);
    ::close(out[0]);
  }
  o.err = ReadAll(err[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// Replaces the date and time at the start of every log line.
std::string MaskTimestamps(const std::string& text) {
  std::string masked;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
    bool stamped = line.size() >= kShape.size();
    for (std::size_t i = 0; stamped && i < kShape.size(); ++i) {
      stamped = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    }
    masked += stamped ? kTimestampMask + line.substr(kShape.size()) : line;
    if (!in.eof()) masked += '\n';
  }
  return masked;
}

std::string Render(const Outcome& o) {
  return "exit: " + std::to_string(o.status) + "\n--- stdout\n" + o.out + "--- stderr\n" + MaskTimestamps(o.err);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file and directory below `dir`, relative to it.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct GoldenCase {
  const char* golden;  // testdata/<golden>.golden
  std::vector<std::string> args;
  Where where;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.golden; }

const GoldenCase kCases[] = {
    // help screens and usage errors
    {"help", {"--help"}, Where::Here},
    {"help_with_control", {"--help", "--control", "install"}, Where::Namespace},
    {"h_before_run", {"-h", "run"}, Where::Here},
    {"run_help", {"run", "--help"}, Where::Here},
    {"run_h", {"run", "-h"}, Where::Here},
    {"run_x_help", {"run", "x", "--help"}, Where::Here},
    {"run_dashdash_help", {"run", "--", "--help"}, Where::Here},
    {"help_run", {"help", "run"}, Where::Here},
    {"h_run", {"h", "run"}, Where::Here},
    {"help_run_h", {"help", "run", "-h"}, Where::Here},
    {"help_help", {"help", "help"}, Where::Here},
    {"help_nosuch", {"help", "nosuch"}, Where::Here},
    {"help_empty_topic", {"help", ""}, Where::Here},
    {"help_command", {"help"}, Where::Here},
    {"undefined_flag", {"--foo"}, Where::Here},
    {"name_without_value", {"--name"}, Where::Here},
    {"help_maybe", {"--help=maybe"}, Where::Here},
    {"h_and_help", {"-h", "--help"}, Where::Here},
    {"run_name_x", {"run", "--name", "x"}, Where::Here},
    {"bad_flag_syntax", {"---control"}, Where::Here},
    {"version_long", {"--version"}, Where::Here},
    {"version_short", {"-v"}, Where::Here},
    {"dashdash_run", {"--", "run"}, Where::Here},
    {"control_start_run", {"--control", "start", "run"}, Where::Here},
    {"run", {"run"}, Where::Here},
    // the default action: the manager is created first
    {"no_arguments", {}, Where::Namespace},
    {"help_false", {"--help=false"}, Where::Namespace},
    {"control_takes_name", {"--control", "--name"}, Where::Namespace},
    {"nosuch_before_control", {"nosuch", "--control", "start"}, Where::Namespace},
    {"start_without_control", {"start"}, Where::Namespace},
    {"control_capital_start", {"--control", "Start"}, Where::Namespace},
    {"control_blank_start", {"--control", " start"}, Where::Namespace},
    {"control_start_nosuch", {"--control", "start", "nosuch"}, Where::Namespace},
    // refused before anything on the machine is touched
    {"empty_name_install", {"--name", "", "--control", "install"}, Where::Namespace},
    {"unsafe_name_install", {"--name", "../x", "--control", "install"}, Where::Namespace},
};

class Golden : public ::testing::TestWithParam<GoldenCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    MakeScratchDirs(scratch_.path());
    // The only tool a run may reach; it records its arguments.
    const std::string tool = scratch_.path() + "/bin/systemctl";
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> '" << scratch_.path() << "/systemctl.log'\nexit 0\n";
    fs::permissions(tool, fs::perms::owner_all);
  }

  Outcome RunCase(const std::string& binary, const GoldenCase& c) {
    Invocation inv;
    inv.binary = binary;
    inv.args = c.args;
    inv.where = c.where;
    return Execute(inv, scratch_.path());
  }

  TempDir scratch_;
};

TEST_P(Golden, BlankBuild) {
  const GoldenCase& c = GetParam();
  if (c.where == Where::Namespace && !CanUseOverlayNamespace()) {
    GTEST_SKIP() << "needs root, mount namespaces and overlay mounts";
  }
  const Outcome o = RunCase(OSTREL_BLANK_BIN, c);
  const std::string path = std::string(OSTREL_GOLDEN_DIR) + "/" + c.golden + ".golden";
  const std::string got = Render(o);
  if (std::getenv("OSTREL_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, ReadFile(path)) << path;

  if (c.where == Where::Namespace) {
    EXPECT_EQ(Tree(scratch_.path() + "/etc-upper"), std::vector<std::string>{}) << "/etc changed";
    EXPECT_EQ(Tree(scratch_.path() + "/var-upper"), std::vector<std::string>{}) << "/var changed";
    EXPECT_EQ(Tree(scratch_.path() + "/run-upper"), (std::vector<std::string>{"systemd", "systemd/system"}))
        << "/run changed";
    const std::string calls = ReadFile(scratch_.path() + "/systemctl.log");
    EXPECT_EQ(calls, std::string(c.golden) == "control_start_nosuch" ? "start quorvel001.service\n" : "");
  }
}

// The shipped binary prints its real build texts in the first two lines; the
// rest is the same as the blank build's.
TEST_P(Golden, ShippedBuild) {
  const GoldenCase& c = GetParam();
  if (c.where == Where::Namespace && !CanUseOverlayNamespace()) {
    GTEST_SKIP() << "needs root, mount namespaces and overlay mounts";
  }
  Outcome o = RunCase(OSTREL_BIN, c);
  std::string err = MaskTimestamps(o.err);
  const std::string version = std::string(kTimestampMask) + "BuildVersion: ";
  const std::string date = std::string(kTimestampMask) + "BuildDate: ";
  ASSERT_TRUE(err.starts_with(version)) << err;
  const std::size_t l1 = err.find('\n');
  ASSERT_NE(l1, std::string::npos);
  ASSERT_EQ(err.compare(l1 + 1, date.size(), date), 0) << err;
  const std::size_t l2 = err.find('\n', l1 + 1);
  ASSERT_NE(l2, std::string::npos);
  EXPECT_GT(l2, l1 + 1 + date.size()) << "the build fixes a date";
  o.err = version + "\n" + date + "\n" + err.substr(l2 + 1);
  const std::string path = std::string(OSTREL_GOLDEN_DIR) + "/" + c.golden + ".golden";
  EXPECT_EQ(Render(o), ReadFile(path)) << path;
}

INSTANTIATE_TEST_SUITE_P(Cli, Golden, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GoldenCase>& p) { return std::string(p.param.golden); });

// Standard error shares the pipe with standard output: the build lines come
// first, then the screen, then the fatal line, each whole.
TEST(Cli, OutputsInterleaveInOrder) {
  TempDir scratch;
  Invocation inv;
  inv.binary = OSTREL_BLANK_BIN;
  inv.args = {"--foo"};
  inv.mergeOutputs = true;
  const Outcome o = Execute(inv, scratch.path());
  EXPECT_EQ(o.status, 1);
  const std::string golden = ReadFile(std::string(OSTREL_GOLDEN_DIR) + "/undefined_flag.golden");
  const std::string screen = golden.substr(golden.find("--- stdout\n") + 11,
                                           golden.find("--- stderr\n") - golden.find("--- stdout\n") - 11);
  EXPECT_EQ(MaskTimestamps(o.out), std::string(kTimestampMask) + "BuildVersion: \n" + kTimestampMask +
                                       "BuildDate: \n" + screen + kTimestampMask +
                                       "flag provided but not defined: -foo\n");
}

// A reader that goes away does not stop the fatal line or change the status.
TEST(Cli, ClosedStandardOutput) {
  TempDir scratch;
  for (const char* arg : {"--foo", "--help"}) {
    Invocation inv;
    inv.binary = OSTREL_BLANK_BIN;
    inv.args = {arg};
    inv.closedStdout = true;
    const Outcome o = Execute(inv, scratch.path());
    if (std::string(arg) == "--foo") {
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(MaskTimestamps(o.err), std::string(kTimestampMask) + "BuildVersion: \n" + kTimestampMask +
                                           "BuildDate: \n" + kTimestampMask +
                                           "flag provided but not defined: -foo\n");
    } else {
      EXPECT_EQ(o.status, 0);
    }
  }
}

bool IsStaticElf(const std::string& path, std::string* why) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    *why = "not an ELF file";
    return false;
  }
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + static_cast<Elf64_Off>(i) * eh.e_phentsize));
    if (!in.read(reinterpret_cast<char*>(&ph), sizeof ph)) {
      *why = "truncated program headers";
      return false;
    }
    if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) {
      *why = ph.p_type == PT_INTERP ? "has a program interpreter" : "has a dynamic section";
      return false;
    }
  }
  return true;
}

TEST(Cli, StaticallyLinked) {
  if (!OSTREL_STATIC_BUILD) GTEST_SKIP() << "built without OSTREL_STATIC";
  std::string why;
  EXPECT_TRUE(IsStaticElf(OSTREL_BIN, &why)) << why;
}

// Nothing but the binary and /proc: no loader, no libraries, no /etc.
TEST(Cli, RunsInAnEmptyRoot) {
  if (!OSTREL_STATIC_BUILD) GTEST_SKIP() << "built without OSTREL_STATIC";
  if (!CanUseEmptyRoot()) GTEST_SKIP() << "needs root, mount namespaces, chroot and a proc mount";
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  fs::create_directory(root.path() + "/proc");
  fs::copy_file(OSTREL_BIN, root.path() + "/ostrel");
  Invocation inv;
  inv.binary = OSTREL_BIN;
  inv.args = {"--help"};
  inv.chrootDir = root.path();
  const Outcome o = Execute(inv, root.path());
  const std::string golden = ReadFile(std::string(OSTREL_GOLDEN_DIR) + "/help.golden");
  const std::string screen = golden.substr(golden.find("--- stdout\n") + 11,
                                           golden.find("--- stderr\n") - golden.find("--- stdout\n") - 11);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, screen);
  EXPECT_TRUE(MaskTimestamps(o.err).starts_with(std::string(kTimestampMask) + "BuildVersion: ")) << o.err;
  EXPECT_EQ(Tree(root.path()), (std::vector<std::string>{"ostrel", "proc"}));
}

}  // namespace
