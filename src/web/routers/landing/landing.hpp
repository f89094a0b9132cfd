#pragma once
// The public HTML pages (landing, login, recovery, payment) and the 404 page,
// served from the embedded web/pages/ files. No cache header is set on pages.
#include <string_view>

#include "internal/httpx/http.hpp"
#include "web/routers/pages/links.hpp"

namespace landing {

inline constexpr std::string_view kHTMLType = "text/html; charset=utf-8";

enum class Page { kLanding, kLogin, kRecoveryPassword, kPagamento };

// The page's own path ("/", "/login", "/recovery_password", "/pagamento").
std::string_view OwnPath(Page page);

// The page's document. A page whose file is not embedded (the payment page
// before its owner adds it) reads as the 404 page.
std::string_view PageText(Page page);

// The 404 page's document.
std::string_view NotFoundText();

// The HTML 404 answer (status 404, the 404 page).
pages::Reply NotFound();

// The answer of a page handler: the 404 answer when the request's URL path
// differs from the page's own path, else status 200 and the page.
pages::Reply Serve(Page page, std::string_view url_path);

// Error404 answers with the 404 page (status 404) and returns true when the
// request's path is not the page's own path; else it leaves resp alone.
bool Error404(httpx::Response& resp, const httpx::Request& req, std::string_view own_path);

// A logged-in panel page: the 404 page when the request's path is not
// own_path or the file is not embedded, else status 200 and the embedded
// file (e.g. "/pages/revenda.html").
httpx::Response PanelPage(const httpx::Request& req, std::string_view own_path, std::string_view file);

// Page handlers of GET / (every unmatched GET path), GET /login,
// GET /recovery_password and GET /pagamento.
httpx::Response HandlersLandpage(httpx::Request& req);
httpx::Response HandlersLogin(httpx::Request& req);
httpx::Response HandlersRecoveryPassword(httpx::Request& req);
httpx::Response HandlersPagamento(httpx::Request& req);

}  // namespace landing
