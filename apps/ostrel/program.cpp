/*
 * Decides between a one-shot command and the interactive explorer, and turns the outcome into an
 * exit status. Everything that can fail on the command line, the password and the download limit
 * included, is settled before the UI starts, while messages can still go to the plain terminal.
 */
#include "ostrel/program.hpp"

#include <cstdio>
#include <string>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "ostrel/app.hpp"
#include "ostrel/cli.hpp"
#include "ostrel/connflags.hpp"
#include "ostrel/version.hpp"
#include "tui/program.hpp"

namespace ostrel::explorer {

namespace {

// The text ends with a heading, under which the help output puts commandsHelp().
constexpr const char* kUsage =
    "usage: ostrel [flags] [HOST:PORT]          the interactive explorer\n"
    "       ostrel COMMAND [flags] ARGS...      one job, for scripts (ostrel COMMAND -h for its flags)\n"
    "\n"
    "Flags may be written -flag or --flag, with their value after a blank or an equals sign;\n"
    "the commands also take flags after their arguments. The password may also come from\n"
    "-password-file or the OSTREL_PASSWORD environment variable.\n"
    "\n"
    "Commands (exit status: 0 success, 1 refused by the device or a value failed, 2 usage,\n"
    "3 no connection or association; -json prints one JSON document):\n";

}  // namespace

int Run(int argc, char** argv) {
  // Only the first argument can name a command. After a flag the same word is a plain argument and
  // is taken as the address.
  if (argc > 1 && isCommand(argv[1])) {
    // The commands write what they write themselves; the library's log
    // lines would only mix into it.
    log::SetDefaultHandler(log::Discard());
    // The program's own name is left out, so the command name is the first element.
    return runCommand(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr);
  }
  connFlags conn;
  bool version = false;
  FlagSet fs("ostrel");
  conn.Register(fs, false);
  fs.Bool("version", &version, "print the version and exit");
  auto parsed = fs.Parse(argc, argv);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    std::fputs((std::string(kUsage) + commandsHelp() + "\n" + fs.Usage()).c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    std::fprintf(stderr, "ostrel: %s\n%s", parsed.message.c_str(), kUsage);
    return 2;
  }
  // Answered before the password is looked up, so -version works even when that would fail.
  if (version) {
    std::fputs(build::VersionLine("ostrel").c_str(), stdout);
    return 0;
  }
  // The explorer takes one address at most. With "ostrel foo bar" the first word was evidently
  // meant as a command, so foo is the one named in the message.
  if (fs.Args().size() > 1) {
    std::fprintf(stderr, "ostrel: unknown command %s\n%s%s", Quote(fs.Args().front()).c_str(), kUsage,
                 commandsHelp().c_str());
    return 2;
  }
  std::string addr = fs.Args().empty() ? std::string() : fs.Args().front();
  auto password = conn.Password();
  if (!password) {
    std::fprintf(stderr, "ostrel: %s\n", password.error().Text().c_str());
    return 2;
  }
  auto maxDownload = conn.MaxDownload();
  if (!maxDownload) {
    std::fprintf(stderr, "ostrel: %s\n", maxDownload.error().Text().c_str());
    return 2;
  }

  // The screen belongs to the UI: library log lines would scribble over it.
  log::SetDefaultHandler(log::Discard());

  auto model = newApp(addr, *password, conn.tls, conn.caFile);
  model->maxDownload = *maxDownload;
  Status st;
  {
    // The inner block destroys prog before a UI error is printed below, while st, declared
    // outside, keeps the result. The model is declared earlier and so outlives prog, which works
    // on it.
    tui::Program prog(*model, {.altScreen = true, .mouseCellMotion = true});
    st = prog.Run();
  }
  if (!st) {
    std::fprintf(stderr, "ostrel: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::explorer
