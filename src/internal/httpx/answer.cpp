/*
 * Turns errors and JSON values into HTTP responses. Fail takes the route's format from the
 * request, or the default one, and goes through the two ErrorAnswer overloads: the first picks
 * status and text from the error, the second builds the body and headers. Reply serves ordinary
 * JSON values of both nlohmann types through one template. AnswerTrouble wraps a handler and swaps
 * some of its answers for a 503 when trouble was recorded during the call.
 */
#include "internal/httpx/answer.hpp"

#include <nlohmann/json.hpp>

#include "internal/utils/json_text.hpp"
#include "internal/utils/trouble.hpp"

namespace httpx {

namespace {

using utils::ErrorKind;

struct KindStatus {
  ErrorKind kind;
  int status;
};

// The one table of kinds and statuses.
constexpr KindStatus kStatuses[] = {
    {ErrorKind::kInvalid, 400},       {ErrorKind::kDenied, 401},   {ErrorKind::kPaymentRequired, 402},
    {ErrorKind::kForbidden, 403},     {ErrorKind::kNotFound, 404}, {ErrorKind::kConflict, 409},
    {ErrorKind::kTooLarge, 413},      {ErrorKind::kUnprocessable, 422}, {ErrorKind::kInternal, 500},
    {ErrorKind::kBadGateway, 502},    {ErrorKind::kUnavailable, 503},
};

}  // namespace

const ErrorFormat& DefaultErrorFormat() {
  static const ErrorFormat f;
  return f;
}

// A kind without a row in the table falls back to 500, so a new kind needs its own row to get
// another status.
int StatusOf(ErrorKind kind) {
  for (const auto& ks : kStatuses) {
    if (ks.kind == kind) return ks.status;
  }
  return 500;
}

// The first matching row wins, so the statuses in the table must stay distinct for this to mirror
// StatusOf: 409 gives kConflict, while 418 has no row and gives kInternal.
ErrorKind KindOf(int status) {
  for (const auto& ks : kStatuses) {
    if (ks.status == status) return ks.kind;
  }
  return ErrorKind::kInternal;
}

Response ErrorAnswer(const ErrorFormat& format, int status, std::string_view text) {
  nlohmann::json v{{format.key, std::string(text)}};
  std::string body = format.html_safe ? utils::EncodeJSON(v) : v.dump();
  if (format.trailing_newline) body += "\n";
  Response r = Response::Text(status, std::move(body), format.content_type);
  if (format.nosniff) r.headers.Set("X-Content-Type-Options", "nosniff");
  return r;
}

Response ErrorAnswer(const ErrorFormat& format, const utils::Error& err) {
  // Only an internal error can have its text replaced: a kNotFound error keeps its message even
  // with shown false, a kInternal one needs shown to be true.
  bool shown = err.shown || err.kind != ErrorKind::kInternal;
  return ErrorAnswer(format, StatusOf(err.kind), shown ? err.message : format.internal_text);
}

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

template <class J>
Response ReplyWith(int status, const J& value, bool html_safe) {
  std::string body = html_safe ? utils::EncodeJSON(value) : value.dump();
  return Response::Json(status, std::move(body) + "\n", kJSONType);
}

}  // namespace

Response Reply(int status, const nlohmann::json& value, bool html_safe) { return ReplyWith(status, value, html_safe); }

Response Reply(int status, const nlohmann::ordered_json& value, bool html_safe) {
  return ReplyWith(status, value, html_safe);
}

Response Fail(const Request& req, const utils::Error& err) {
  return ErrorAnswer(req.errors ? *req.errors : DefaultErrorFormat(), err);
}

namespace {

// Answers that a failed read can produce without being true.
bool UntrueUnderTrouble(int status) { return status == 401 || status == 404 || status == 500; }

}  // namespace

Handler AnswerTrouble(Handler h) {
  return [h = std::move(h)](Request& req) -> Response {
    // Placed before the call to h so that it spans the handler's whole run.
    utils::TroubleRecord record;
    Response r = h(req);
    // Both conditions are needed: a 404 without trouble is a real answer, and a 200 or 409 passes
    // even when trouble was seen.
    if (!record.Seen() || !UntrueUnderTrouble(r.status)) return r;
    const ErrorFormat& format = req.errors ? *req.errors : DefaultErrorFormat();
    return TroubleAnswer(format, record.TimedOut() ? utils::Trouble::kTimeout : utils::Trouble::kUnreachable);
  };
}

Response TroubleAnswer(const ErrorFormat& format, utils::Trouble what) {
  return ErrorAnswer(format, 503, what == utils::Trouble::kTimeout ? kTroubleTimeout : kTroubleUnreachable);
}

}  // namespace httpx
