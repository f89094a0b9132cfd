#pragma once
// CheckUser's protocol logic, free of any transport: how a request shows its
// app family (answer format), the rotation for requests that do not, and the
// three JSON answers.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace checkuser {

// The answer format: 0 SISTEMA, 1 CONECTA, 2 GLMOD.
enum tipoFormato : int { kSistema = 0, kConecta = 1, kGLMod = 2 };

// The format's name in the log.
const char* NomeFormato(tipoFormato f);

// Rotation of formats per client IP and user name: a client that asks again
// within 10 s gets the next format; a longer pause starts again at 0.
// Entries older than the window are dropped (they would restart at 0 anyway),
// so the table cannot grow without end.
class Rotation {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  explicit Rotation(std::function<Clock::time_point()> now = Clock::now);

  tipoFormato proximoFormato(const std::string& clientIP, const std::string& user);
  size_t Size() const;

 private:
  struct estadoCiclo {
    tipoFormato proximo;
    Clock::time_point ultimaVez;
  };
  void Prune(Clock::time_point now);

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, estadoCiclo> table_;
  Clock::time_point lastPrune_{};
};

// The process-wide rotation table.
Rotation& GetRotation();

// What clientIP needs of a request.
struct RequestInfo {
  std::string method;
  std::string path;  // decoded path, without the query
  std::string xForwardedFor;
  std::string xRealIP;
  std::string remoteAddr;  // "ip:port"
  std::string body;
};

// The first element of X-Forwarded-For (trimmed), else X-Real-IP, else the
// remote address up to its last ":".
std::string clientIP(const RequestInfo& r);

struct Deteccao {
  tipoFormato formato;
  std::string usuario;
};

// POST with a JSON object whose "user" is a non-empty text: format 1;
// "/checkuser/<name>": format 2; "/check/<name>": format 0; any other path:
// the name is the path without leading and trailing "/", format rotated.
Deteccao detectarFormato(const RequestInfo& r, const std::string& ip, Rotation& rotation);

// The user named in a JSON body ({"user": text}, key in any letter case); the
// first JSON value of the body counts, whatever follows it.
std::optional<std::string> UserFromBody(std::string_view body);

// Account data for an answer.
struct Conta {
  std::string id;
  std::string usuario;
  int limite = 1;
  std::optional<long long> expiraUnix;  // latest active subscription's end, as UTC seconds
  bool ativo = false;
};

// Day/month/year of the expiry ("" without one) and whole days left (0 when
// under 1, passed or absent).
std::string DataExpiracao(const Conta& c);
long long DiasRestantes(const Conta& c, std::chrono::system_clock::time_point now);

// JSON answers: keys in alphabetical order, "<", ">" and "&" (and U+2028,
// U+2029) as Unicode escapes, a line feed after the object.
std::string RespostaOK(tipoFormato f, const Conta& c, int conexoes,
                       std::chrono::system_clock::time_point now);
std::string RespostaNula(const std::string& usuario);
std::string RespostaErro(const std::string& mensagem);

}  // namespace checkuser
