// GET /api/sistema/saude and /api/sistema/info: the server panel's gauges and
// facts. Neither touches the database nor fails.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "web/routers/admin/handler.hpp"
#include "web/routers/admin/servicos.hpp"

namespace admin {

namespace {

using ordered_json = nlohmann::ordered_json;

// When this process started (the package's load at start-up).
const std::chrono::steady_clock::time_point kInicio = std::chrono::steady_clock::now();

// Reads the variable once, on the first call, so a later change to the environment is not seen. A
// variable set to empty text counts as unset.
const std::string& BindText() {
  static const std::string bind = [] {
    const char* v = std::getenv("BIND_ADDR");
    return std::string(v != nullptr && *v != '\0' ? v : ":22");
  }();
  return bind;
}

// The "texto" key is added just when a text is given, so the three percentage gauges below go out
// without it.
ordered_json Metrica(const char* label, int valor, const char* cor, const std::string& texto = "") {
  ordered_json m;
  m["label"] = label;
  m["valor"] = valor;
  m["unidade"] = "%";
  m["cor"] = cor;
  if (!texto.empty()) m["texto"] = texto;
  return m;
}

// Counts the process's threads, one directory entry each. The error_code overloads keep a failed
// open or step from throwing; the loop then ends with the count reached so far, 0 if the directory
// could not be opened.
int Tarefas() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

// The CPU reading replaces the sample shared by every caller, so its figure covers the time since
// the last request from any client.
Response Handler::SistemaHealth(Request&) {
  Servicos& s = *servicos;
  int cpu = s.cpu().Percent();
  int ram = RAMPercent();
  int disco = DiscoPercent();
  bool online = RedeOnline();
  ordered_json out = ordered_json::array();
  out.push_back(Metrica("CPU", cpu, "ab"));
  out.push_back(Metrica("RAM", ram, "bc"));
  out.push_back(Metrica("Disco", disco, "ca"));
  out.push_back(Metrica("Rede", online ? 100 : 0, "green", online ? "Online" : "Offline"));
  return writeOrderedJSON(out);
}

Response Handler::SistemaInfo(Request&) {
  Servicos& s = *servicos;
  char host[256] = {0};
  // One byte less than the buffer is offered, so the last zero still ends the text if the name is
  // cut.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  ordered_json out;
  out["versao"] = InfoVersion(s.opts().version_file);
  out["uptime"] = FormatUptime(std::chrono::steady_clock::now() - kInicio);
  out["os"] = BuildOS();
  out["bind"] = BindText();
  out["hostname"] = std::string(host);
  out["compilador"] = std::string("gcc ") + __VERSION__;
  out["tarefas"] = Tarefas();
  return writeOrderedJSON(out);
}

}  // namespace admin
