/*
 * Maps request paths to embedded HTML documents and builds the replies around them. The four
 * public handlers go through Handle to Serve, which checks the path and picks a view from one
 * table of texts, built on first use and shared afterwards. PanelPage skips that table and
 * searches the embedded list on each request. Both routes fall back to the same 404 reply.
 */
#include "web/routers/landing/landing.hpp"

#include <string>
#include <unordered_map>

#include "internal/utils/no_destructor.hpp"
#include "web/routers/embedded.hpp"

namespace landing {

namespace {

struct Texts {
  std::string_view landing, login, recovery, pagamento, not_found;

  Texts() {
    // Needed only while the constructor runs: the stored views point at the embedded bytes, not
    // into this map.
    std::unordered_map<std::string_view, std::string_view> files;
    // The list ends at an entry with a null path; for a repeated path, emplace keeps the first
    // entry.
    for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) files.emplace(f->path, f->bytes);
    auto get = [&files](std::string_view path) {
      auto it = files.find(path);
      return it == files.end() ? std::string_view{} : it->second;
    };
    // Must be set before the lines below, because Or404 hands out not_found for a page that is
    // absent or empty.
    not_found = get("/pages/notFound.html");
    landing = Or404(get("/pages/landing.html"));
    login = Or404(get("/pages/login.html"));
    recovery = Or404(get("/pages/recovery_password.html"));
    pagamento = Or404(get("/pages/pagamento.html"));
  }

  std::string_view Or404(std::string_view text) const { return text.empty() ? not_found : text; }
};

const Texts& TheTexts() {
  static utils::NoDestructor<Texts> texts;
  return *texts;
}

}  // namespace

std::string_view OwnPath(Page page) {
  switch (page) {
    case Page::kLanding: return "/";
    case Page::kLogin: return "/login";
    case Page::kRecoveryPassword: return "/recovery_password";
    case Page::kPagamento: return "/pagamento";
  }
  // Reached only by a value outside the enumerators.
  return "/";
}

std::string_view PageText(Page page) {
  const auto& t = TheTexts();
  switch (page) {
    case Page::kLanding: return t.landing;
    case Page::kLogin: return t.login;
    case Page::kRecoveryPassword: return t.recovery;
    case Page::kPagamento: return t.pagamento;
  }
  return t.not_found;
}

std::string_view NotFoundText() { return TheTexts().not_found; }

pages::Reply NotFound() { return pages::Reply{404, kHTMLType, {}, NotFoundText()}; }

pages::Reply Serve(Page page, std::string_view url_path) {
  // The match is exact, so "/login/" gets the 404 reply from the login page.
  if (url_path != OwnPath(page)) return NotFound();
  // A page that is missing from the build answers as the 404 page does.
  if (PageText(page).data() == NotFoundText().data()) return NotFound();
  return pages::Reply{200, kHTMLType, {}, PageText(page)};
}

bool Error404(httpx::Response& resp, const httpx::Request& req, std::string_view own_path) {
  if (req.path == own_path) return false;
  resp = pages::ToResponse(NotFound());
  return true;
}

httpx::Response PanelPage(const httpx::Request& req, std::string_view own_path, std::string_view file) {
  httpx::Response resp;
  if (Error404(resp, req, own_path)) return resp;
  // An embedded file that is empty still answers 200 here, unlike the public pages, where empty
  // text turns into the 404 page.
  for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) {
    if (std::string_view(f->path) != file) continue;
    resp.status = 200;
    resp.headers.Set("Content-Type", std::string(kHTMLType));
    // Copies the bytes into the response, which then owns its body.
    resp.body.assign(f->bytes);
    return resp;
  }
  return pages::ToResponse(NotFound());
}

namespace {
httpx::Response Handle(Page page, const httpx::Request& req) { return pages::ToResponse(Serve(page, req.path)); }
}  // namespace

httpx::Response HandlersLandpage(httpx::Request& req) { return Handle(Page::kLanding, req); }
httpx::Response HandlersLogin(httpx::Request& req) { return Handle(Page::kLogin, req); }
httpx::Response HandlersRecoveryPassword(httpx::Request& req) { return Handle(Page::kRecoveryPassword, req); }
httpx::Response HandlersPagamento(httpx::Request& req) { return Handle(Page::kPagamento, req); }

}  // namespace landing
