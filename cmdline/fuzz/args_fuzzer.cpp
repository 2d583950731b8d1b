// libFuzzer target over the argument grammar: the input is an argument
// vector, one argument per NUL-separated piece. Besides the sanitizers it
// checks what every outcome must satisfy.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/cmdline.hpp"

namespace {

using ostrel::Error;
using namespace ostrel::cmdline;

void Require(bool ok) {
  if (!ok) std::abort();
}

AppDefinition MakeApp(std::string* ran) {
  auto record = [ran](const char* what) {
    return [ran, what](const ParseContext& ctx) {
      *ran = what;
      // Reading every value must be safe whatever was parsed.
      (void)ctx.String("control");
      (void)ctx.String("name");
      (void)ctx.String("port");
      (void)ctx.Bool("verbose");
      (void)ctx.Bool("help");
      (void)ctx.Args();
      return ctx.String("control") == "fail" ? Error("failed") : Error();
    };
  };
  AppDefinition app;
  app.name = "Tovarin";
  app.usage = "--control install/uninstall/start/stop";
  app.options = {{"control", "install/uninstall/start/stop", OptionKind::Text, ""},
                 {"name", "quorvel001", OptionKind::Text, "quorvel001"}};
  app.action = record("default");
  CommandDefinition run;
  run.name = "run";
  run.usage = "run";
  run.action = record("run");
  CommandDefinition serve;
  serve.name = "serve";
  serve.aliases = {"s", "srv"};
  serve.usage = "serve";
  serve.options = {{"port, p", "port", OptionKind::Text, "80"}, {"verbose, V", "more", OptionKind::Switch, ""}};
  serve.action = record("serve");
  app.commands = {run, serve};
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"ostrel"};
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) argv.push_back(cur);

  std::string out;
  std::string err;
  std::optional<int> exitStatus;
  const Io io{
      .out = [&](std::string_view s) { out += s; },
      .err = [&](std::string_view s) { err += s; },
      .exit = [&](int status) { exitStatus = status; },
  };
  std::string ran;
  const Error result = Run(MakeApp(&ran), argv, io);

  if (exitStatus) {
    // The unknown help topic: a bare message on standard error only.
    Require(*exitStatus == 3 && out.empty() && ran.empty());
    Require(result && err == result.message() + "\n" && result.message().starts_with("No help topic for '"));
    return 0;
  }
  Require(err.empty());
  if (!ran.empty()) {
    // An action ran: nothing was printed by the front end.
    Require(out.empty());
    return 0;
  }
  // A help screen or a usage error: something whole was printed.
  Require(!out.empty() && out.back() == '\n');
  if (result) {
    Require(out.find(result.message()) != std::string::npos);
  } else {
    Require(out.starts_with("NAME:\n"));
  }
  return 0;
}
