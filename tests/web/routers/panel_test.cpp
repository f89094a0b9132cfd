// The panel of the real program, over PostgreSQL, driven with curl.
#include "web/routers/routers.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "middleware/password.hpp"
#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Curl;
using testsupport::CurlResult;

// Fixed ids let the fixture and the tests name a row in SQL without reading it back first. Two
// accounts exist for refusals: kOff is inserted with ativo false, and kRepNoRow has the role
// representante but gets no row in representantes.
const char* kAdmin = "a0000000-0000-4000-8000-000000000001";
const char* kRev = "a0000000-0000-4000-8000-000000000002";
const char* kRep = "a0000000-0000-4000-8000-000000000003";
const char* kCli = "a0000000-0000-4000-8000-000000000004";
const char* kOff = "a0000000-0000-4000-8000-000000000005";
const char* kRepNoRow = "a0000000-0000-4000-8000-000000000006";
// The blank inside matters: the "trimmed" login case adds blanks around this password and must
// still pass, so only the ends may be cut.
const char* kPassword = "segredo 1";

// gtest builds a new fixture for each test, so every test has its own server and its own six
// accounts, and rows or sessions written by one test never reach another.
class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    // curl reaches the server from loopback, so loopback must count as a trusted proxy for the
    // X-Real-IP header of Call to be believed. Without it all calls would share one address, and
    // the sixth /login request of a test would get 429.
    panel_ = std::make_unique<testsupport::PanelServer>(
        std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
    // One hash serves all six accounts, since they share the password. If hashing fails, the
    // ASSERT ends SetUp and gtest skips the test body.
    auto hash = middleware::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    std::string h = *hash;
    std::string values;
    for (auto [id, login, role, active] :
         std::vector<std::tuple<const char*, const char*, const char*, const char*>>{
             {kAdmin, "admin1", "admin", "true"},      {kRev, "rev1", "revenda", "true"},
             {kRep, "rep1", "representante", "true"}, {kCli, "cli1", "cliente", "true"},
             {kOff, "off1", "cliente", "false"},      {kRepNoRow, "rep2", "representante", "true"}}) {
      if (!values.empty()) values += ", ";
      // The parts are joined as they stand, so logins and roles here must hold no single quote.
      // The active flag goes in unquoted, as an SQL boolean.
      values += std::string("('") + id + "', 'Nome', '" + login + "', '" + h + "', '" + role + "', " + active + ")";
    }
    panel_->Database().Exec("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil, ativo) VALUES " + values);
    panel_->Database().Exec(std::string("INSERT INTO revendas (id) VALUES ('") + kRev + "')");
    // Only kRep gets a row here. Leaving kRepNoRow out is what makes its login, with the right
    // password, end in 500 in LoginCases.
    panel_->Database().Exec(std::string("INSERT INTO representantes (id, revenda_id) VALUES ('") + kRep + "', '" +
                            kRev + "')");
  }

  // Sends one request that appears to come from ip. An empty sid sends no cookie and an empty body
  // sends no data, so callers can pass "" for either.
  CurlResult Call(const std::string& method, const std::string& path, const std::string& ip,
                  const std::string& sid = "", const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-H", "X-Real-IP: " + ip};
    // With -X HEAD curl would wait for a body that never comes; -I makes it a true HEAD. The list
    // is replaced whole, so the address header has to be repeated.
    if (method == "HEAD") args = {"-I", "-H", "X-Real-IP: " + ip};
    if (!sid.empty()) args.insert(args.end(), {"-b", "sid=" + sid});
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    return Curl(args, panel_->Url(path));
  }

  // The optional sid goes along as the cookie of an earlier session, which LogoutAndRotation uses
  // to log in again over an open one.
  CurlResult Login(const std::string& usuario, const std::string& senha, const std::string& ip,
                   const std::string& sid = "") {
    nlohmann::json j = {{"usuario", usuario}, {"senha", senha}};
    return Call("POST", "/login", ip, sid, j.dump());
  }

  // Takes the session id out of the login cookie, or "" when the header is absent or does not
  // start with "sid=". For "sid=abc; Path=/" the semicolon is at 7, so 7 - 4 = 3 characters are
  // kept.
  static std::string Sid(const CurlResult& r) {
    std::string c = r.Header("Set-Cookie");
    if (c.rfind("sid=", 0) != 0) return "";
    return c.substr(4, c.find(';') - 4);
  }

  std::unique_ptr<testsupport::PanelServer> panel_;
};

// Five cases answer 200, and the count of session rows at the end expects exactly those five. A
// new case that logs in must raise that number; a refused login, the 500 included, must leave no
// row.
TEST_F(Panel, LoginCases) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  auto login = [](const std::string& u, const std::string& s) {
    return nlohmann::json{{"usuario", u}, {"senha", s}}.dump();
  };
  // Some rows pin an order of checks: the inactive account gets 403 even with a wrong password,
  // and a login made only of blanks counts as missing (400), not as wrong credentials (401).
  const std::vector<Case> cases = {
      {"client", login("cli1", kPassword), 200, R"({"message":"autenticado","redirect":"/cliente"})"},
      {"trimmed", login("  cli1\t", std::string("  ") + kPassword + " "), 200,
       R"({"message":"autenticado","redirect":"/cliente"})"},
      {"admin", login("admin1", kPassword), 200, R"({"message":"autenticado","redirect":"/admin"})"},
      {"reseller", login("rev1", kPassword), 200, R"({"message":"autenticado","redirect":"/revenda"})"},
      {"representative", login("rep1", kPassword), 200,
       R"({"message":"autenticado","redirect":"/representante"})"},
      {"case differs", login("CLI1", kPassword), 401, R"({"error":"credenciais inválidas"})"},
      {"unknown", login("ninguem", kPassword), 401, R"({"error":"credenciais inválidas"})"},
      {"wrong password", login("cli1", "outra"), 401, R"({"error":"credenciais inválidas"})"},
      {"inactive, wrong password", login("off1", "outra"), 403, R"({"error":"conta desativada"})"},
      {"representative without row", login("rep2", kPassword), 500, R"({"error":"erro interno"})"},
      {"empty login", login("  ", kPassword), 400, R"({"error":"usuario e senha são obrigatórios"})"},
      {"missing password", R"({"usuario":"cli1"})", 400, R"({"error":"usuario e senha são obrigatórios"})"},
      {"not JSON", "usuario=cli1", 400, R"({"error":"body inválido"})"},
      {"wrong type", R"({"usuario":1,"senha":"x"})", 400, R"({"error":"body inválido"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = Call("POST", "/login", "10.10.0." + std::to_string(++n), "", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The server ends its JSON answers with a newline, which the table leaves out.
    EXPECT_EQ(r.body, c.answer + "\n") << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json") << c.name;
      std::string cookie = r.Header("Set-Cookie");
      // The id in the cookie is 64 characters long, the same length the session cookie has in
      // WhatBlocks.
      EXPECT_EQ(Sid(r).size(), 64u) << cookie;
      EXPECT_NE(cookie.find("; Path=/; Expires="), std::string::npos) << cookie;
      EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
      EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
      EXPECT_FALSE(r.Header("Set-Cookie").size() > 0) << c.name;
    }
  }
  // A body over 1 MiB is refused as a bad body.
  auto dir = testsupport::TempDir();
  {
    // The body goes through a file because it is too long for a command-line argument on Linux.
    // The inner block closes the stream, so all 1,100,000 letters are on disk before curl reads
    // them.
    std::ofstream f(dir + "/big.json");
    f << "{\"usuario\":\"" << std::string(1100000, 'a') << "\"}";
  }
  auto big = Curl({"-X", "POST", "-H", "X-Real-IP: 10.10.1.1", "--data-binary", "@" + dir + "/big.json"},
                  panel_->Url("/login"));
  EXPECT_EQ(big.status, 400);
  // The oversized JSON is well formed and only lacks the password, which in the table above gives
  // another text. This answer therefore shows that the size caused the refusal.
  EXPECT_EQ(big.body, "{\"error\":\"body inválido\"}\n");
  // Rows hold digests, one per successful login.
  EXPECT_EQ(testsupport::Scalar(panel_->Database().Name(), "SELECT count(*) FROM sessions WHERE length(id) = 64"),
            "5");
}

// Each role logs in once and its session is reused for all rows, so no row may end a session. A
// 400, 404 or 503 for an allowed role means the guard let the call through and the handler
// answered.
TEST_F(Panel, RouteRoleMatrix) {
  std::map<std::string, std::string> sid;
  int n = 0;
  for (auto [role, login] : std::vector<std::pair<std::string, std::string>>{
           {"cliente", "cli1"}, {"revenda", "rev1"}, {"representante", "rep1"}, {"admin", "admin1"}}) {
    auto r = Login(login, kPassword, "10.20.0." + std::to_string(++n));
    ASSERT_EQ(r.status, 200) << r.body;
    sid[role] = Sid(r);
  }
  // Expected answers in the order: none, cliente, revenda, representante, admin.
  struct Row {
    std::string method, path;
    // One status per entry of roles, in that order. The loop indexes this list by role, so a row
    // must have all five values.
    std::vector<int> status;
  };
  const std::vector<Row> rows = {
      {"GET", "/api/admin/revendas", {401, 403, 403, 403, 200}},
      {"DELETE", "/api/admin/clientes/1", {401, 403, 403, 403, 400}},
      {"GET", "/admin", {401, 403, 403, 403, 200}},
      {"GET", "/api/sistema/saude", {401, 403, 403, 403, 200}},
      {"POST", "/api/admin/migracao/executar", {401, 403, 403, 403, 200}},
      // The cluster API (no cluster runs here).
      {"GET", "/api/cluster/status", {401, 403, 403, 403, 503}},
      {"GET", "/api/admin/maquinas/eventos", {401, 403, 403, 403, 200}},
      {"POST", "/api/financeiro/webhook/proprio", {401, 403, 403, 403, 400}},
      {"GET", "/revenda", {401, 403, 200, 403, 200}},
      {"GET", "/api/revenda/saldo", {401, 403, 200, 403, 200}},
      {"GET", "/representante", {401, 403, 403, 200, 200}},
      {"PUT", "/api/representante/perfil", {401, 403, 403, 400, 400}},
      {"GET", "/api/financeiro/carteira", {401, 403, 200, 200, 200}},
      {"GET", "/cliente", {401, 200, 200, 200, 200}},
      {"DELETE", "/api/cliente/sessoes/9", {401, 404, 404, 404, 404}},
      // The store and the notifications: public, the handlers answer.
      {"GET", "/api/public/planos", {200, 200, 200, 200, 200}},
      {"GET", "/api/public/pedidos/1/status", {400, 400, 400, 400, 400}},
      {"POST", "/api/financeiro/webhook/mercadopago/abc", {400, 400, 400, 400, 400}},
      // Public, no guard: the handler itself refuses the empty body.
      {"POST", "/api/auth/recuperar-senha", {400, 400, 400, 400, 400}},
  };
  // The order must match the columns of the rows; "" stands for a call without a session.
  const std::vector<std::string> roles = {"", "cliente", "revenda", "representante", "admin"};
  int ip = 0;
  for (const auto& row : rows) {
    ++ip;
    for (size_t i = 0; i < roles.size(); ++i) {
      // Row and column make up the address, so every call has its own: the third row as
      // representante comes from 10.30.3.3. No rate window can then fill up across the matrix.
      auto r = Call(row.method, row.path, "10.30." + std::to_string(ip) + "." + std::to_string(i),
                    roles[i].empty() ? "" : sid[roles[i]]);
      EXPECT_EQ(r.status, row.status[i]) << row.method << " " << row.path << " as " << roles[i];
      if (r.status == 401) EXPECT_EQ(r.body, "{\"error\":\"não autenticado\"}\n");
      if (r.status == 403) EXPECT_EQ(r.body, "{\"error\":\"permissão insuficiente\"}\n");
    }
  }
  // 405 comes before any login check.
  auto r = Call("DELETE", "/api/admin/revendas", "10.40.0.1");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(r.body, "Method Not Allowed\n");
}

// The security headers are checked on not-found answers, redirects, refusals and normal answers
// alike, so they cannot depend on a handler having run.
TEST_F(Panel, GlobalStepsOnEveryAnswer) {
  struct Case {
    std::string method, path;
    int status;
  };
  // POST /nada gives 405 instead of 404 because the path does match for GET and HEAD, as the Allow
  // header checked below says. The path /x with SQL in its query gives 400, so the query is
  // checked before an unknown path is reported.
  const std::vector<Case> cases = {
      {"GET", "/nada", 404},          {"HEAD", "/nada", 404},        {"POST", "/nada", 405},
      {"GET", "/css", 301},           {"GET", "/a//b", 301},         {"GET", "/css/nada.css", 404},
      {"GET", "/api/admin/revendas", 401}, {"GET", "/x?q=abc'%20OR%20'x", 400}, {"GET", "/api/public/planos", 200},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = Call(c.method, c.path, "10.50.0." + std::to_string(++n));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.Header("X-Frame-Options"), "DENY") << c.path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.path;
    EXPECT_EQ(r.Header("Referrer-Policy"), "strict-origin-when-cross-origin") << c.path;
    EXPECT_NE(r.Header("Content-Security-Policy").find("default-src 'self';"), std::string::npos) << c.path;
  }
  auto redirect = Call("GET", "/css", "10.50.1.1");
  EXPECT_EQ(redirect.Header("Location"), "/css/");
  auto post = Call("POST", "/nada", "10.50.1.2");
  EXPECT_EQ(post.Header("Allow"), "GET, HEAD");
  auto sqli = Call("GET", "/?nome=pg_sleep(1)", "10.50.1.3");
  EXPECT_EQ(sqli.body, "{\"error\":\"parâmetro inválido\"}\n");

  // GET and POST /login share one window of five per address.
  for (int i = 0; i < 5; ++i) {
    // Even turns are GETs and odd ones are logins with a wrong password: three GETs and two POSTs
    // fill the window of five, and the next call is the sixth.
    auto r = i % 2 ? Login("cli1", "errada", "10.60.0.1") : Call("GET", "/login", "10.60.0.1");
    EXPECT_NE(r.status, 429) << i;
  }
  auto limited = Call("GET", "/login", "10.60.0.1");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.Header("Retry-After"), "60");
  EXPECT_EQ(limited.body, "{\"error\":\"limite de requisições excedido\"}\n");
  // Even the limiter's own refusal must carry the security headers.
  EXPECT_EQ(limited.Header("X-Frame-Options"), "DENY");
  // Forwarding headers count only from trusted peers: here the peer is
  // trusted, so another forwarded address has its own window.
  EXPECT_NE(Call("GET", "/login", "10.60.0.2").status, 429);
}

// Follows one account through three logins: the first session is replaced, the second stays open
// beside it, and the third is logged out. Each call has its own address so that the login limit
// plays no part.
TEST_F(Panel, LogoutAndRotation) {
  auto no_session = Call("POST", "/logout", "10.70.0.1");
  EXPECT_EQ(no_session.status, 401);

  auto first = Login("cli1", kPassword, "10.70.0.2");
  ASSERT_EQ(first.status, 200);
  std::string old_sid = Sid(first);
  auto other = Login("cli1", kPassword, "10.70.0.3");
  std::string other_sid = Sid(other);
  // Logging in again with the old cookie replaces that session only.
  auto second = Login("cli1", kPassword, "10.70.0.4", old_sid);
  ASSERT_EQ(second.status, 200);
  std::string new_sid = Sid(second);
  EXPECT_EQ(Call("GET", "/cliente", "10.70.0.5", old_sid).status, 401);
  EXPECT_EQ(Call("GET", "/cliente", "10.70.0.6", other_sid).status, 200);
  EXPECT_EQ(Call("GET", "/cliente", "10.70.0.7", new_sid).status, 200);

  auto out = Call("POST", "/logout", "10.70.0.8", new_sid);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"message\":\"sessão encerrada\"}\n");
  EXPECT_EQ(out.Header("Content-Type"), "application/json");
  // A browser drops a cookie only when the name and path match, so Path=/ has to be the same as in
  // the cookie set at login.
  EXPECT_EQ(out.Header("Set-Cookie"), "sid=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  // The old id is sent again on purpose: the session must be over on the server, not just gone
  // from the browser.
  EXPECT_EQ(Call("GET", "/cliente", "10.70.0.9", new_sid).status, 401);
  // A role change after login does not reach the open session.
  panel_->Database().Exec(std::string("UPDATE usuarios SET perfil = 'admin' WHERE id = '") + kCli + "'");
  // 403 and not 401: the session is still valid but keeps the role cliente it was opened with.
  EXPECT_EQ(Call("GET", "/api/admin/revendas", "10.70.0.10", other_sid).status, 403);
}

// Builds the route table without a server or database; the null arguments are enough because no
// handler runs. Adding or removing a route changes the total and, where it falls in one, the count
// of its group.
TEST(RouteTable, CountsAndGroups) {
  auto store = std::make_shared<middleware::SessionStore>(nullptr, std::chrono::hours(1), false, false);
  middleware::RateLimiter::Options o;
  o.start_cleanup = false;
  auto limiter = std::make_shared<middleware::RateLimiter>(o);
  auto mux = routers::BuildMux(nullptr, store, limiter, {});
  EXPECT_EQ(mux->Size(), 140u);
  auto count = [&](const std::string& prefix) {
    int n = 0;
    // Patterns hold the method, a blank and the path, and the blank in each prefix ties the match
    // to the start of the path. So " /representante" does not count /api/representante routes, and
    // adding two groups counts no route twice.
    for (const auto& p : mux->Patterns()) n += p.find(prefix) != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_EQ(count(" /api/revenda") + count(" /revenda"), 23);
  EXPECT_EQ(count(" /api/representante") + count(" /representante"), 15);
  EXPECT_EQ(count(" /api/cluster/") + count(" /api/admin/maquinas"), 17);
  EXPECT_EQ(count(" /api/financeiro/webhook/"), 5);
  EXPECT_EQ(count(" /api/cliente") + count(" /cliente"), 7);
}

// Which requests the panel may answer on an I/O thread: only those whose
// route never blocks (no query, no hash).
TEST(RouteTable, WhatBlocks) {
  auto store = std::make_shared<middleware::SessionStore>(nullptr, std::chrono::hours(1), false, false);
  middleware::RateLimiter::Options o;
  o.start_cleanup = false;
  auto limiter = std::make_shared<middleware::RateLimiter>(o);
  auto mux = routers::BuildMux(nullptr, store, limiter, {});
  struct Case {
    const char* method;
    const char* path;
    bool cookie;  // a 64-character "sid" cookie
    bool blocks;
  };
  // The same route can go either way: a guarded one without a cookie is refused without a query,
  // while with a cookie the session must be read. Public store routes block in both cases, and
  // static files in neither.
  const std::vector<Case> cases = {
      {"GET", "/css/style.css", false, false},
      {"GET", "/css/style.css", true, false},
      {"HEAD", "/js/app.js", false, false},
      {"GET", "/login", false, false},
      {"GET", "/", true, false},
      {"GET", "/nada/aqui", false, false},          // 404
      {"GET", "/css", false, false},                // redirect to /css/
      {"GET", "/a/../login", false, false},         // redirect to the clean path
      {"DELETE", "/login", false, false},           // 405
      {"POST", "/login", false, true},              // a hash
      {"POST", "/api/auth/recuperar-senha", false, true},
      {"GET", "/api/admin/revendas", false, false},  // the guard refuses at once
      {"GET", "/api/admin/revendas", true, true},    // the guard reads the session
      {"POST", "/logout", false, false},
      {"POST", "/logout", true, true},
      {"GET", "/api/public/planos", true, true},     // the store reads the database
      {"GET", "/api/public/planos", false, true},
      {"POST", "/api/revenda/clientes", false, false},  // every guarded package
      {"POST", "/api/admin/migracao/executar", true, true},
  };
  for (const auto& c : cases) {
    httpx::Request r = httpx::Request::Make(c.method, c.path);
    // Only the form of the cookie counts here. No such session exists, and HasSessionCookie is
    // given nothing but the request to judge by.
    if (c.cookie) r.headers.Set("Cookie", "sid=" + std::string(64, 'a'));
    EXPECT_EQ(mux->Blocks(r, middleware::SessionStore::HasSessionCookie(r)), c.blocks)
        << c.method << " " << c.path << (c.cookie ? " with a session cookie" : "");
  }
}

}  // namespace
