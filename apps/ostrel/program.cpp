#include "ostrel/program.hpp"

#include <cstdio>
#include <string>

#include "base/flags.hpp"
#include "base/log.hpp"
#include "ostrel/app.hpp"
#include "tui/program.hpp"

namespace ostrel::explorer {

int Run(int argc, char** argv) {
  std::string password;
  bool tlsOn = false;
  std::string caFile;
  FlagSet fs("ostrel");
  fs.String("password", &password, "ACSE authentication password");
  fs.Bool("tls", &tlsOn, "connect with TLS (IEC 62351-3)");
  fs.String("ca", &caFile, "with -tls: CA certificates (PEM file) that the server's certificate must chain to "
                           "(default: the system's trust store)");
  auto parsed = fs.Parse(argc, argv);
  if (parsed.outcome != FlagSet::Outcome::Ok) {
    if (parsed.outcome == FlagSet::Outcome::Error) std::fprintf(stderr, "%s\n", parsed.message.c_str());
    std::fputs(("usage: ostrel [-password <text>] [-tls [-ca <file>]] [<host:port>]\n" + fs.Usage()).c_str(),
               stderr);
    return parsed.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }
  std::string addr = fs.Args().empty() ? std::string() : fs.Args().front();

  // The screen belongs to the UI: library log lines would scribble over it.
  log::SetDefaultHandler(log::Discard());

  auto model = newApp(addr, password, tlsOn, caFile);
  Status st;
  {
    tui::Program prog(*model, {tui::WithAltScreen(), tui::WithMouseCellMotion()});
    st = prog.Run();
  }
  if (!st) {
    std::fprintf(stderr, "ostrel: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ostrel::explorer
