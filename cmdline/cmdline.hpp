#pragma once
// The command-line front end: declarations of an application's options and
// commands, the option grammar, dispatch to actions, and the help screens.
//
// This module stays free of the logger and of std::source_location so that it
// builds on its own with clang and libFuzzer.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace ostrel::cmdline {

enum class OptionKind {
  Text,    // takes a value
  Switch,  // true or false
};

struct OptionDefinition {
  // One or more names separated by commas; blanks around each are ignored.
  std::string names;
  std::string usage;
  OptionKind kind = OptionKind::Text;
  // Text options only: the value when the option is not given.
  std::string defaultValue;
};

class ParseContext;
using Action = std::function<Error(const ParseContext&)>;

struct CommandDefinition {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string argsUsage;  // replaces "[arguments...]" when not empty
  std::string helpName;   // derived from the application when empty
  std::vector<OptionDefinition> options;
  Action action;
};

struct AppDefinition {
  std::string name;
  std::string helpName;
  std::string usage;
  // Carried for completeness; no version option or screen section exists.
  std::string version;
  std::vector<OptionDefinition> options;
  Action action;  // runs when no command is named
  std::vector<CommandDefinition> commands;
};

// Where screens and messages go, and how the process ends for the one case
// that ends it directly. Tests and the fuzzer replace all three; when `exit`
// returns, Run returns an error carrying the message instead.
struct Io {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  std::function<void(int status)> exit;
};

// Writes to file descriptors 1 and 2 unbuffered (so nothing can be lost or
// reordered against log lines), ignoring write failures including a closed
// pipe; exit flushes stdio and ends the process at once.
const Io& StandardIo();

namespace internal {
struct OptionState {
  const OptionDefinition* def = nullptr;
  std::vector<std::string> names;
  bool set = false;
  std::string text;
  bool on = false;
  std::vector<std::string> namesUsed;  // distinct, in order of first use
};
}  // namespace internal

// What an action receives: the option values of its level, the positional
// arguments left after the options, and the definitions.
class ParseContext {
 public:
  ParseContext(const AppDefinition& app, const CommandDefinition* command,
               std::vector<internal::OptionState> options, std::vector<std::string> args, const Io& io)
      : app_(app), command_(command), options_(std::move(options)), args_(std::move(args)), io_(io) {}

  // The given value, else the default, else empty; any name of the option.
  std::string String(std::string_view name) const;
  // True when the switch was set to a true value.
  bool Bool(std::string_view name) const;
  const std::vector<std::string>& Args() const { return args_; }
  const AppDefinition& App() const { return app_; }
  // The running command; nullptr at application level.
  const CommandDefinition* Command() const { return command_; }
  const Io& io() const { return io_; }

 private:
  const internal::OptionState* Find(std::string_view name) const;

  const AppDefinition& app_;
  const CommandDefinition* command_;
  std::vector<internal::OptionState> options_;
  std::vector<std::string> args_;
  const Io& io_;
};

// Completes the definition with the help option and help command, parses
// `argv` (program name first, never shown) and dispatches: returns the
// action's result, the usage error after printing it, or no error after a
// help screen. A help topic naming no command ends the process with status 3
// through io.exit.
Error Run(AppDefinition app, const std::vector<std::string>& argv, const Io& io = StandardIo());

// The pieces below are exposed for tests.

// The built-in help option and help command.
OptionDefinition HelpOption();
CommandDefinition HelpCommand();

// Applies the derived help names and appends the built-in help items.
void SetUp(AppDefinition& app);

// Splits "help, h" into {"help", "h"}.
std::vector<std::string> SplitNames(std::string_view names);

// Moves the arguments that are options of `options` to the front, as a
// command does before parsing.
std::vector<std::string> ReorderCommandArgs(const std::vector<OptionDefinition>& options,
                                            const std::vector<std::string>& args);

// One line of a screen: a pair of columns, or plain text when `pair` is false.
struct ScreenLine {
  std::string first;
  std::string second;
  bool pair = false;
};
// Pads the first column of each block of consecutive pairs to the block's
// widest first column plus two; every line ends with a line feed.
std::string RenderScreen(const std::vector<ScreenLine>& lines);

// Screens of a set-up definition.
std::string AppScreen(const AppDefinition& app);
std::string CommandScreen(const CommandDefinition& command);
std::string CommandOverview(const AppDefinition& app);

}  // namespace ostrel::cmdline
