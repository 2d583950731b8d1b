/*
 * Parses an application's command line and dispatches it to an action, then builds and aligns the
 * help screens. Run first completes the definition with SetUp, then parses application options
 * from argv without the program name. It then shows the application screen on help, hands the
 * remaining words to the command named by the first positional, or runs the application action. A
 * command parses its own words again after ReorderCommandArgs moves its options in front, so
 * options may follow positionals there. Parse writes into OptionState records that point into
 * their definitions, and reports both a grammar failure and an option given under two names, the
 * second taking precedence.
 */
#include "cmdline/cmdline.hpp"

#include <algorithm>
#include <cstddef>

#include "common/strings.hpp"

namespace ostrel::cmdline {
namespace {

using internal::OptionState;

// Both the help option's long name and the help command's name: the switch is queried by it, and
// SetUp looks for an existing command under it.
constexpr std::string_view kHelpName = "help";

// Only space and tab are trimmed from names; other whitespace stays part of a name.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Each state points into `defs`, so that vector must stay alive and unresized while the states are
// used; Run and RunCommand keep their definitions in a parameter or local that outlives the
// ParseContext built from the states.
std::vector<OptionState> MakeStates(const std::vector<OptionDefinition>& defs) {
  std::vector<OptionState> states;
  states.reserve(defs.size());
  for (const OptionDefinition& d : defs) {
    OptionState s;
    s.def = &d;
    s.names = SplitNames(d.names);
    states.push_back(std::move(s));
  }
  return states;
}

// Linear search; if two options share a name, the earlier definition wins.
OptionState* FindState(std::vector<OptionState>& states, std::string_view name) {
  for (OptionState& s : states) {
    if (std::find(s.names.begin(), s.names.end(), name) != s.names.end()) return &s;
  }
  return nullptr;
}

// Only these exact spellings parse; anything else, including the empty value of "--help=", fails
// and leaves `*out` untouched.
bool ParseBool(std::string_view v, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), v) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), v) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

struct ParseResult {
  Error parseError;  // the first grammar failure
  Error formsError;  // an option set under two of its names
  std::vector<std::string> args;
};

// Scans options until the first argument that is not one: a lone "-" or a word without a leading
// dash ends the scan and becomes the first positional. For example, ["--control", "start", "x"]
// sets control to "start" and leaves ["x"].
ParseResult Parse(std::vector<OptionState>& states, const std::vector<std::string>& args) {
  ParseResult r;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One or two dashes mean the same; a third dash leaves '-' at the start of the body, which is
    // rejected, e.g. "---help".
    const std::size_t dashes = a[1] == '-' ? 2 : 1;
    const std::string_view body = std::string_view(a).substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      r.parseError = Error("bad flag syntax: " + a);
      break;
    }
    // Only the first '=' splits, so "--name=a=b" gives the value "a=b".
    const std::size_t eq = body.find('=');
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view name = body.substr(0, eq);
    OptionState* s = FindState(states, name);
    if (s == nullptr) {
      r.parseError = Error("flag provided but not defined: -" + std::string(name));
      break;
    }
    ++i;
    // A switch never takes the next argument; only "=value" can set it false, e.g. "--help=false".
    if (s->def->kind == OptionKind::Switch) {
      bool v = true;
      if (hasValue) {
        const std::string_view value = body.substr(eq + 1);
        if (!ParseBool(value, &v)) {
          r.parseError = Error("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                               ": parse error");
          break;
        }
      }
      s->on = v;
    } else if (hasValue) {
      s->text = std::string(body.substr(eq + 1));
    } else if (i < args.size()) {
      s->text = args[i++];
    } else {
      r.parseError = Error("flag needs an argument: -" + std::string(name));
      break;
    }
    // A repeated option overwrites its earlier value, so "--name a --name b" leaves "b".
    s->set = true;
    // Repeating one spelling is allowed; two different spellings of one option are reported after
    // the scan.
    if (std::find(s->namesUsed.begin(), s->namesUsed.end(), name) == s->namesUsed.end()) {
      s->namesUsed.emplace_back(name);
    }
  }
  // After a grammar failure no positionals are kept; otherwise they start at `i`, which is already
  // past a consumed "--".
  if (!r.parseError) r.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());

  // Runs even after a grammar failure, over the options set before it, so "-h --help --foo"
  // reports the two forms. Only the first such option in definition order is reported, with its
  // spellings sorted, e.g. "h help".
  for (const OptionState& s : states) {
    if (s.namesUsed.size() < 2) continue;
    std::vector<std::string> used = s.namesUsed;
    std::sort(used.begin(), used.end());
    std::string msg = "Cannot use two forms of the same flag: ";
    for (std::size_t k = 0; k < used.size(); ++k) {
      if (k) msg += ' ';
      msg += used[k];
    }
    r.formsError = Error(std::move(msg));
    break;
  }
  return r;
}

// An argument naming one of `states` with one or two dashes; "-" and "--"
// never count.
bool IsOptionOf(std::vector<OptionState>& states, std::string_view a, bool* hasValue) {
  if (a.size() < 2 || a[0] != '-' || a == "--") return false;
  const std::size_t dashes = a[1] == '-' ? 2 : 1;
  const std::string_view body = a.substr(dashes);
  // Unlike Parse, a body starting with '=' is not refused here, but its empty name matches nothing
  // because SplitNames drops empty names.
  if (body.empty() || body[0] == '-') return false;
  const std::size_t eq = body.find('=');
  *hasValue = eq != std::string_view::npos;
  return FindState(states, body.substr(0, eq)) != nullptr;
}

// Exact, case-sensitive match on the name or any alias; the first command in declaration order
// wins.
const CommandDefinition* FindCommand(const AppDefinition& app, std::string_view word) {
  for (const CommandDefinition& c : app.commands) {
    if (c.name == word) return &c;
    if (std::find(c.aliases.begin(), c.aliases.end(), word) != c.aliases.end()) return &c;
  }
  return nullptr;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// For example, "é" is two bytes but counts as one.
std::size_t Width(std::string_view s) {
  // Characters, not bytes: UTF-8 continuation bytes do not count.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

ScreenLine Text(std::string s) { return ScreenLine{std::move(s), {}, false}; }
ScreenLine Pair(std::string a, std::string b) { return ScreenLine{std::move(a), std::move(b), true}; }

// The name comes first, then the aliases, e.g. "   help, h".
ScreenLine CommandEntry(const CommandDefinition& c) {
  std::vector<std::string> names{c.name};
  names.insert(names.end(), c.aliases.begin(), c.aliases.end());
  return Pair("   " + Join(names, ", "), c.usage);
}

// Single-character names get one dash and longer names two. Each name of a text option is followed
// by " value", and a default is shown only for text options whose default is not empty, e.g. "
// --port value, -p value" beside "port (default: \"80\")".
ScreenLine OptionEntry(const OptionDefinition& o) {
  std::vector<std::string> shown;
  for (const std::string& n : SplitNames(o.names)) {
    std::string s = (Width(n) == 1 ? "-" : "--") + n;
    if (o.kind == OptionKind::Text) s += " value";
    shown.push_back(std::move(s));
  }
  std::string usage = o.usage;
  if (o.kind == OptionKind::Text && !o.defaultValue.empty()) usage += " (default: \"" + o.defaultValue + "\")";
  return Pair("   " + Join(shown, ", "), std::move(usage));
}

// An empty section is left out with its heading; the blank separator appears only when both
// sections are present.
void AppendCommandsAndOptions(const AppDefinition& app, std::string_view optionsHeading,
                              std::vector<ScreenLine>& lines) {
  if (!app.commands.empty()) {
    lines.push_back(Text("COMMANDS:"));
    for (const CommandDefinition& c : app.commands) lines.push_back(CommandEntry(c));
  }
  if (!app.options.empty()) {
    if (!app.commands.empty()) lines.push_back(Text(""));
    lines.push_back(Text(std::string(optionsHeading)));
    for (const OptionDefinition& o : app.options) lines.push_back(OptionEntry(o));
  }
}

// The command parses its own words with the help option added; reordering first moves its options
// in front, so "run x --help" still finds the switch. The screen shown uses cmd.options, so the
// added help option is not listed there.
Error RunCommand(const AppDefinition& app, const CommandDefinition& cmd, const std::vector<std::string>& args,
                 const Io& io) {
  std::vector<OptionDefinition> defs = cmd.options;
  defs.push_back(HelpOption());
  std::vector<OptionState> states = MakeStates(defs);
  ParseResult r = Parse(states, ReorderCommandArgs(defs, args));
  if (Error err = r.formsError ? r.formsError : r.parseError) {
    io.out("Incorrect Usage: " + err.message() + "\n\n" + CommandScreen(cmd));
    return err;
  }
  ParseContext ctx(app, &cmd, std::move(states), std::move(r.args), io);
  // An explicit "--help=false" leaves the switch off and the action runs.
  if (ctx.Bool(kHelpName)) {
    io.out(CommandScreen(cmd));
    return Error();
  }
  // A command without an action succeeds and prints nothing.
  return cmd.action ? cmd.action(ctx) : Error();
}

// Only the first positional is read, so "help run extra" shows run's screen. An empty first word
// selects the overview rather than a topic lookup.
Error HelpAction(const ParseContext& ctx) {
  const AppDefinition& app = ctx.App();
  const std::vector<std::string>& args = ctx.Args();
  if (args.empty()) {
    ctx.io().out(AppScreen(app));
    return Error();
  }
  if (args.front().empty()) {
    ctx.io().out(CommandOverview(app));
    return Error();
  }
  if (const CommandDefinition* c = FindCommand(app, args.front())) {
    ctx.io().out(CommandScreen(*c));
    return Error();
  }
  std::string msg = "No help topic for '" + args.front() + "'";
  ctx.io().err(msg + "\n");
  // If io.exit returns, as in tests, the same message is returned as the error.
  ctx.io().exit(3);
  return Error(std::move(msg));
}

}  // namespace

// Splits on every comma, trims spaces and tabs from each part and drops empty parts: " a ,\tb,, c
// " gives a, b, c, and "" gives nothing.
std::vector<std::string> SplitNames(std::string_view names) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = names.find(',');
    std::string_view n = names.substr(0, comma);
    while (!n.empty() && IsBlank(n.front())) n.remove_prefix(1);
    while (!n.empty() && IsBlank(n.back())) n.remove_suffix(1);
    if (!n.empty()) out.emplace_back(n);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

OptionDefinition HelpOption() {
  return OptionDefinition{.names = "help, h", .usage = "show help", .kind = OptionKind::Switch, .defaultValue = ""};
}

CommandDefinition HelpCommand() {
  return CommandDefinition{
      .name = "help",
      .aliases = {"h"},
      .usage = "Shows a list of commands or help for one command",
      .argsUsage = "[command]",
      .helpName = "",
      .options = {},
      .action = &HelpAction,
  };
}

// Each derived help name is app.helpName, a space and the command name, even when app.helpName is
// empty, which leaves a leading space. Names are derived before the help command is appended, so
// the built-in one keeps an empty helpName. The help option and command are added together, and
// only when no command is named or aliased "help".
void SetUp(AppDefinition& app) {
  for (CommandDefinition& c : app.commands) {
    if (c.helpName.empty()) c.helpName = app.helpName + " " + c.name;
  }
  if (FindCommand(app, kHelpName) == nullptr) {
    app.commands.push_back(HelpCommand());
    app.options.push_back(HelpOption());
  }
}

// Known options move to the front in order, each taking its next argument along when it has no
// "=value" and that argument is not itself a known option; switches do this too, so ["a", "-f",
// "b"] becomes ["-f", "b", "a"]. Other words, including unknown ones like "-x", keep their order
// behind. At "--" the result is the front options, "--", the earlier positionals, then the rest
// unchanged.
std::vector<std::string> ReorderCommandArgs(const std::vector<OptionDefinition>& options,
                                            const std::vector<std::string>& args) {
  std::vector<OptionState> states = MakeStates(options);
  std::vector<std::string> front;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      front.push_back(a);
      front.insert(front.end(), rest.begin(), rest.end());
      front.insert(front.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return front;
    }
    bool hasValue = false;
    if (!IsOptionOf(states, a, &hasValue)) {
      rest.push_back(a);
      continue;
    }
    front.push_back(a);
    bool nextHasValue = false;
    if (!hasValue && i + 1 < args.size() && !IsOptionOf(states, args[i + 1], &nextHasValue)) {
      front.push_back(args[++i]);
    }
  }
  front.insert(front.end(), rest.begin(), rest.end());
  return front;
}

// Each block of consecutive pairs is aligned on its own, and a text line ends a block. With " x"
// and " long" the widest is 5, so " x" gets five spaces before "1".
std::string RenderScreen(const std::vector<ScreenLine>& lines) {
  std::string out;
  std::size_t i = 0;
  while (i < lines.size()) {
    if (!lines[i].pair) {
      out += lines[i].first;
      out += '\n';
      ++i;
      continue;
    }
    std::size_t end = i;
    std::size_t widest = 0;
    while (end < lines.size() && lines[end].pair) widest = std::max(widest, Width(lines[end++].first));
    for (; i < end; ++i) {
      out += lines[i].first;
      // Each width in the block is at most `widest`, so the count is at least two.
      out.append(widest + 2 - Width(lines[i].first), ' ');
      out += lines[i].second;
      out += '\n';
    }
  }
  return out;
}

// The application screen and the command overview differ only in these.
struct AppScreenForm {
  std::string title;        // shown before " - " and the usage text
  std::string usageWords;   // what follows the help name in USAGE
  std::string optionsHeading;
  bool trailingBlankLine;
};

std::string RenderAppScreen(const AppDefinition& app, const AppScreenForm& form) {
  std::vector<ScreenLine> lines{
      Text("NAME:"),
      Text("   " + form.title + " - " + app.usage),
      Text(""),
      Text("USAGE:"),
      Text("   " + app.helpName + " " + form.usageWords),
      Text(""),
  };
  AppendCommandsAndOptions(app, form.optionsHeading, lines);
  // This last line is three spaces, not empty.
  if (form.trailingBlankLine) lines.push_back(Text("   "));
  return RenderScreen(lines);
}

// Titled by app.name, under "GLOBAL OPTIONS:", with no trailing line.
std::string AppScreen(const AppDefinition& app) {
  return RenderAppScreen(app, {app.name, "[global options] command [command options] [arguments...]",
                               "GLOBAL OPTIONS:", false});
}

// Titled by helpName under "OPTIONS:", ending with the three-space line.
std::string CommandOverview(const AppDefinition& app) {
  return RenderAppScreen(app, {app.helpName, "command [command options] [arguments...]", "OPTIONS:", true});
}

// "[command options]" appears only when the command declares options; a non-empty argsUsage
// replaces "[arguments...]".
std::string CommandScreen(const CommandDefinition& c) {
  std::string usage = "   " + c.helpName;
  if (!c.options.empty()) usage += " [command options]";
  usage += ' ';
  usage += c.argsUsage.empty() ? std::string("[arguments...]") : c.argsUsage;
  std::vector<ScreenLine> lines{
      Text("NAME:"),
      Text("   " + c.helpName + " - " + c.usage),
      Text(""),
      Text("USAGE:"),
      Text(std::move(usage)),
  };
  if (!c.options.empty()) {
    lines.push_back(Text(""));
    lines.push_back(Text("OPTIONS:"));
    for (const OptionDefinition& o : c.options) lines.push_back(OptionEntry(o));
  }
  return RenderScreen(lines);
}

const OptionState* ParseContext::Find(std::string_view name) const {
  for (const OptionState& s : options_) {
    if (std::find(s.names.begin(), s.names.end(), name) != s.names.end()) return &s;
  }
  return nullptr;
}

// An unknown name or a switch gives empty; a set text option gives its value even when empty, so
// "-name=" gives "" rather than the default.
std::string ParseContext::String(std::string_view name) const {
  const OptionState* s = Find(name);
  if (s == nullptr || s->def->kind != OptionKind::Text) return {};
  return s->set ? s->text : s->def->defaultValue;
}

// Switches have no default: unset means false.
bool ParseContext::Bool(std::string_view name) const {
  const OptionState* s = Find(name);
  return s != nullptr && s->def->kind == OptionKind::Switch && s->set && s->on;
}

// `app` is taken by value, so SetUp changes only this copy; the ParseContext refers to it until
// the action returns.
Error Run(AppDefinition app, const std::vector<std::string>& argv, const Io& io) {
  SetUp(app);
  // An empty argv is treated as no arguments rather than indexed for a program name.
  const std::vector<std::string> args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  std::vector<OptionState> states = MakeStates(app.options);
  ParseResult r = Parse(states, args);
  // The two-forms error is printed without the "Incorrect Usage" prefix and with one newline;
  // grammar failures get the prefix and a blank line.
  if (r.formsError) {
    io.out(r.formsError.message() + "\n" + AppScreen(app));
    return r.formsError;
  }
  if (r.parseError) {
    io.out("Incorrect Usage. " + r.parseError.message() + "\n\n" + AppScreen(app));
    return r.parseError;
  }
  ParseContext ctx(app, nullptr, std::move(states), std::move(r.args), io);
  // Application help is checked before dispatch, so "-h run" shows the application screen, not
  // run's.
  if (ctx.Bool(kHelpName)) {
    io.out(AppScreen(app));
    return Error();
  }
  const std::vector<std::string>& pos = ctx.Args();
  // Only the first positional can name a command. Application parsing stops there, so every later
  // word goes to the command; a "--" before the name still dispatches, as with ["--", "run"].
  if (!pos.empty()) {
    if (const CommandDefinition* c = FindCommand(app, pos.front())) {
      return RunCommand(app, *c, std::vector<std::string>(pos.begin() + 1, pos.end()), io);
    }
  }
  // A first positional naming no command goes, with all positionals, to the application action.
  return app.action ? app.action(ctx) : Error();
}

}  // namespace ostrel::cmdline
