/*
 * Drives Run end to end through one small application with two text options and a "run" command.
 * Its Io records output and the requested exit status instead of writing or ending the process.
 * Each table case gives the expected standard output, standard error, exit status, which action
 * ran and what it saw. Further tests pin down argument reordering, name splitting, column
 * alignment, a command screen with options, and how SetUp treats a declared help command.
 */
#include "cmdline/cmdline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ostrel::cmdline {
namespace {

// The screens as an administrator sees them, written out by hand.
const std::string kAppScreen =
    "NAME:\n"
    "   Tovarin - --control install/uninstall/start/stop\n"
    "\n"
    "USAGE:\n"
    "    [global options] command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "   run      run\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --control value  install/uninstall/start/stop\n"
    "   --name value     quorvel001 (default: \"quorvel001\")\n"
    "   --help, -h       show help\n";

// Shown for help with an empty topic: titled by the empty help name, so the NAME line starts with
// four spaces, headed "OPTIONS:" and ending with a three-space line.
const std::string kOverview =
    "NAME:\n"
    "    - --control install/uninstall/start/stop\n"
    "\n"
    "USAGE:\n"
    "    command [command options] [arguments...]\n"
    "\n"
    "COMMANDS:\n"
    "   run      run\n"
    "   help, h  Shows a list of commands or help for one command\n"
    "\n"
    "OPTIONS:\n"
    "   --control value  install/uninstall/start/stop\n"
    "   --name value     quorvel001 (default: \"quorvel001\")\n"
    "   --help, -h       show help\n"
    "   \n";

// run declares no options, so neither "[command options]" nor an OPTIONS section appears; its help
// name is the empty application help name plus " run".
const std::string kRunScreen =
    "NAME:\n"
    "    run - run\n"
    "\n"
    "USAGE:\n"
    "    run [arguments...]\n";

// The built-in help command keeps an empty help name, so its usage line is four spaces and then
// its argsUsage; shown for "help help" and help's own usage errors.
const std::string kHelpScreen =
    "NAME:\n"
    "    - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "    [command]\n";

// What one Run did, as seen from outside.
struct Trace {
  std::string out;
  std::string err;
  // Set only when io.exit was called; Run then carries on because this exit returns.
  std::optional<int> exitStatus;
  // Filled in by whichever action ran, so an empty value means neither did.
  std::string ran;  // "default", "run" or empty
  std::string control;
  std::string name;
  std::vector<std::string> args;
  Error result;
};

// Builds a fresh application per call; the actions capture `t` by reference, which stays valid
// because Run finishes before `t` is returned.
Trace RunApp(std::vector<std::string> args) {
  Trace t;
  Io io{
      .out = [&](std::string_view s) { t.out += s; },
      .err = [&](std::string_view s) { t.err += s; },
      .exit = [&](int status) { t.exitStatus = status; },
  };
  // The empty helpName makes each derived name start with a space, which the expected screens
  // show.
  AppDefinition app{
      .name = "Tovarin",
      .helpName = "",
      .usage = "--control install/uninstall/start/stop",
      .version = "",
      .options =
          {
              {.names = "control", .usage = "install/uninstall/start/stop", .kind = OptionKind::Text,
               .defaultValue = ""},
              {.names = "name", .usage = "quorvel001", .kind = OptionKind::Text, .defaultValue = "quorvel001"},
          },
      .action =
          [&](const ParseContext& ctx) {
            t.ran = "default";
            t.name = ctx.String("name");
            t.control = ctx.String("control");
            t.args = ctx.Args();
            // The "fail" value checks that the application action's result reaches the caller.
            return ctx.String("control") == "fail" ? Error("action failed") : Error();
          },
      .commands = {{
          .name = "run",
          .aliases = {},
          .usage = "run",
          .argsUsage = "",
          .helpName = "",
          .options = {},
          .action =
              [&](const ParseContext& ctx) {
                t.ran = "run";
                t.args = ctx.Args();
                // Every dispatch to run therefore shows up as the "not implemented" result.
                return Error("not implemented");
              },
      }},
  };
  // Run drops the first element as the program name.
  args.insert(args.begin(), "ostrel");
  t.result = cmdline::Run(std::move(app), args, io);
  return t;
}

// Application-level usage errors use a period and the application screen, command-level ones a
// colon and run's screen.
std::string Usage(const std::string& msg) { return "Incorrect Usage. " + msg + "\n\n" + kAppScreen; }
std::string RunUsage(const std::string& msg) { return "Incorrect Usage: " + msg + "\n\n" + kRunScreen; }

struct Case {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  std::optional<int> exitStatus;
  std::string ran;
  std::string result;  // message; empty: no error
  // Defaults for cases that give neither option: control is empty and name falls back to its
  // declared default.
  std::string control = "";
  std::string name = "quorvel001";
  // Compared only when some action ran.
  std::vector<std::string> positional = {};
};

TEST(Run, Table) {
  // run does not inherit application options, so "--name" after "run" is unknown at command level.
  const std::string undefinedName = "flag provided but not defined: -name";
  // In "help run -h" reordering moves "-h" in front, so it sets the help command's own switch and
  // help's screen is shown rather than run's.
  const Case cases[] = {
      // help screens
      {{"--help"}, kAppScreen, "", {}, "", ""},
      {{"-help"}, kAppScreen, "", {}, "", ""},
      {{"--h"}, kAppScreen, "", {}, "", ""},
      {{"--help", "--control", "install"}, kAppScreen, "", {}, "", ""},
      {{"--control", "install", "-h"}, kAppScreen, "", {}, "", ""},
      {{"-h", "run"}, kAppScreen, "", {}, "", ""},
      {{"--help=true"}, kAppScreen, "", {}, "", ""},
      {{"--help=1"}, kAppScreen, "", {}, "", ""},
      {{"--help", "--help"}, kAppScreen, "", {}, "", ""},
      {{"run", "--help"}, kRunScreen, "", {}, "", ""},
      {{"run", "-h"}, kRunScreen, "", {}, "", ""},
      {{"run", "x", "--help"}, kRunScreen, "", {}, "", ""},
      {{"run", "--help=T"}, kRunScreen, "", {}, "", ""},
      {{"help"}, kAppScreen, "", {}, "", ""},
      {{"h"}, kAppScreen, "", {}, "", ""},
      {{"help", "run"}, kRunScreen, "", {}, "", ""},
      {{"h", "run"}, kRunScreen, "", {}, "", ""},
      {{"help", "run", "extra"}, kRunScreen, "", {}, "", ""},
      {{"help", "run", "-h"}, kHelpScreen, "", {}, "", ""},
      {{"help", "help"}, kHelpScreen, "", {}, "", ""},
      {{"help", "h"}, kHelpScreen, "", {}, "", ""},
      {{"h", "--help"}, kHelpScreen, "", {}, "", ""},
      {{"help", ""}, kOverview, "", {}, "", ""},
      {{"--", "help"}, kAppScreen, "", {}, "", ""},
      // unknown help topic: bare message on standard error, status 3
      {{"help", "nosuch"}, "", "No help topic for 'nosuch'\n", 3, "", "No help topic for 'nosuch'"},
      {{"h", "RUN"}, "", "No help topic for 'RUN'\n", 3, "", "No help topic for 'RUN'"},
      {{"help", "-x"}, "Incorrect Usage: flag provided but not defined: -x\n\n" + kHelpScreen, "", {}, "",
       "flag provided but not defined: -x"},
      // application-level usage errors
      {{"--foo"}, Usage("flag provided but not defined: -foo"), "", {}, "", "flag provided but not defined: -foo"},
      {{"--foo=bar"}, Usage("flag provided but not defined: -foo"), "", {}, "",
       "flag provided but not defined: -foo"},
      {{"--name"}, Usage("flag needs an argument: -name"), "", {}, "", "flag needs an argument: -name"},
      {{"--help=maybe"}, Usage("invalid boolean value \"maybe\" for -help: parse error"), "", {}, "",
       "invalid boolean value \"maybe\" for -help: parse error"},
      {{"-h=x\"y"}, Usage("invalid boolean value \"x\\\"y\" for -h: parse error"), "", {}, "",
       "invalid boolean value \"x\\\"y\" for -h: parse error"},
      {{"---help"}, Usage("bad flag syntax: ---help"), "", {}, "", "bad flag syntax: ---help"},
      {{"-=x"}, Usage("bad flag syntax: -=x"), "", {}, "", "bad flag syntax: -=x"},
      {{"--=x"}, Usage("bad flag syntax: --=x"), "", {}, "", "bad flag syntax: --=x"},
      {{"--version"}, Usage("flag provided but not defined: -version"), "", {}, "",
       "flag provided but not defined: -version"},
      {{"-v"}, Usage("flag provided but not defined: -v"), "", {}, "", "flag provided but not defined: -v"},
      {{"--Name", "x"}, Usage("flag provided but not defined: -Name"), "", {}, "",
       "flag provided but not defined: -Name"},
      {{"-h", "--help"}, "Cannot use two forms of the same flag: h help\n" + kAppScreen, "", {}, "",
       "Cannot use two forms of the same flag: h help"},
      {{"--help", "-h"}, "Cannot use two forms of the same flag: h help\n" + kAppScreen, "", {}, "",
       "Cannot use two forms of the same flag: h help"},
      {{"--h=false", "-help=false"}, "Cannot use two forms of the same flag: h help\n" + kAppScreen, "", {}, "",
       "Cannot use two forms of the same flag: h help"},
      // two forms outrank a later grammar failure
      {{"-h", "--help", "--foo"}, "Cannot use two forms of the same flag: h help\n" + kAppScreen, "", {}, "",
       "Cannot use two forms of the same flag: h help"},
      // command-level usage errors
      {{"run", "--name", "x"}, RunUsage(undefinedName), "", {}, "", undefinedName},
      {{"run", "---x"}, RunUsage("bad flag syntax: ---x"), "", {}, "", "bad flag syntax: ---x"},
      {{"run", "--help=maybe"}, RunUsage("invalid boolean value \"maybe\" for -help: parse error"), "", {}, "",
       "invalid boolean value \"maybe\" for -help: parse error"},
      {{"run", "-h", "--help"}, RunUsage("Cannot use two forms of the same flag: h help"), "", {}, "",
       "Cannot use two forms of the same flag: h help"},
      {{"help", "--foo"},
       "Incorrect Usage: flag provided but not defined: -foo\n\n" + kHelpScreen, "", {}, "",
       "flag provided but not defined: -foo"},
      // actions
      {{}, "", "", {}, "default", ""},
      {{"--help=false"}, "", "", {}, "default", ""},
      {{"--help", "--help=false"}, "", "", {}, "default", ""},
      {{"--help=F", "--control", "fail"}, "", "", {}, "default", "action failed", "fail"},
      {{"--control", "--name"}, "", "", {}, "default", "", "--name"},
      {{"--control", "--"}, "", "", {}, "default", "", "--"},
      {{"--control", "start", "nosuch"}, "", "", {}, "default", "", "start", "quorvel001", {"nosuch"}},
      {{"nosuch", "--control", "start"}, "", "", {}, "default", "", "", "quorvel001",
       {"nosuch", "--control", "start"}},
      {{"start"}, "", "", {}, "default", "", "", "quorvel001", {"start"}},
      {{"--control", "install", "a", "b"}, "", "", {}, "default", "", "install", "quorvel001", {"a", "b"}},
      {{"-control=stop", "-name="}, "", "", {}, "default", "", "stop", ""},
      {{"--name", "a", "--name", "b"}, "", "", {}, "default", "", "", "b"},
      {{"--name=a=b"}, "", "", {}, "default", "", "", "a=b"},
      {{"-", "--control", "x"}, "", "", {}, "default", "", "", "quorvel001", {"-", "--control", "x"}},
      {{"--", "--control", "x"}, "", "", {}, "default", "", "", "quorvel001", {"--control", "x"}},
      {{"Run"}, "", "", {}, "default", "", "", "quorvel001", {"Run"}},
      {{"run"}, "", "", {}, "run", "not implemented"},
      {{"--control", "start", "run"}, "", "", {}, "run", "not implemented"},
      {{"--", "run"}, "", "", {}, "run", "not implemented"},
      {{"run", "--", "--help"}, "", "", {}, "run", "not implemented", "", "quorvel001", {"--help"}},
      {{"run", "x", "--", "-h"}, "", "", {}, "run", "not implemented", "", "quorvel001", {"x", "-h"}},
      {{"run", "a", "-", "b"}, "", "", {}, "run", "not implemented", "", "quorvel001", {"a", "-", "b"}},
      {{"run", "--help=false", "x"}, "", "", {}, "run", "not implemented", "", "quorvel001", {"x"}},
  };
  // Each argument is bracketed in the label so empty words stay visible.
  for (const Case& c : cases) {
    std::string label = "args:";
    for (const auto& a : c.args) label += " [" + a + "]";
    const Trace t = RunApp(c.args);
    EXPECT_EQ(t.out, c.out) << label;
    EXPECT_EQ(t.err, c.err) << label;
    EXPECT_EQ(t.exitStatus, c.exitStatus) << label;
    EXPECT_EQ(t.ran, c.ran) << label;
    EXPECT_EQ(static_cast<bool>(t.result), !c.result.empty()) << label;
    EXPECT_EQ(t.result.message(), c.result) << label;
    // Only the application action records control and name.
    if (c.ran == "default") {
      EXPECT_EQ(t.control, c.control) << label;
      EXPECT_EQ(t.name, c.name) << label;
    }
    if (!c.ran.empty()) {
      EXPECT_EQ(t.args, c.positional) << label;
    }
  }
}

TEST(Run, MissingProgramNameIsTreatedAsNoArguments) {
  Trace t;
  Io io{.out = [&](std::string_view s) { t.out += s; }, .err = [&](std::string_view s) { t.err += s; },
        .exit = [&](int s) { t.exitStatus = s; }};
  bool ran = false;
  AppDefinition app;
  app.name = "x";
  app.action = [&](const ParseContext&) {
    ran = true;
    return Error();
  };
  // `app` is copied into Run, but the copied action still refers to the local `ran` through its
  // reference capture.
  EXPECT_FALSE(cmdline::Run(app, {}, io));
  EXPECT_TRUE(ran);
  EXPECT_EQ(t.out, "");
}

TEST(Reorder, Table) {
  // A switch with two names and a text option; "---f" and "-x" are not options of these and stay
  // in place among positionals.
  const std::vector<OptionDefinition> opts{
      {"flag, f", "", OptionKind::Switch, ""},
      {"val", "", OptionKind::Text, ""},
  };
  struct {
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "-f"}, {"-f", "a"}},
      {{"a", "-f", "b"}, {"-f", "b", "a"}},
      {{"a", "--val", "v", "b"}, {"--val", "v", "a", "b"}},
      {{"a", "--val=v", "b"}, {"--val=v", "a", "b"}},
      {{"a", "-f", "--val", "v"}, {"-f", "--val", "v", "a"}},
      {{"a", "--", "-f"}, {"--", "a", "-f"}},
      {{"-f", "a", "--", "b", "--val"}, {"-f", "a", "--", "b", "--val"}},
      {{"b", "-f", "--", "x"}, {"-f", "--", "b", "x"}},
      {{"a", "-x", "-f"}, {"-f", "a", "-x"}},
      {{"a", "---f", "-"}, {"a", "---f", "-"}},
      {{"a", "-f=1"}, {"-f=1", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderCommandArgs(opts, c.in), c.want);
}

TEST(SplitNames, Table) {
  struct {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"help, h", {"help", "h"}},
      {"control", {"control"}},
      {" a ,\tb,, c ", {"a", "b", "c"}},
      {"", {}},
  };
  // Blanks around names and empty parts between commas are dropped; an empty string gives no
  // names.
  for (const auto& c : cases) EXPECT_EQ(SplitNames(c.in), c.want) << c.in;
}

TEST(RenderScreen, PadsEachBlockToItsWidestFirstColumnPlusTwo) {
  const std::vector<ScreenLine> lines{
      {"A:", "", false},  {" x", "1", true}, {" long", "2", true},      {"", "", false},
      {" é", "3", true},  {"ab", "4", true}, {"   ", "", false},
  };
  // " é" is three bytes but two characters, so the second block's widest is 2 and both of its
  // lines get two spaces.
  EXPECT_EQ(RenderScreen(lines), "A:\n x     1\n long  2\n\n é  3\nab  4\n   \n");
  EXPECT_EQ(RenderScreen({}), "");
}

TEST(Screens, CommandWithOptionsListsThem) {
  AppDefinition app;
  app.name = "a";
  app.helpName = "prog";
  CommandDefinition serve;
  serve.name = "serve";
  serve.aliases = {"s"};
  serve.usage = "serve things";
  serve.argsUsage = "DIR";
  serve.options = {{"port, p", "port", OptionKind::Text, "80"}, {"v", "verbose", OptionKind::Switch, ""}};
  app.commands.push_back(serve);
  // Derives the help name "prog serve" from the application help name "prog".
  cmdline::SetUp(app);
  // Only declared options are listed; the help option added when the command runs does not appear.
  EXPECT_EQ(CommandScreen(app.commands[0]),
            "NAME:\n"
            "   prog serve - serve things\n"
            "\n"
            "USAGE:\n"
            "   prog serve [command options] DIR\n"
            "\n"
            "OPTIONS:\n"
            "   --port value, -p value  port (default: \"80\")\n"
            "   -v                      verbose\n");
}

TEST(SetUp, KeepsADeclaredHelpCommand) {
  AppDefinition app;
  app.name = "a";
  CommandDefinition assist;
  assist.name = "assist";
  assist.aliases = {"help"};
  app.commands.push_back(assist);
  // The alias "help" is enough to keep SetUp from adding both the help command and the help
  // option.
  cmdline::SetUp(app);
  ASSERT_EQ(app.commands.size(), 1u);
  EXPECT_TRUE(app.options.empty());
  // The empty application help name leaves a leading space.
  EXPECT_EQ(app.commands[0].helpName, " assist");
}

}  // namespace
}  // namespace ostrel::cmdline
