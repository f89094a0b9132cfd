#pragma once
// Error answers: the one place where an error's kind becomes an HTTP status,
// and where a route's error format (its wire shape) turns an error into the
// answer's bytes.
//
// A route table declares the format of its routes' error answers as data
// (routers::Mux::Handle with an ErrorFormat); the mux hands it to the
// request, and a handler answers an error with Fail(req, error).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/httpx/http.hpp"
#include "internal/utils/result.hpp"
#include "internal/utils/trouble.hpp"

namespace httpx {

// The wire shape of a group of routes' error answers: {"<key>": text},
// with its Content-Type, an optional trailing line feed and nosniff header,
// and the text escaped for HTML (<, >, & as \u escapes) or printed as is.
struct ErrorFormat {
  std::string key = "erro";
  std::string content_type = "application/json; charset=utf-8";
  bool trailing_newline = true;
  bool nosniff = false;
  bool html_safe = true;
  // The text of a fault on this side whose own text is not for the caller.
  std::string internal_text = "erro interno";
};

// The format of routes that declare none: {"erro": text} and a line feed,
// "application/json; charset=utf-8".
const ErrorFormat& DefaultErrorFormat();

// The status of each kind: invalid 400, denied 401, payment required 402,
// forbidden 403, not found 404, conflict 409, too large 413, unprocessable
// 422, internal 500, bad gateway 502, unavailable 503.
int StatusOf(utils::ErrorKind kind);
// The kind whose status is `status` (kInternal for a status of no kind).
utils::ErrorKind KindOf(int status);

// The answer of an error in a format: the kind's status and the error's
// text (a fault whose text is not for the caller: the format's internal
// text).
Response ErrorAnswer(const ErrorFormat& format, const utils::Error& err);
// The same with the status and text given directly.
Response ErrorAnswer(const ErrorFormat& format, int status, std::string_view text);

// Reply is a JSON answer: the value's text and a line feed, with
// "application/json; charset=utf-8". With `html_safe`, <, > and & are
// written as \u escapes and invalid UTF-8 as U+FFFD; without it the value
// is printed as is.
Response Reply(int status, const nlohmann::json& value, bool html_safe = true);
Response Reply(int status, const nlohmann::ordered_json& value, bool html_safe = true);

// AnswerTrouble keeps answers true when the server could not do its part:
// when the database timed out, refused a lock in time or could not be
// reached, or no permit came before the deadline, while `h` served the
// request (utils/trouble.hpp), an answer of 401, 404 or 500 is built on a
// read that failed; it becomes 503 in the route's format, with the text
// "timeout" (kTroubleTimeout) or "banco de dados indisponível"
// (kTroubleUnreachable). Other answers pass unchanged.
inline constexpr const char* kTroubleTimeout = "timeout";
inline constexpr const char* kTroubleUnreachable = "banco de dados indisponível";
Handler AnswerTrouble(Handler h);
// The 503 of a kind of trouble in a format.
Response TroubleAnswer(const ErrorFormat& format, utils::Trouble what);

// Fail answers an error in the format of the request's route (the default
// format when the request came by no route).
Response Fail(const Request& req, const utils::Error& err);
inline Response Fail(const Request& req, utils::ErrorKind kind, std::string text) {
  return Fail(req, utils::Error::Of(kind, std::move(text)));
}

}  // namespace httpx
