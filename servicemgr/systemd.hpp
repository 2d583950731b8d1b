#pragma once
// The "linux-systemd" backend: writes a unit file and drives it with
// "systemctl".
//
// Custom unit layout (option "SystemdScript"). A non-empty text replaces the
// built-in layout. It is copied byte for byte, except that each placeholder
// "{{Key}}" is replaced by a value of the definition. A "{{" that is not
// closed by "}}", or a key outside the list below, makes install fail before
// anything is created. There is no escape for a literal "{{".
//
// Keys filled with one value, in the form the built-in layout writes it:
//   Name               the service name
//   Description        the description
//   Path               the executable path, spaces as \x20
//   Arguments          for each argument a space and the argument in double
//                      quotes (empty without arguments)
//   WorkingDirectory   the working directory, spaces as \x20
//   RootDirectory      the root directory, spaces as \x20
//   User               the user
//   ReloadSignal       option "ReloadSignal"
//   PIDFile            option "PIDFile" in double quotes, or empty
//   LimitNOFILE        option "LimitNOFILE" in decimal, empty below 0
//   Restart            option "Restart"
//   SuccessExitStatus  option "SuccessExitStatus"
//   LogDirectory       option "LogDirectory"
// Keys filled with whole lines of the built-in layout, without their final
// line feed, empty when the built-in layout leaves that line empty:
//   Dependencies       for each dependency: space, line feed, it, space
//   RootDirectoryLine, WorkingDirectoryLine, UserLine, ReloadLine,
//   PIDFileLine, LimitNOFILELine, RestartLine, SuccessExitStatusLine
//   LogOutputLines     the StandardOutput= and StandardError= lines joined by
//                      a line feed, when "LogOutput" is on and systemd
//                      supports output files
// and one key whose lines each end with a line feed:
//   EnvironmentLines   one "Environment=NAME=VALUE" line per variable, in
//                      byte order of the names

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "servicemgr/machine.hpp"
#include "servicemgr/service.hpp"

namespace ostrel::servicemgr {

Result<std::unique_ptr<ServiceManager>> NewSystemdManager(ServiceHandler& handler, std::string_view platform,
                                                      const ServiceDefinition& definition,
                                                      const Machine& machine);

// The version in the output of "systemctl --version": the digits after the
// first "systemd " that is followed by a digit, when they fit a signed 64-bit
// number.
std::optional<std::int64_t> ParseSystemdVersion(std::string_view output);

}  // namespace ostrel::servicemgr
