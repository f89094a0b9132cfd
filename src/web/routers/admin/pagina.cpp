// GET /admin: the administrator's page, served from the embedded web/ files.
#include <string_view>

#include "web/routers/admin/handler.hpp"
#include "web/routers/embedded.hpp"
#include "web/routers/landing/landing.hpp"

namespace admin {

namespace {

// The page's bytes, looked up once; a build without the page answers 404.
std::string_view AdminPage() {
  static const std::string_view page = [] {
    for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) {
      if (std::string_view(f->path) == "/pages/admin.html") return f->bytes;
    }
    return std::string_view{};
  }();
  return page;
}

}  // namespace

Response Handler::Dashboard(Request& req) {
  Response resp;
  if (landing::Error404(resp, req, "/admin")) return resp;
  std::string_view page = AdminPage();
  if (page.empty()) return pages::ToResponse(landing::NotFound());
  resp.status = 200;
  resp.headers.Set("Content-Type", std::string(landing::kHTMLType));
  resp.body.assign(page);
  return resp;
}

}  // namespace admin
