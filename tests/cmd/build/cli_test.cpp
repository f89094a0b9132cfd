/*
 * Runs the built program once per command line and checks its exit status and its whole standard
 * output. An unknown word still prints the help, after a line naming it, but exits with 1.
 */
#include "cmd/build/cli.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "support/process.hpp"

namespace {

using testsupport::BinaryPath;
using testsupport::Subprocess;
using namespace std::chrono_literals;

const char* kHelp =
    "Uso: lumo-vpn [comando]\n"
    "Comandos disponíveis:\n"
    "  (sem comando)   Abre o Menu Principal interativo.\n"
    "  server          Inicia o servidor (usado pelo systemd).\n"
    "  help            Exibe esta ajuda.\n";

struct CliCase {
  // Needs at least one word, since the failure messages below read args[0].
  std::vector<std::string> args;
  int status;
  std::string stdout_text;
};

TEST(CommandLine, HelpAndUnknownWords) {
  const std::vector<CliCase> cases = {
      {{"help"}, 0, kHelp},
      {{"help", "extra"}, 0, kHelp},
      {{"Server"}, 1, std::string("Comando desconhecido: Server\n") + kHelp},
      {{"--help"}, 1, std::string("Comando desconhecido: --help\n") + kHelp},
      {{"HELP"}, 1, std::string("Comando desconhecido: HELP\n") + kHelp},
  };
  auto etc = testsupport::TempDir();
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BinaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess p(argv, {{"LUMO_ETC_DIR", etc}});
    auto st = p.Wait(2min);
    // Stops the test when no status came within the time limit, because the next line dereferences
    // it.
    ASSERT_TRUE(st.has_value()) << c.args[0];
    EXPECT_EQ(*st, c.status) << c.args[0];
    EXPECT_EQ(p.Stdout(), c.stdout_text) << c.args[0];
  }
}

}  // namespace
