/*
 * Settles the program version, then sends the first argument to the menu, the service or the help
 * text. The version is one process-wide string: Main resolves it before dispatching, so the banner
 * and the cluster settings read the final value.
 */
#include "cmd/build/cli.hpp"

#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/utils/format.hpp"
#include "internal/utils/paths.hpp"

namespace build {

namespace {
// Nothing locks this string, so it must be changed only before other threads start.
std::string& MutableVersion() {
  static std::string version = "1.1.26";
  return version;
}
}  // namespace

const std::string& Version() { return MutableVersion(); }

void ResolveVersion() {
  std::ifstream f(utils::EtcPath(".version"));
  if (!f) return;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string v = utils::TrimSpace(ss.str());
  // A missing or blank version file leaves the built-in value in place.
  if (!v.empty()) MutableVersion() = v;
}

void PrintHelp(std::ostream& out) {
  out << "Uso: lumo-vpn [comando]\n"
      << "Comandos disponíveis:\n"
      << "  (sem comando)   Abre o Menu Principal interativo.\n"
      << "  server          Inicia o servidor (usado pelo systemd).\n"
      << "  help            Exibe esta ajuda.\n";
}

void PrintBanner() {
  std::cout << "LUMO-VPN v" << Version() << " — ORV Sistemas\n" << std::flush;
}

int Main(int argc, char** argv) {
  ResolveVersion();
  if (argc < 2) {
    RunTUI();
    return 0;
  }
  std::string cmd = argv[1];
  if (cmd == "server") return RunServer();
  if (cmd == "help") {
    PrintHelp(std::cout);
    return 0;
  }
  std::cout << "Comando desconhecido: " << cmd << "\n";
  PrintHelp(std::cout);
  return 1;
}

}  // namespace build
