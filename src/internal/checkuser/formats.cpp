/*
 * Works out which of three answer formats a request wants and builds the JSON reply in it.
 * detectarFormato tries the body of a POST, then two path prefixes, and last the rotation, whose
 * table is shared between threads under its mutex. The format it picks goes to RespostaOK, which
 * presents the same account data under different keys and value types.
 */
#include "internal/checkuser/formats.hpp"

#include <ctime>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/httpx/http.hpp"
#include "internal/utils/address.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/json_text.hpp"
#include "internal/utils/no_destructor.hpp"

namespace checkuser {

namespace {

// Every answer is one JSON text and a line feed.
std::string Encode(const nlohmann::json& j) { return utils::EncodeJSON(j) + "\n"; }

}  // namespace

const char* NomeFormato(tipoFormato f) {
  switch (f) {
    case kSistema: return "SISTEMA";
    case kConecta: return "CONECTA";
    case kGLMod: return "GLMOD";
  }
  return "SISTEMA";
}

Rotation::Rotation(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

// Needs mu_ already held, as proximoFormato does; std::mutex is not recursive, so locking here
// would deadlock. The table is scanned at most once per window, so an expired entry can stay in it
// for a while.
void Rotation::Prune(Clock::time_point now) {
  if (now - lastPrune_ <= kWindow) return;
  lastPrune_ = now;
  std::erase_if(table_, [now](const auto& kv) { return now - kv.second.ultimaVez > kWindow; });
}

tipoFormato Rotation::proximoFormato(const std::string& clientIP, const std::string& user) {
  std::lock_guard lock(mu_);
  auto now = now_();
  Prune(now);
  std::string key = clientIP + ":" + utils::ToLower(user);
  auto it = table_.find(key);
  // Prune may have skipped its scan, so the age is checked here too. A new or expired entry
  // answers 0 and stores 1 as the next format.
  if (it == table_.end() || now - it->second.ultimaVez > kWindow) {
    table_[key] = estadoCiclo{kConecta, now};
    return kSistema;
  }
  tipoFormato f = it->second.proximo;
  // The cycle wraps at three: after 2, (2 + 1) % 3 gives 0. The time is renewed too, so the window
  // counts from the latest request.
  it->second = estadoCiclo{static_cast<tipoFormato>((f + 1) % 3), now};
  return f;
}

size_t Rotation::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

Rotation& GetRotation() {
  static utils::NoDestructor<Rotation> rotation;
  return *rotation;
}

std::string clientIP(const RequestInfo& r) {
  if (!r.xForwardedFor.empty()) {
    return utils::TrimSpace(r.xForwardedFor.substr(0, r.xForwardedFor.find(',')));
  }
  if (!r.xRealIP.empty()) return r.xRealIP;
  return utils::HostOf(r.remoteAddr);
}

std::optional<std::string> UserFromBody(std::string_view body) {
  nlohmann::json j;
  try {
    std::istringstream in{std::string(body)};
    in >> j;  // reads the first JSON value only
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;  // null or another kind: no user
  std::optional<std::string> user;
  // nlohmann::json iterates keys in sorted order, so among several spellings the last in byte
  // order wins: {"User":"a","user":"b"} gives "b". A null is passed over, but a value of another
  // non-text kind rejects the whole body.
  for (const auto& [key, value] : j.items()) {
    if (!httpx::EqualFold(key, "user")) continue;
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    user = value.get<std::string>();
  }
  if (user && user->empty()) return std::nullopt;
  return user;
}

Deteccao detectarFormato(const RequestInfo& r, const std::string& ip, Rotation& rotation) {
  if (r.method == "POST") {
    if (auto user = UserFromBody(r.body)) return {kConecta, *user};
  }
  constexpr std::string_view kGL = "/checkuser/";
  constexpr std::string_view kSis = "/check/";
  if (r.path.rfind(kGL, 0) == 0) return {kGLMod, r.path.substr(kGL.size())};
  if (r.path.rfind(kSis, 0) == 0) return {kSistema, r.path.substr(kSis.size())};
  std::string name = r.path;
  auto first = name.find_first_not_of('/');
  if (first == std::string::npos) {
    name.clear();
  } else {
    // For "//ana/" first is 2 and the last non-slash is 4, so 4 - 2 + 1 = 3 characters remain:
    // "ana".
    name = name.substr(first, name.find_last_not_of('/') - first + 1);
  }
  return {rotation.proximoFormato(ip, name), name};
}

std::string DataExpiracao(const Conta& c) {
  if (!c.expiraUnix) return "";
  std::time_t t = static_cast<std::time_t>(*c.expiraUnix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The date is in UTC. tm_mon counts from 0 and tm_year from 1900, so 1735689600 gives
  // "01/01/2025".
  return utils::Format("%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

long long DiasRestantes(const Conta& c, std::chrono::system_clock::time_point now) {
  if (!c.expiraUnix) return 0;
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  long long left = *c.expiraUnix - now_s;
  if (left <= 0) return 0;
  // Division drops the started day: 172799 seconds left count as 1 day, 86399 as 0.
  long long days = left / 86400;
  return days < 1 ? 0 : days;
}

std::string RespostaOK(tipoFormato f, const Conta& c, int conexoes,
                       std::chrono::system_clock::time_point now) {
  std::string data = DataExpiracao(c);
  long long dias = DiasRestantes(c, now);
  nlohmann::json j;
  switch (f) {
    case kSistema:
      j = {{"id", c.id},
           {"username", c.usuario},
           {"expiration_date", data},
           {"expiration_days", dias},
           {"limit_connections", c.limite},
           {"count_connections", conexoes}};
      break;
    case kConecta:
      // This format carries its numbers as JSON text, while the other two send them as numbers.
      j = {{"username", c.usuario},
           {"count_connection", std::to_string(conexoes)},
           {"expiration_date", data},
           {"expiration_days", std::to_string(dias)},
           {"limiter_user", std::to_string(c.limite)}};
      break;
    case kGLMod:
      j = {{"time_online", nullptr},
           {"username", c.usuario},
           {"count_connection", conexoes},
           {"limit_connection", c.limite},
           {"expiration_date", data},
           {"expiration_days", dias}};
      break;
  }
  return Encode(j);
}

std::string RespostaNula(const std::string& usuario) {
  // Same keys as the CONECTA answer, with the text "Null" rather than a JSON null.
  return Encode({{"username", usuario},
                 {"count_connection", "Null"},
                 {"expiration_date", "Null"},
                 {"expiration_days", "Null"},
                 {"limiter_user", "Null"}});
}

std::string RespostaErro(const std::string& mensagem) { return Encode({{"erro", mensagem}}); }

}  // namespace checkuser
