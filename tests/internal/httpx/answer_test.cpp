/*
 * Checks how an error becomes an HTTP answer, from the inside out. The kind picks the status, an
 * ErrorFormat then shapes the JSON body and headers around the error's text, and the route table
 * hands the format registered with a route to whatever answers there. The first two tests call the
 * helpers directly, while the last sends requests through the mux, so it also covers the path by
 * which a handler gets its format.
 */
#include "internal/httpx/answer.hpp"

#include <gtest/gtest.h>

#include "web/routers/mux.hpp"

namespace {

using utils::Error;
using utils::ErrorKind;

TEST(Answer, EachKindHasOneStatus) {
  struct Case {
    ErrorKind kind;
    int status;
  };
  // Kinds and statuses pair off one to one here, which is what lets the loop check both directions
  // from the same row.
  const Case cases[] = {
      {ErrorKind::kInvalid, 400},     {ErrorKind::kDenied, 401},        {ErrorKind::kPaymentRequired, 402},
      {ErrorKind::kForbidden, 403},   {ErrorKind::kNotFound, 404},      {ErrorKind::kConflict, 409},
      {ErrorKind::kTooLarge, 413},    {ErrorKind::kUnprocessable, 422}, {ErrorKind::kInternal, 500},
      {ErrorKind::kBadGateway, 502},  {ErrorKind::kUnavailable, 503},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(httpx::StatusOf(c.kind), c.status) << c.status;
    EXPECT_EQ(httpx::KindOf(c.status), c.kind) << c.status;
  }
  // A status that belongs to no kind reads back as an internal error.
  EXPECT_EQ(httpx::KindOf(418), ErrorKind::kInternal);
}

TEST(Answer, FormatsAreData) {
  // The formats differ in ways the cases can observe. The second flag goes with the nosniff
  // header, on for painel and middle. The auth format, with its first and third flags off, leaves
  // "<" unescaped and ends its body without a newline.
  const httpx::ErrorFormat admin{"erro", "application/json; charset=utf-8", true, false, true, "erro interno"};
  const httpx::ErrorFormat painel{"erro", "text/plain; charset=utf-8", true, true, true, "erro interno"};
  const httpx::ErrorFormat loja{"erro", "application/json", true, false, true, "erro interno"};
  const httpx::ErrorFormat auth{"erro", "application/json; charset=utf-8", false, false, false, "erro interno"};
  const httpx::ErrorFormat middle{"error", "application/json; charset=utf-8", true, true, true, "erro interno"};
  struct Case {
    // Points at one of the formats above, which outlive the table.
    const httpx::ErrorFormat* format;
    Error err;
    int status;
    std::string body;
    std::string type;
    bool nosniff;
  };
  const Case cases[] = {
      {&admin, Error::Conflict("usuário já existe"), 409, "{\"erro\":\"usuário já existe\"}\n",
       "application/json; charset=utf-8", false},
      {&painel, Error::Invalid("a<b>&c"), 400, "{\"erro\":\"a\\u003cb\\u003e\\u0026c\"}\n", "text/plain; charset=utf-8",
       true},
      {&loja, Error::PaymentRequired("saldo insuficiente"), 402, "{\"erro\":\"saldo insuficiente\"}\n",
       "application/json", false},
      {&auth, Error::Invalid("a<b"), 400, "{\"erro\":\"a<b\"}", "application/json; charset=utf-8", false},
      {&middle, Error::Forbidden("origem não permitida"), 403, "{\"error\":\"origem não permitida\"}\n",
       "application/json; charset=utf-8", true},
      // A fault whose text is not for the caller answers the format's text.
      {&admin, Error("pq: connection refused", "08006"), 500, "{\"erro\":\"erro interno\"}\n",
       "application/json; charset=utf-8", false},
      // ... unless it was made as an answer.
      {&admin, Error::Internal("erro ao processar nova senha"), 500, "{\"erro\":\"erro ao processar nova senha\"}\n",
       "application/json; charset=utf-8", false},
      // Wrapping keeps the kind and whether the text is shown.
      {&admin, Error::NotFound("x").Wrap("cliente "), 404, "{\"erro\":\"cliente x\"}\n",
       "application/json; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    auto r = httpx::ErrorAnswer(*c.format, c.err);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.type) << c.body;
    // Checked for absence too: a format with the flag off must not send the header.
    EXPECT_EQ(r.headers.Has("X-Content-Type-Options"), c.nosniff) << c.body;
  }
}

TEST(Answer, TheRouteTableGivesTheFormat) {
  const httpx::ErrorFormat plain{"erro", "text/plain; charset=utf-8", true, true, true, "erro interno"};
  routers::Mux mux;
  // The handler passes Fail nothing but the request and the error, so the format given to Handle
  // has to reach it by way of the request.
  mux.Handle("GET /a", [](httpx::Request& req) { return httpx::Fail(req, Error::NotFound("sem a")); }, plain);
  // Answering lets a handler return an error as its result and turns that into the answer, with no
  // call to Fail.
  mux.Handle("GET /b", routers::Mux::Answering([](httpx::Request&) -> utils::Result<httpx::Response> {
               return Error::Conflict("sem b");
             }));
  // A format is registered here as well, but a handler that succeeds must have its own body passed
  // through unchanged.
  mux.Handle("GET /c", routers::Mux::Answering([](httpx::Request&) -> utils::Result<httpx::Response> {
               return httpx::Response::Text(200, "ok");
             }),
             plain);

  auto a = httpx::Request::Make("GET", "/a");
  auto ra = mux.Serve(a);
  EXPECT_EQ(ra.status, 404);
  EXPECT_EQ(ra.body, "{\"erro\":\"sem a\"}\n");
  EXPECT_EQ(ra.headers.Get("Content-Type"), "text/plain; charset=utf-8");

  // A route without a format answers in the default one.
  auto b = httpx::Request::Make("GET", "/b");
  auto rb = mux.Serve(b);
  EXPECT_EQ(rb.status, 409);
  EXPECT_EQ(rb.body, "{\"erro\":\"sem b\"}\n");
  EXPECT_EQ(rb.headers.Get("Content-Type"), "application/json; charset=utf-8");

  auto c = httpx::Request::Make("GET", "/c");
  EXPECT_EQ(mux.Serve(c).body, "ok");
}

}  // namespace
