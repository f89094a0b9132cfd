/*
 * Draws the operator's menus on stdout and reads the answers from stdin, one full screen per pass
 * of a loop. The main loop hands over to the cluster editor, which opens a database pool from the
 * configuration file and the environment and loads the stored settings before each listing.
 * Outcomes travel back as a message string that the next redraw prints below the new screen, since
 * a redraw wipes what stood there. The end of input is passed up through both loops, so a closed
 * stdin ends the menu instead of redrawing forever.
 */
#include "cmd/build/tui.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <memory>

#include "cmd/build/cli.hpp"
#include "internal/utils/clock_text.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/spawn.hpp"

namespace build {

namespace {

// ESC[H moves the cursor to the top left and ESC[2J erases the display; erasing alone would leave
// the cursor where it was.
constexpr char kClear[] = "\x1b[H\x1b[2J";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 59 bars and two corners make each border 61 columns wide; rows with a right edge have to add up
// to the same.
std::string BoxTop() { return "╔" + Repeat("═", 59) + "╗\n"; }
std::string BoxSeparator() { return "╠" + Repeat("═", 59) + "╣\n"; }
std::string BoxBottom() { return "╚" + Repeat("═", 59) + "╝\n"; }

std::string LocalNow() { return utils::FormatLocalTime(std::time(nullptr), "%d/%m/%Y %H:%M:%S"); }

// ReadLine prompts and reads one line with its surrounding white space
// removed; false at the end of input.
bool ReadLine(const char* prompt, std::string& line) {
  std::cout << prompt << std::flush;
  // At the end of input getline fails only if it read no character, so a last line without a
  // newline still counts as an answer.
  if (!std::getline(std::cin, line)) return false;
  line = utils::TrimSpace(line);
  return true;
}

// ConnInfoValues: the keyword values of a connection string as the
// PostgreSQL client reads it, its defaults included; nullopt when it does
// not parse.
std::optional<std::map<std::string, std::string>> ConnInfoValues(const std::string& dsn) {
  char* err = nullptr;
  // libpq returns an array closed by a null keyword and frees it as a whole, hence the custom
  // deleter.
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> parsed(PQconninfoParse(dsn.c_str(), &err),
                                                                      PQconninfoFree);
  // The error text belongs to the caller and must be released with libpq's own function.
  if (err != nullptr) PQfreemem(err);
  if (!parsed) return std::nullopt;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> defaults(PQconndefaults(), PQconninfoFree);
  std::map<std::string, std::string> out;
  // PQconndefaults can return null when memory runs out; then only the values written in the
  // string are returned.
  for (auto* o = defaults.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  // This loop comes second so that written values win over defaults. Keywords the string does not
  // mention have a null value here and keep their default.
  for (auto* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out[o->keyword] = o->val;
  }
  return out;
}

void Replace(std::string& field, const std::map<std::string, std::string>& values, const char* keyword) {
  auto it = values.find(keyword);
  if (it != values.end() && !it->second.empty()) field = it->second;
}

void Show(const std::string& text) { std::cout << text << std::flush; }

}  // namespace

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx): "Serviço" has 8 bytes
// but 7 characters, so width 10 adds 3 blanks.
std::string PadRight(const std::string& text, size_t width) {
  size_t chars = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// The option numbers are plain text here; mainMenu compares the typed line with the same "2", "3"
// and "0", so both must change together.
std::string RenderMainMenu(const std::string& version, const std::string& status,
                           const std::string& now) {
  std::string out = BoxTop();
  out += "║  LUMO-VPN v" + PadRight(version, 10) + " — ORV Sistemas          " + "  " + "  ║\n";
  out += BoxSeparator();
  out += "  Serviço : " + PadRight(status, 40) + " ║\n";
  out += "  Hora    : " + PadRight(now, 40) + " ║\n";
  out += BoxSeparator();
  out += "║  [2]  Configurar Cluster                                  ║\n";
  out += "║  [3]  Reiniciar Servidor VPN                              ║\n";
  out += "║  [0]  Sair                                                ║\n";
  out += BoxBottom();
  return out;
}

std::string ShownValue(const std::map<std::string, std::string>& stored, const ClusterKey& k,
                       const std::string& fallback) {
  std::string v = EffectiveValue(stored, k);
  // Tested before masking, so a secret without a value shows the fallback and not asterisks that
  // suggest one is set.
  if (v.empty()) return fallback;
  return k.key == "cluster_secret" ? kSecretMask : v;
}

std::string RenderClusterList(const std::map<std::string, std::string>& stored) {
  std::string out = BoxTop();
  out += "║          LUMO-VPN — Configuração do Cluster               ║\n";
  out += BoxSeparator();
  const auto& keys = ClusterKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    // Entry i is shown as i + 1; EditorLoop subtracts the one again and relies on the same
    // ClusterKeys() order.
    out += utils::Format("  [%2d]  ", static_cast<int>(i + 1)) + PadRight(keys[i].label, 40) + "  " +
           ShownValue(stored, keys[i], "(não definido)") + "\n";
  }
  out += BoxSeparator();
  out += "║  [0]  Voltar                                              ║\n";
  out += BoxBottom();
  return out;
}

// The widths match the 61-column border: 13 columns before the label, 47 for it and 1 for the
// edge, then 16 + 44 + 1 in the second row. A longer text is left whole and pushes the edge out.
std::string RenderEditScreen(const ClusterKey& k, const std::string& shown) {
  std::string out = BoxTop();
  out += "║  Editando: " + PadRight(k.label, 47) + "║\n";
  out += "║  Valor atual: " + PadRight(shown, 44) + "║\n";
  out += BoxBottom();
  return out;
}

database::Config MenuDatabaseConfig(const config::Config& file, database::Config env) {
  database::Config cfg = std::move(env);
  if (!file.DBUser.empty()) cfg.user = file.DBUser;
  if (!file.DBPass.empty()) cfg.password = file.DBPass;
  // Needed because an empty string parses too, and libpq's defaults, such as its port, would then
  // replace the environment's settings.
  if (file.DBDSN.empty()) return cfg;
  auto values = ConnInfoValues(file.DBDSN);
  if (!values) return cfg;
  Replace(cfg.host, *values, "host");
  Replace(cfg.port, *values, "port");
  Replace(cfg.name, *values, "dbname");
  // The file's own credential ranks above db_dsn, which ranks above the environment: with db_user
  // "app" and user=other in db_dsn, cfg.user stays "app".
  if (file.DBUser.empty()) Replace(cfg.user, *values, "user");
  if (file.DBPass.empty()) Replace(cfg.password, *values, "password");
  return cfg;
}

std::string serviceStatus() {
  auto r = utils::RunCapture({"systemctl", "is-active", "lumo-vpn"});
  if (r.ok() && r->status == 0 && utils::TrimSpace(r->output) == "active") return "● ativo";
  return "○ parado";
}

namespace {

// EditKey asks for a new value of key k (showing its value among `stored`)
// and sets the pending message; false when input ended.
bool EditKey(database::Pool& pool, const std::map<std::string, std::string>& stored, const ClusterKey& k,
             std::string& message) {
  Show(kClear + RenderEditScreen(k, ShownValue(stored, k, "")));
  std::string value;
  if (!ReadLine("  Novo valor (Enter para manter): ", value)) return false;
  // An empty answer, or one of blanks only, means keep, so this screen cannot set a key to the
  // empty text.
  if (value.empty()) {
    message = "  — Sem alteração.";
    return true;
  }
  if (auto st = validateClusterField(k.key, value); !st.ok()) {
    message = "  ✗ " + st.error().message;
    return true;
  }
  // The five seconds start after the operator has answered, so typing time does not count.
  auto st = saveConfigKey(pool, utils::Deadline::In(std::chrono::seconds(5)), k.key, value);
  if (!st.ok()) {
    message = "  ✗ Erro ao salvar: " + st.error().message;
    return true;
  }
  message = "  ✓ " + k.key + " → " + (k.key == "cluster_secret" ? kSecretMask : value);
  return true;
}

MenuExit EditorLoop(database::Pool& pool) {
  std::vector<std::string> keys;
  for (const auto& k : ClusterKeys()) keys.push_back(k.key);
  std::string message;
  for (;;) {
    // Loaded again on each pass so that the list shows what the last edit saved.
    auto stored = loadConfigKeys(pool, utils::Deadline::In(std::chrono::seconds(30)), keys);
    Show(kClear + RenderClusterList(stored));
    if (!message.empty()) Show(message + "\n");
    std::string line;
    if (!ReadLine("  Opção: ", line)) return MenuExit::kInputEnded;
    if (line == "0") return MenuExit::kBack;
    auto n = ParseDecimal(line);
    // The range is checked before the subtraction below: with fourteen keys "14" gives index 13
    // and "15" is refused. The size is cast so that the comparison stays signed.
    if (!n || *n < 1 || *n > static_cast<long long>(keys.size())) {
      message = "  ⚠ Opção inválida.";
      continue;
    }
    message.clear();
    if (!EditKey(pool, stored, ClusterKeys()[static_cast<size_t>(*n - 1)], message)) return MenuExit::kInputEnded;
  }
}

}  // namespace

MenuExit clusterConfigMenu(std::string& failure) {
  auto deadline = utils::Deadline::In(std::chrono::seconds(30));
  // A missing file is no error: the defaults hold no credentials and no db_dsn, so the
  // environment's settings are used unchanged.
  auto file = config::LoadOrDefault(config::DefaultPath());
  if (!file.ok()) {
    failure = "\n  ✗ Erro ao ler config.json: " + file.error().message + "\n";
    return MenuExit::kBack;
  }
  database::Config dbcfg = MenuDatabaseConfig(*file, database::ConfigFromEnv());
  auto pool = database::Pool::New(dbcfg, deadline);
  if (!pool.ok()) {
    failure = "\n  ✗ Não foi possível conectar ao banco: " + pool.error().message +
              "\n  Verifique as credenciais em /etc/lumo/config.json ou variáveis DB_*.";
    return MenuExit::kBack;
  }
  // The result is held so that the pool is closed on both ways out of the editor.
  MenuExit exit = EditorLoop(**pool);
  (*pool)->Close();
  return exit;
}

void mainMenu() {
  std::string message;
  for (;;) {
    Show(kClear + RenderMainMenu(Version(), serviceStatus(), LocalNow()));
    if (!message.empty()) {
      Show(message + "\n");
      // Cleared once shown, so that an outcome appears on one redraw only.
      message.clear();
    }
    std::string line;
    if (!ReadLine("  Opção: ", line) || line == "0") {
      Show(kClear);
      return;
    }
    if (line == "2") {
      // The editor's start-up failure lands in `message` and is shown by the next redraw; after a
      // normal return it is still empty.
      if (clusterConfigMenu(message) == MenuExit::kInputEnded) {
        Show(kClear);
        return;
      }
    } else if (line == "3") {
      Show(std::string(kClear) + "  ⏳ Reiniciando serviço lumo-vpn...\n");
      auto st = utils::RunAttached({"systemctl", "restart", "lumo-vpn"});
      message = st.ok() && *st == 0 ? "  ✓ Serviço reiniciado" : "  ✗ Falha ao reiniciar o serviço";
    } else {
      message = "  Opção inválida.";
    }
  }
}

void RunTUI() {
  PrintBanner();
  mainMenu();
}

}  // namespace build
