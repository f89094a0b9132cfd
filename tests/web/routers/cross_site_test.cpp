// State-changing requests from other sites, and bodies that are not JSON on
// JSON routes, against the real program: each refused before anything is
// written; same-origin pages and clients without browser headers unaffected.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "middleware/password.hpp"
#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "support/sql.hpp"

namespace {

using testsupport::Curl;
using testsupport::CurlResult;

const char* kAdmin = "a0000000-0000-4000-8000-000000000001";
const char* kPassword = "segredo 1";

// One server, one admin session and one database serve all tests of the suite. Tests therefore use
// package names of their own, and none may end the session in sid_.
class CrossSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    panel_ = new testsupport::PanelServer(std::map<std::string, std::string>{{"LUMO_TRUSTED_PROXIES", "127.0.0.1"}});
    auto hash = middleware::HashPassword(kPassword);
    ASSERT_TRUE(hash.ok());
    panel_->Database().Exec(std::string("INSERT INTO usuarios (id, nome, usuario, senha_hash, perfil) VALUES ('") +
                            kAdmin + "', 'Admin', 'admin1', '" + *hash + "', 'admin')");
    // This login carries neither Origin nor Sec-Fetch-Site and must succeed; the second test
    // repeats it with a foreign Origin and expects 403.
    auto r = Curl({"-X", "POST", "-H", NextIP(), "--data-binary",
                   nlohmann::json{{"usuario", "admin1"}, {"senha", kPassword}}.dump()},
                  panel_->Url("/login"));
    std::string c = r.Header("Set-Cookie");
    ASSERT_EQ(c.rfind("sid=", 0), 0u) << r.status << " " << r.body;
    // Cuts the value out of the cookie: in "sid=abc; Path=/" the ';' is at 7, so 7 - 4 = 3
    // characters from position 4 give "abc".
    sid_ = c.substr(4, c.find(';') - 4);
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }

  static std::string NextIP() { return "X-Real-IP: 10.61.0." + std::to_string(++ip_ % 250 + 1); }
  // The panel's origin as a browser writes it: scheme, host and port with no slash at the end. The
  // port is known only at run time.
  static std::string Own() { return "http://127.0.0.1:" + std::to_string(panel_->Port()); }
  // The count comes back as text, so callers compare it with "0" or "1".
  static std::string Count(const std::string& nome) {
    return testsupport::Scalar(panel_->Database().Name(),
                               "SELECT count(*) FROM pacotes_credito WHERE nome = '" + nome + "'");
  }

  static testsupport::PanelServer* panel_;
  static std::string sid_;
  static int ip_;
};
testsupport::PanelServer* CrossSite::panel_ = nullptr;
std::string CrossSite::sid_;
int CrossSite::ip_ = 0;

// One write route (a new credit package) under every combination: the
// refused ones leave no row behind, the accepted ones leave one.
TEST_F(CrossSite, WritesFromOtherSitesAndNonJSONBodiesAreRefused) {
  // A non-empty form only switches the request to multipart; its text is never sent, as the loop
  // builds the real fields itself.
  struct Case {
    std::string what;
    std::vector<std::string> headers;
    std::string form;  // a multipart field instead of the JSON body
    int status;
  };
  const std::string json_type = "Content-Type: application/json";
  // The 403 rows all have a JSON body and fail on their origin headers alone; the 415 rows have no
  // origin headers and fail on the body type alone. A matching Origin decides even when
  // Sec-Fetch-Site says cross-site. "Content-Type:" with nothing after it makes curl leave out the
  // header it would otherwise add.
  const std::vector<Case> cases = {
      {"another site", {"Origin: http://evil.example", json_type}, "", 403},
      {"another port of the host", {"Origin: http://127.0.0.1:1", json_type}, "", 403},
      {"another scheme's default port", {"Origin: https://127.0.0.1", json_type}, "", 403},
      {"opaque origin", {"Origin: null", json_type}, "", 403},
      {"origin with a path", {"Origin: " + Own() + "/x", json_type}, "", 403},
      {"Sec-Fetch-Site cross-site", {"Sec-Fetch-Site: cross-site", json_type}, "", 403},
      {"Sec-Fetch-Site same-site", {"Sec-Fetch-Site: same-site", json_type}, "", 403},
      {"own origin beats the fetch header", {"Origin: " + Own(), "Sec-Fetch-Site: cross-site", json_type}, "", 201},
      {"text/plain", {"Content-Type: text/plain;charset=UTF-8"}, "", 415},
      {"form", {"Content-Type: application/x-www-form-urlencoded"}, "", 415},
      {"multipart", {}, "nome=x", 415},
      {"no content type", {"Content-Type:"}, "", 415},
      {"same origin", {"Origin: " + Own(), json_type}, "", 201},
      {"Sec-Fetch-Site same-origin", {"Sec-Fetch-Site: same-origin", "Content-Type: application/json; charset=utf-8"},
       "", 201},
      {"neither header (curl)", {json_type}, "", 201},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A name per case (pacote-1, pacote-2 and so on) ties the row count to this request, whatever
    // earlier cases stored.
    std::string nome = "pacote-" + std::to_string(++n);
    std::vector<std::string> args = {"-X", "POST", "-H", NextIP(), "-b", "sid=" + sid_};
    for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
    if (c.form.empty()) {
      args.insert(args.end(), {"--data-binary", nlohmann::json{{"nome", nome}, {"creditos", 10}, {"preco_brl", 5}}.dump()});
    } else {
      // These are the same three fields as in the JSON body, so the refusal is about the encoding
      // and not about a missing value. Curl writes the multipart Content-Type with its boundary
      // itself.
      args.insert(args.end(), {"-F", "nome=" + nome, "-F", "creditos=10", "-F", "preco_brl=5"});
    }
    auto r = Curl(args, panel_->Url("/api/admin/pacotes"));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The status alone would not show a row written before the refusal, so the table is checked as
    // well.
    EXPECT_EQ(Count(nome), c.status == 201 ? "1" : "0") << c.what;
  }
}

TEST_F(CrossSite, OtherMethodsAndRoutes) {
  // A login posted from another site gets no session.
  auto login = Curl({"-X", "POST", "-H", NextIP(), "-H", "Origin: http://evil.example", "--data-binary",
                     nlohmann::json{{"usuario", "admin1"}, {"senha", kPassword}}.dump()},
                    panel_->Url("/login"));
  // The credentials are the correct ones from the setup, which leaves the Origin as the only
  // reason to refuse.
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_EQ(login.Header("Set-Cookie"), "");
  // Deletions and updates are state changes too.
  panel_->Database().Exec("INSERT INTO pacotes_credito (id, nome, creditos, preco_brl) VALUES "
                          "('c0000000-0000-4000-8000-000000000001', 'fica', 5, 5)");
  // A DELETE without a body has no type to object to, so the cross-site header alone must stop it.
  auto del = Curl({"-X", "DELETE", "-H", NextIP(), "-b", "sid=" + sid_, "-H", "Sec-Fetch-Site: cross-site"},
                  panel_->Url("/api/admin/pacotes/c0000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(del.status, 403);
  EXPECT_EQ(Count("fica"), "1");
  // With neither Origin nor Sec-Fetch-Site this request passes the site check and is stopped by
  // its body type, hence 415 and not 403.
  auto put = Curl({"-X", "PUT", "-H", NextIP(), "-b", "sid=" + sid_, "-H", "Content-Type: text/plain",
                   "--data-binary", R"({"nome":"mudou"})"},
                  panel_->Url("/api/admin/pacotes/c0000000-0000-4000-8000-000000000001"));
  EXPECT_EQ(put.status, 415);
  // Had the update gone through, the package would be called "mudou" and the count for "fica"
  // would be 0.
  EXPECT_EQ(Count("fica"), "1");
  // Reads from anywhere are answered as before.
  auto get = Curl({"-H", NextIP(), "-b", "sid=" + sid_, "-H", "Origin: http://evil.example", "-H",
                   "Sec-Fetch-Site: cross-site"},
                  panel_->Url("/api/admin/pacotes"));
  // The same two headers lead to 403 on a write.
  EXPECT_EQ(get.status, 200);
  // A bodiless logout from the page itself (no Content-Type) is accepted.
  auto out = Curl({"-X", "POST", "-H", NextIP(), "-b", "sid=invalid", "-H", "Origin: " + Own()},
                  panel_->Url("/logout"));
  // The made-up session id leaves the shared session alone. What logout answers to it is not at
  // issue, so only the two refusal codes are ruled out.
  EXPECT_NE(out.status, 415);
  EXPECT_NE(out.status, 403);
  // The payment providers' notifications pick their own body type.
  auto hook = Curl({"-X", "POST", "-H", NextIP(), "-H", "Content-Type: text/plain", "--data-binary", "{}"},
                   panel_->Url("/api/financeiro/webhook/efi"));
  // The body "{}" is no real notification and may be turned down for other reasons; the test only
  // requires that neither the type nor the site check does it.
  EXPECT_NE(hook.status, 415);
  EXPECT_NE(hook.status, 403);
}

}  // namespace
