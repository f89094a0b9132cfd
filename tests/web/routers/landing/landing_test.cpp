/*
 * Tests the page functions in process, without a server. Serve turns a page and a path into a
 * status, headers and a body; PageText and NotFoundText give the raw HTML that those answers are
 * compared with. The handlers then apply the same rules to whole requests, and Error404 decides
 * whether a path below a base address must get the 404 page.
 */
#include "web/routers/landing/landing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using landing::Page;

struct PageCase {
  Page page;
  std::string path;
  int status;
  std::string title;  // "<title>...</title>" expected in the body
};

TEST(Pages, OwnPathOrThe404Page) {
  // Paths match exactly: another case, a trailing slash or an .html name gets the 404 page. The
  // title tells which page came back, since a right status could still carry the wrong body.
  const PageCase cases[] = {
      {Page::kLanding, "/", 200, "<title>LUMO-VPN</title>"},
      {Page::kLanding, "/nada", 404, "<title>404</title>"},
      {Page::kLanding, "/register.html", 404, "<title>404</title>"},
      {Page::kLanding, "/LOGIN", 404, "<title>404</title>"},
      {Page::kLogin, "/login", 200, "<title>Entrar</title>"},
      {Page::kRecoveryPassword, "/recovery_password", 200, "<title>Recuperar Senha</title>"},
      {Page::kRecoveryPassword, "/recovery_password/", 404, "<title>404</title>"},
  };
  for (const auto& c : cases) {
    auto r = landing::Serve(c.page, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8") << c.path;
    EXPECT_TRUE(r.cache_control.empty()) << c.path;
    EXPECT_NE(std::string(r.body).find(c.title), std::string::npos) << c.path;
  }
}

TEST(Pages, ShellsCarryTheirAssetsAndIds) {
  struct Want {
    Page page;
    std::vector<std::string> parts;
  };
  const Want wants[] = {
      {Page::kLanding,
       {"lang=\"pt-BR\"", "/css/landingpage1.css", "/js/landingpage1.js", "id=\"navbar\"", "id=\"planList\"",
        "id=\"planDetail\"", "id=\"pacoteGrid\"", "class=\"faq-item\"", "reveal", "id=\"recursos\"",
        "id=\"como-funciona\"", "id=\"plataformas\"", "id=\"planos\"", "id=\"revenda\"", "id=\"faq\"",
        "/img/favicon.png", "href=\"/login\""}},
      {Page::kLogin, {"lang=\"pt-BR\"", "/css/login.css", "/js/login.js", "/img/favicon.png", "register.html"}},
      {Page::kRecoveryPassword,
       {"lang=\"pt-BR\"", "/css/recovery_password.css", "/js/recovery_password.js", "/img/favicon.png"}},
  };
  // The parts are searched one by one, so the markup may be reordered freely as long as each asset
  // path and id stays.
  for (const auto& w : wants) {
    std::string body(landing::PageText(w.page));
    for (const auto& p : w.parts) EXPECT_NE(body.find(p), std::string::npos) << p;
  }
  std::string nf(landing::NotFoundText());
  for (const char* p : {"/css/notFound.css", "/js/notFound.js", "ERRO 404  ROTA NÃO ENCONTRADA", "/#planos"}) {
    EXPECT_NE(nf.find(p), std::string::npos) << p;
  }
}

}  // namespace

namespace {

TEST(Pages, HandlersAndError404) {
  auto nada = httpx::Request::Make("GET", "/nada?x=1");
  auto r = landing::HandlersLandpage(nada);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, landing::NotFoundText());
  // The query is not part of the path that is compared: "/?utm=1" is still the landing page.
  auto root = httpx::Request::Make("GET", "/?utm=1");
  EXPECT_EQ(landing::HandlersLandpage(root).status, 200);
  auto login = httpx::Request::Make("GET", "/login");
  auto l = landing::HandlersLogin(login);
  EXPECT_EQ(l.status, 200);
  EXPECT_FALSE(l.headers.Has("Cache-Control"));

  httpx::Response resp;
  // 299 is a marker. If it survives the next call, Error404 left the response alone for the base
  // path itself.
  resp.status = 299;
  auto admin = httpx::Request::Make("GET", "/admin");
  EXPECT_FALSE(landing::Error404(resp, admin, "/admin"));
  EXPECT_EQ(resp.status, 299);
  auto sub = httpx::Request::Make("GET", "/admin/x");
  // True means the response has been filled with the 404 page, so the caller must not go on to
  // write its own.
  EXPECT_TRUE(landing::Error404(resp, sub, "/admin"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, landing::NotFoundText());
}

}  // namespace
