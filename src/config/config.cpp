/*
 * Reads the JSON configuration over built-in defaults, moves credentials to their enciphered keys,
 * fills in unusable values and writes the record back. Load decodes, converts, saves if something
 * was converted, and validates last, so that save holds the values as they were before Validate's
 * corrections. Decoding and encoding share one table of keys, Visit, so a field added there is
 * both read and written. Failures travel as Status or Result values that gain a prefix naming the
 * stage on their way up.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "config/cipher.hpp"
#include "internal/utils/files.hpp"
#include "internal/utils/base64.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/paths.hpp"

namespace config {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Taken from a default-constructed Config, so the port list is written down only once, in the
// struct.
const std::vector<int> kDefaultUDPGWPorts = Config{}.UDPGWPorts;

// ---- decoding: each key present replaces the default; a value of the wrong
// type is an error; null leaves scalars alone and empties lists.

utils::Error TypeError(const std::string& key, const json& v, const char* want) {
  return utils::Error(utils::Format("json: cannot unmarshal %s into field %s of type %s",
                                    v.type_name(), key.c_str(), want));
}

utils::Status ReadInt(const json& v, const std::string& key, int& out) {
  // Unsigned has to be tested first: the library's is_number_integer is true for unsigned numbers
  // as well, and one above the signed 64-bit range would be misread there. A number such as 22.0
  // is floating point and is refused.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT_MAX)) return TypeError(key, v, "int");
    out = static_cast<int>(n);
    return {};
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < INT_MIN || n > INT_MAX) return TypeError(key, v, "int");
    out = static_cast<int>(n);
    return {};
  }
  return TypeError(key, v, "int");
}

utils::Status Decode(const json& j, const std::string& key, std::string& out) {
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(key, j, "string");
  out = j.get<std::string>();
  return {};
}

utils::Status Decode(const json& j, const std::string& key, int& out) {
  if (j.is_null()) return {};
  return ReadInt(j, key, out);
}

utils::Status Decode(const json& j, const std::string& key, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(key, j, "bool");
  out = j.get<bool>();
  return {};
}

utils::Status Decode(const json& j, const std::string& key, std::optional<bool>& out) {
  // Unlike for the other scalars, null has a meaning here: it sets the field back to "not given",
  // which differs from false.
  if (j.is_null()) {
    out.reset();
    return {};
  }
  bool v = false;
  if (auto st = Decode(j, key, v); !st.ok()) return st;
  out = v;
  return {};
}

utils::Status Decode(const json& j, const std::string& key, std::vector<int>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return TypeError(key, j, "[]int");
  // Filled aside, so a bad item leaves `out` as it was. A null item is an error, because ReadInt
  // does not accept null as Decode does.
  std::vector<int> list;
  for (const auto& item : j) {
    int n = 0;
    if (auto st = ReadInt(item, key, n); !st.ok()) return st;
    list.push_back(n);
  }
  out = std::move(list);
  return {};
}

// Visit calls fn(key, field, omit_when_empty) for every key of the file, in
// the order Save writes them.
template <class C, class F>
void Visit(C& c, F&& fn) {
  // One template serves both the writable record of DecodeInto and the const one of Encode. DBUser
  // and DBPass are left out on purpose of the rule that deciphered credentials are not written.
  // The key names are the file format: after renaming one, existing files lose that setting.
  fn("status_line", c.StatusLine, false);
  fn("bind_addr", c.BindAddr, false);
  fn("proxy_ports", c.ProxyPorts, false);
  fn("ssh_host", c.SSHHost, false);
  fn("ssh_port", c.SSHPort, false);
  fn("udpgw_addr", c.UDPGWAddr, false);
  fn("udpgw_ports", c.UDPGWPorts, false);
  fn("udpgw_max_clients", c.UDPGWMaxClients, false);
  fn("udpgw_clientes_por_conexao", c.UDPGWClientesPorConexao, false);
  fn("udpgw_max_conns", c.UDPGWMaxConns, false);
  fn("udpgw_timeout", c.UDPGWTimeout, false);
  fn("udpgw_buffer", c.UDPGWBuffer, false);
  fn("udpgw_dns", c.UDPGWDNS, false);
  fn("udpgw_kernel", c.UDPGWKernel, true);
  fn("udpgw_mode", c.UDPGWMode, false);
  fn("stunnel_enabled", c.StunnelEnabled, false);
  fn("stunnel_port", c.StunnelPort, false);
  fn("cert_dir", c.CertDir, false);
  fn("db_driver", c.DBDriver, false);
  fn("db_dsn", c.DBDSN, false);
  fn("db_user", c.DBUserPlain, true);
  fn("db_pass", c.DBPassPlain, true);
  fn("db_user_b64", c.DBUserB64, true);
  fn("db_pass_b64", c.DBPassB64, true);
  fn("db_user_enc", c.DBUserEnc, true);
  fn("db_pass_enc", c.DBPassEnc, true);
  fn("admin_user_b64", c.AdminUserB64, true);
  fn("admin_pass_b64", c.AdminPassB64, true);
  fn("admin_user_enc", c.AdminUserEnc, true);
  fn("admin_pass_enc", c.AdminPassEnc, true);
  fn("max_conexoes_global", c.MaxConexoesGlobal, false);
  fn("log_level", c.LogLevel, false);
  fn("log_file", c.LogFile, false);
  fn("log_max_mb", c.LogMaxMB, false);
}

utils::Status DecodeInto(const std::string& text, Config& cfg) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    std::string what = e.what();
    // The library puts a tag such as "[json.exception.parse_error.101] " before its message; the
    // text after it is enough for the operator.
    auto pos = what.find("] ");
    return utils::Error(pos == std::string::npos ? what : what.substr(pos + 2));
  }
  // A file holding just null is accepted and leaves the defaults in place.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return utils::Error(utils::Format("json: cannot unmarshal %s into the configuration object",
                                      doc.type_name()));
  }
  utils::Status status;
  Visit(cfg, [&](const char* key, auto& field, bool) {
    // Visit cannot be stopped, so after an error the remaining calls do nothing and the first
    // error is the one returned.
    if (!status.ok()) return;
    auto it = doc.find(key);
    // The field's type picks the Decode overload. A key missing from the file keeps its default,
    // and keys unknown to Visit are ignored.
    if (it != doc.end()) status = Decode(*it, key, field);
  });
  return status;
}

// ---- encoding, in the fixed key order.

template <class T>
bool IsEmpty(const T& v) {
  // Numbers, plain booleans and lists do not count as empty, so the omit flag matters only for
  // strings and the optional boolean.
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, std::optional<bool>>) return !v.has_value();
  else return false;
}

// An optional must hold a value here. Encode sees to that by skipping empty fields first, which
// works because udpgw_kernel carries the omit flag in Visit.
template <class T>
ordered_json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::optional<bool>>) return *v;
  else return v;
}

std::string Encode(const Config& cfg) {
  // The ordered variant keeps insertion order, which gives the file the order of Visit; plain json
  // would sort the keys.
  ordered_json doc = ordered_json::object();
  Visit(cfg, [&](const char* key, const auto& field, bool omit_empty) {
    if (omit_empty && IsEmpty(field)) return;
    doc[key] = ToJSON(field);
  });
  // Bytes that are not valid UTF-8 are written as the replacement character; the library's default
  // would throw and the save would fail.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// ---- credential conversion.

using Encrypt = std::function<std::string(const std::string&)>;

// ConvertOne handles one credential: base64 form first, else plain form (when
// the record has one). Returns the plain value to use when its encryption
// failed, else nullopt.
std::optional<std::string> ConvertOne(std::string& b64, std::string* plain, std::string& enc,
                                      const Encrypt& encrypt, Conversion& out) {
  if (!b64.empty()) {
    auto decoded = utils::DecodeBase64(b64);
    if (decoded) {
      std::string sealed = encrypt(*decoded);
      // An empty result is how `encrypt` reports failure. The base64 text is left in place so that
      // a later load can try again.
      if (sealed.empty()) {
        out.encrypt_failed = true;
        return decoded;
      }
      // Replaces an older enciphered value, so a credential newly written in base64 takes over
      // from the stored one.
      enc = std::move(sealed);
    }
    b64.clear();
    out.changed = true;
    return std::nullopt;
  }
  if (plain != nullptr && !plain->empty()) {
    std::string sealed = encrypt(*plain);
    if (sealed.empty()) {
      out.encrypt_failed = true;
      return *plain;
    }
    // The plain text is cleared only once its enciphered form is in the record.
    enc = std::move(sealed);
    plain->clear();
    out.changed = true;
  }
  return std::nullopt;
}

}  // namespace

std::string DefaultPath() { return utils::EtcPath("config.json"); }

Conversion ConvertCredentials(Config& cfg, const Encrypt& encrypt) {
  Conversion out;
  auto user = ConvertOne(cfg.DBUserB64, &cfg.DBUserPlain, cfg.DBUserEnc, encrypt, out);
  // The enciphered value is read back under the installation's key, so `encrypt` must use that key
  // too. After a failed encryption the plain value is used directly.
  cfg.DBUser = user ? *user : decryptAES(cfg.DBUserEnc);
  auto pass = ConvertOne(cfg.DBPassB64, &cfg.DBPassPlain, cfg.DBPassEnc, encrypt, out);
  cfg.DBPass = pass ? *pass : decryptAES(cfg.DBPassEnc);
  // Administrator credentials have no plain form, hence the null pointer. The returned value is
  // not needed: GetAdminUser and GetAdminPass read the base64 text still in the record.
  ConvertOne(cfg.AdminUserB64, nullptr, cfg.AdminUserEnc, encrypt, out);
  ConvertOne(cfg.AdminPassB64, nullptr, cfg.AdminPassEnc, encrypt, out);
  return out;
}

utils::Result<Config> LoadOrDefault(const std::string& path) {
  struct stat st {};
  // Only a file that does not exist gives the defaults. Any other failure, such as a denied
  // permission, goes on to Load, so that it can be reported instead of hidden behind defaults.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Config{};
  return Load(path);
}

utils::Result<Config> Load(const std::string& path) {
  Config cfg;
  auto text = utils::ReadWholeFile(path);
  if (!text.ok()) {
    return text.error().Wrap(utils::Format("config: não foi possível ler %s: ", utils::Quote(path).c_str()));
  }
  if (auto st = DecodeInto(*text, cfg); !st.ok()) {
    return st.error().Wrap(utils::Format("config: JSON inválido em %s: ", utils::Quote(path).c_str()));
  }
  // Comes before Validate, so credentials are converted even when a port is invalid. A single
  // failed encryption holds back the rewrite for all of them, and the file keeps its old forms.
  Conversion conv = ConvertCredentials(cfg, encryptAES);
  // A failed rewrite is not reported: the converted record is used anyway
  // and the conversion is tried again at the next load.
  if (conv.changed && !conv.encrypt_failed) (void)cfg.Save(path);
  if (auto st = cfg.Validate(); !st.ok()) return st.error().Wrap("config: ");
  return cfg;
}

// Empty texts and lists and numbers below 1 are replaced by defaults, while a port outside 1 to
// 65535 in either list is an error. Fields checked before the bad port have been corrected by
// then.
utils::Status Config::Validate() {
  if (StatusLine.empty()) StatusLine = "Switching Protocols";
  if (BindAddr.empty()) BindAddr = "0.0.0.0";
  // An empty list comes from null or [] in the file.
  if (ProxyPorts.empty()) ProxyPorts = {80};
  for (int p : ProxyPorts) {
    if (p < 1 || p > 65535) return utils::Error(utils::Format("proxy_ports contém porta inválida: %d", p));
  }
  if (UDPGWAddr.empty()) UDPGWAddr = "127.0.0.1";
  if (UDPGWPorts.empty()) UDPGWPorts = kDefaultUDPGWPorts;
  for (int p : UDPGWPorts) {
    if (p < 1 || p > 65535) return utils::Error(utils::Format("udpgw_ports contém porta inválida: %d", p));
  }
  if (UDPGWMaxClients < 1) UDPGWMaxClients = 100;
  if (UDPGWClientesPorConexao < 1) UDPGWClientesPorConexao = 4;
  if (UDPGWMaxConns < 1) UDPGWMaxConns = 512;
  if (UDPGWTimeout < 1) UDPGWTimeout = 30;
  if (UDPGWBuffer < 1) UDPGWBuffer = 1048576;
  if (LogMaxMB < 1) LogMaxMB = 50;
  // udpgw_kernel counts only while udpgw_mode is empty: true gives "kernel", false "portable", and
  // not given "auto".
  if (UDPGWMode.empty()) {
    if (!UDPGWKernel.has_value()) UDPGWMode = "auto";
    else UDPGWMode = *UDPGWKernel ? "kernel" : "portable";
  }
  return {};
}

utils::Status Config::Save(const std::string& path) const {
  std::string data;
  // Building the JSON can throw; the exception is turned into a Status, which is what callers
  // check.
  try {
    data = Encode(*this);
  } catch (const std::exception& e) {
    return utils::Error(std::string("config: falha ao serializar: ") + e.what());
  }
  // Mode 0600 limits reading and writing to the file's owner, since the record holds credentials.
  if (auto st = utils::WriteFileAtomically(path, data, {0600, utils::AtomicWriteNames::kTemp}); !st.ok()) {
    return st.error().Wrap(utils::Format("config: falha ao gravar %s: ", utils::Quote(path).c_str()));
  }
  return {};
}

namespace {

// A base64 value still present after loading is one whose encryption failed:
// it is the operator's credential, so it is used as given.
std::string AdminCredential(const std::string& b64, const std::string& enc) {
  // A successful conversion empties the base64 field, so normally the enciphered value is used. It
  // is deciphered anew at each call and not kept in the record.
  if (!b64.empty()) {
    if (auto decoded = utils::DecodeBase64(b64)) return *decoded;
  }
  return decryptAES(enc);
}

}  // namespace

std::string Config::GetAdminUser() const { return AdminCredential(AdminUserB64, AdminUserEnc); }
std::string Config::GetAdminPass() const { return AdminCredential(AdminPassB64, AdminPassEnc); }

}  // namespace config
