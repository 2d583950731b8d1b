/*
 * Detects which init system runs the machine and keeps the process-wide choice that manager
 * creation later uses. DetectInitSystem tries the rules of kTable in order and returns the first
 * that holds. Because the System V rule always holds, this table never yields nullptr.
 * SelectInitSystem stores the detected entry together with the Machine. NewServiceManager checks
 * the service name, then hands both to that entry's constructor, so a selection must be made first
 * or it fails with "No service system detected."
 */
#include "servicemgr/initsystem.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "common/strings.hpp"
#include "servicemgr/exec.hpp"
#include "servicemgr/openrc.hpp"
#include "servicemgr/systemd.hpp"
#include "servicemgr/sysv.hpp"
#include "servicemgr/upstart.hpp"

namespace ostrel::servicemgr {
namespace {

// Any successful stat counts, whatever the file type; a dangling symlink reports absence because
// stat follows the link.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Fails when the file cannot be opened or a read error occurs; an empty file succeeds with an
// empty string.
bool ReadWhole(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Strips only blanks, carriage returns and line feeds, not tabs, so " \r\nsystemd\r\n " compares
// equal to "systemd".
std::string_view TrimSpaceCRLF(std::string_view s) {
  auto strip = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && strip(s.front())) s.remove_prefix(1);
  while (!s.empty() && strip(s.back())) s.remove_suffix(1);
  return s;
}

// Order is preference, because the first detector that returns true wins. Systemd beats upstart
// even when both leave traces, and the unconditional System V rule has to stay last.
const std::array<InitSystem, 4> kTable{{
    {"linux-systemd", &DetectSystemd, &NewSystemdManager},
    {"linux-upstart", &DetectUpstart, &NewUpstartManager},
    {"linux-openrc", &DetectOpenRC, &NewOpenRCManager},
    {"unix-systemv", &DetectSystemV, &NewSystemVManager},
}};

struct Selection {
  const InitSystem* system = nullptr;
  Machine machine;
};

// Built on first use, so the selection starts with no system and a default Machine whose root is
// "/".
Selection& TheSelection() {
  static Selection s;
  return s;
}

}  // namespace

bool DetectSystemd(const Machine& m) {
  // The directory check needs no file read and comes first. Only when it fails is PID 1's comm
  // read, and it must equal "systemd" exactly after trimming, so "systemd-journald" does not
  // count.
  if (Exists(m.Path("/run/systemd/system"))) return true;
  const std::string comm = m.Path("/proc/1/comm");
  if (!Exists(comm)) return false;
  std::string content;
  if (!ReadWhole(comm, &content)) return false;
  return TrimSpaceCRLF(content) == "systemd";
}

bool DetectUpstart(const Machine& m) {
  if (Exists(m.Path("/sbin/upstart-udev-bridge"))) return true;
  const std::string initctl = m.Path("/sbin/initctl");
  if (!Exists(initctl)) return false;
  // Runs initctl by its path under the machine root, without a PATH look-up. A non-zero exit, or
  // output lacking the "initctl (upstart" marker, rejects upstart.
  const CommandResult r = RunExternalCommand(initctl, true, {"--version"});
  return !r.error && r.output.find("initctl (upstart") != std::string::npos;
}

bool DetectOpenRC(const Machine& m) {
  // Searches only absolute PATH entries, and a hit must be a regular file with at least one
  // execute bit. This step ignores the machine root, so only PATH decides it.
  if (const char* env = std::getenv("PATH")) {
    std::stringstream dirs{std::string(env)};
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty() || dir.front() != '/') continue;
      const std::string candidate = dir + "/openrc-init";
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return true;
    }
  }
  const std::string inittab = m.Path("/etc/inittab");
  if (!Exists(inittab)) return false;
  std::string content;
  if (!ReadWhole(inittab, &content)) return false;
  // '.' must not cross a line: std::regex's ECMAScript dot already excludes
  // line terminators.
  static const std::regex re("::sysinit:.*openrc.*sysinit");
  return std::regex_search(content, re);
}

bool DetectSystemV(const Machine&) { return true; }

std::span<const InitSystem> InitSystemTable() { return kTable; }

const InitSystem* DetectInitSystem(const Machine& machine) {
  for (const InitSystem& s : kTable) {
    if (s.detect(machine)) return &s;
  }
  return nullptr;
}

void SelectInitSystem(const Machine& machine) { SetSelectedInitSystem(DetectInitSystem(machine), machine); }

void SetSelectedInitSystem(const InitSystem* system, const Machine& machine) {
  TheSelection().system = system;
  TheSelection().machine = machine;
}

const InitSystem* SelectedInitSystem() { return TheSelection().system; }

Result<std::unique_ptr<ServiceManager>> NewServiceManager(ServiceHandler& handler,
                                                          const ServiceDefinition& definition) {
  if (definition.name.empty()) return Error("Config.Name field is required.");
  // The name becomes a file name under /etc, a root-run tool's argument and
  // text inside unit files and scripts, so only a plain name may pass.
  if (!IsSafeServiceName(definition.name)) return Error("invalid service name " + Quote(definition.name));
  const Selection& sel = TheSelection();
  if (sel.system == nullptr) return Error("No service system detected.");
  // The table entry's id is passed as the platform, so a manager built for the OpenRC entry
  // reports "linux-openrc".
  return sel.system->construct(handler, sel.system->id, definition, sel.machine);
}

}  // namespace ostrel::servicemgr
