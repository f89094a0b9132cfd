// The pages and assets as the real server answers them.
#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"
#include "web/routers/landing/landing.hpp"
#include "web/routers/pages/links.hpp"

namespace {

using testsupport::Curl;

// One request and the answer it must get. An empty body skips that comparison, while an empty
// cache value is compared and requires the header to be missing.
struct Want {
  std::string method;
  std::string path;
  int status;
  std::string content_type;
  std::string cache;  // "" : no Cache-Control
  std::string body;   // "" : not compared
};

TEST(Serving, PagesAndAssetsOverHTTP) {
  testsupport::PanelServer server;
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  // There are two kinds of 404. Unknown page paths get the HTML page, while names below /css/,
  // /js/ and /img/ get this plain line, whose newline counts in the comparison.
  const std::string nf = "404 page not found\n";
  const std::string not_found_page(landing::NotFoundText());
  // Styles and scripts may be cached for 86400 seconds, one day, and the icon for 604800, seven
  // days. Pages and errors carry no Cache-Control. Asset names are exact too: FAVICON.PNG and
  // payment.js are unknown although favicon.png and payments.js exist.
  const Want wants[] = {
      {"GET", "/", 200, html, "", std::string(landing::PageText(landing::Page::kLanding))},
      {"GET", "/login", 200, html, "", std::string(landing::PageText(landing::Page::kLogin))},
      {"GET", "/recovery_password", 200, html, "", std::string(landing::PageText(landing::Page::kRecoveryPassword))},
      {"GET", "/nada", 404, html, "", not_found_page},
      {"GET", "/register.html", 404, html, "", not_found_page},
      {"GET", "/pagamento", 200, html, "", std::string(landing::PageText(landing::Page::kPagamento))},
      {"GET", "/pagamento/x", 404, html, "", not_found_page},
      {"GET", "/css/payments.css", 200, "text/css; charset=utf-8", "public, max-age=86400",
       std::string(*pages::FindCSS("payments.css"))},
      {"GET", "/css/cliente.css", 200, "text/css; charset=utf-8", "public, max-age=86400", ""},
      {"GET", "/js/landingpage1.js", 200, "application/javascript; charset=utf-8", "public, max-age=86400", ""},
      {"GET", "/js/landingpage2.js", 200, "application/javascript; charset=utf-8", "public, max-age=86400", ""},
      {"GET", "/js/payments.js", 200, "application/javascript; charset=utf-8", "public, max-age=86400", ""},
      {"GET", "/js/cliente.js", 200, "application/javascript; charset=utf-8", "public, max-age=86400", ""},
      {"GET", "/css/login.css", 200, "text/css; charset=utf-8", "public, max-age=86400",
       std::string(*pages::FindCSS("login.css"))},
      {"GET", "/js/recovery_password.js?v=2", 200, "application/javascript; charset=utf-8", "public, max-age=86400",
       std::string(*pages::FindJS("recovery_password.js"))},
      {"GET", "/img/favicon.png", 200, "image/png", "public, max-age=604800", ""},
      {"GET", "/img/FAVICON.PNG", 404, plain, "", nf},
      {"GET", "/css/", 404, plain, "", nf},
      {"GET", "/css/nada.css", 404, plain, "", nf},
      {"GET", "/js/payment.js", 404, plain, "", nf},
  };
  for (const auto& w : wants) {
    auto r = Curl({"-X", w.method}, server.Url(w.path));
    EXPECT_EQ(r.status, w.status) << w.path;
    EXPECT_EQ(r.Header("Content-Type"), w.content_type) << w.path;
    EXPECT_EQ(r.Header("Cache-Control"), w.cache) << w.path;
    if (!w.body.empty()) EXPECT_EQ(r.body, w.body) << w.path;
    // The security headers are checked on every row, errors included, so a handler that writes its
    // own 404 cannot drop them.
    EXPECT_NE(r.Header("Content-Security-Policy"), "") << w.path;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << w.path;
  }
  // HEAD must give the status and type of the GET, but no body.
  auto head = Curl({"-I"}, server.Url("/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), html);
  EXPECT_TRUE(head.body.empty());
  // The client does not follow redirects, so the 301 itself is visible here.
  auto redirect = Curl({}, server.Url("/css"));
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/css/");
  // The same path answers 404 to GET. For POST the method is refused first, hence 405.
  auto post = Curl({"-X", "POST"}, server.Url("/nada"));
  EXPECT_EQ(post.status, 405);
}

}  // namespace
