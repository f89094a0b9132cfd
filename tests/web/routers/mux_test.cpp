/*
 * Checks request routing at two levels: Find, which reports the decision for a method and path,
 * and Serve, which turns that decision into a response. Most cases share one sample table of
 * routes, whose handlers answer with their own pattern so that the body shows which one ran.
 * Pattern registration and path cleaning are checked apart from it, the first because bad patterns
 * throw, the second because unclean paths lead to redirects.
 */
#include "web/routers/mux.hpp"

#include <gtest/gtest.h>

namespace {

using routers::Mux;

// Keeps its own copy of the name, because the handler is stored in the mux and runs after this
// function has returned. Each path value is appended as " key=value".
httpx::Handler Named(std::string name) {
  return [name](httpx::Request& req) {
    std::string body = name;
    for (auto& [k, v] : req.path_values) body += " " + k + "=" + v;
    return httpx::Response::Text(200, body);
  };
}

// Holds overlapping patterns on purpose: "GET /" matches any GET path, "GET /css/" a subtree of
// it, and the literal eventos competes with {id}. Methods differ between neighbours, so that the
// 405 cases have something to report.
Mux Sample() {
  Mux m;
  for (const char* p : {"GET /", "GET /css/", "GET /js/", "GET /img/", "GET /login", "POST /login",
                        "GET /api/admin/revendas", "POST /api/admin/revendas", "GET /api/admin/revendas/{id}",
                        "PUT /api/admin/revendas/{id}", "DELETE /api/admin/revendas/{id}",
                        "GET /api/admin/maquinas", "GET /api/admin/maquinas/eventos",
                        "PUT /api/admin/maquinas/{id}", "PUT /api/admin/maquinas/{id}/carga",
                        "GET /api/public/pedidos/{id}/status", "PUT /api/revenda/precos/{plano_id}",
                        "DELETE /api/cliente/sessoes", "DELETE /api/cliente/sessoes/{id}"})
    m.Handle(p, Named(p));
  return m;
}

// The meaning of expect follows kind: the winning pattern for a match, the target for a redirect,
// the Allow list for a refused method.
struct Case {
  std::string method, path;
  Mux::Match::Kind kind;
  std::string expect;  // pattern, location or Allow list
};

TEST(Mux, MatchTable) {
  using K = Mux::Match;
  // GET patterns also serve HEAD. "/css" redirects to its subtree although "GET /" matches it too.
  // "pedidos//status" is cleaned first, so it redirects instead of matching with an empty id. The
  // catch-all decides between 404 and 405: POST /nada matches "GET /" by path alone, hence 405
  // with "GET, HEAD", while GET /api/cliente/sessoes, registered just for DELETE, falls through to
  // "GET /".
  const std::vector<Case> cases = {
      // Catch-all and exact literals.
      {"GET", "/", K::kFound, "GET /"},
      {"GET", "/nada", K::kFound, "GET /"},
      {"GET", "/a/b/c", K::kFound, "GET /"},
      {"HEAD", "/", K::kFound, "GET /"},
      {"GET", "/login", K::kFound, "GET /login"},
      {"HEAD", "/login", K::kFound, "GET /login"},
      {"POST", "/login", K::kFound, "POST /login"},
      {"GET", "/login/", K::kFound, "GET /"},
      // Subtrees.
      {"GET", "/css/", K::kFound, "GET /css/"},
      {"GET", "/css/components/index.css", K::kFound, "GET /css/"},
      {"GET", "/css", K::kRedirect, "/css/"},
      {"GET", "/js", K::kRedirect, "/js/"},
      {"HEAD", "/img", K::kRedirect, "/img/"},
      {"GET", "/cssx", K::kFound, "GET /"},
      // Wildcards: one non-empty segment, literals beat wildcards.
      {"GET", "/api/admin/revendas/42", K::kFound, "GET /api/admin/revendas/{id}"},
      {"GET", "/api/admin/revendas/", K::kFound, "GET /"},
      {"GET", "/api/admin/revendas/42/x", K::kFound, "GET /"},
      {"GET", "/api/admin/maquinas/eventos", K::kFound, "GET /api/admin/maquinas/eventos"},
      {"PUT", "/api/admin/maquinas/eventos", K::kFound, "PUT /api/admin/maquinas/{id}"},
      {"PUT", "/api/admin/maquinas/7/carga", K::kFound, "PUT /api/admin/maquinas/{id}/carga"},
      {"GET", "/api/public/pedidos/9/status", K::kFound, "GET /api/public/pedidos/{id}/status"},
      {"GET", "/api/public/pedidos//status", K::kRedirect, "/api/public/pedidos/status"},
      // Unclean paths.
      {"GET", "/a//b", K::kRedirect, "/a/b"},
      {"GET", "/css/./x.css", K::kRedirect, "/css/x.css"},
      {"GET", "/css/../login", K::kRedirect, "/login"},
      {"POST", "/x/../login", K::kRedirect, "/login"},
      {"GET", "/a/b/", K::kFound, "GET /"},
      // 405 with the exact Allow sets.
      {"POST", "/nada", K::kNotAllowed, "GET, HEAD"},
      {"DELETE", "/api/admin/revendas", K::kNotAllowed, "GET, HEAD, POST"},
      {"PATCH", "/api/admin/revendas/1", K::kNotAllowed, "DELETE, GET, HEAD, PUT"},
      {"PUT", "/login", K::kNotAllowed, "GET, HEAD, POST"},
      {"POST", "/css/base.css", K::kNotAllowed, "GET, HEAD"},
      {"GET", "/api/cliente/sessoes", K::kFound, "GET /"},
      {"DELETE", "/api/cliente/sessoes/", K::kNotAllowed, "GET, HEAD"},
  };
  Mux m = Sample();
  for (const auto& c : cases) {
    auto got = m.Find(c.method, c.path);
    EXPECT_EQ(got.kind, c.kind) << c.method << " " << c.path;
    // Reads just the field that belongs to the kind found, so a wrong kind usually shows up as a
    // wrong value as well.
    std::string value = got.kind == K::kFound ? got.pattern : got.kind == K::kRedirect ? got.location : got.allow;
    EXPECT_EQ(value, c.expect) << c.method << " " << c.path;
  }
}

TEST(Mux, ServeWritesRedirects405AndPathValues) {
  Mux m = Sample();
  {
    // The query is no part of the match, but it has to survive the redirect.
    auto req = httpx::Request::Make("GET", "/css?v=2");
    auto r = m.Serve(req);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.Get("Location"), "/css/?v=2");
  }
  {
    auto req = httpx::Request::Make("POST", "/nada");
    auto r = m.Serve(req);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.headers.Get("Allow"), "GET, HEAD");
    EXPECT_EQ(r.body, "Method Not Allowed\n");
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    // The body shows both the pattern chosen and the value cut from the path under the pattern's
    // own name, plano_id.
    auto req = httpx::Request::Make("PUT", "/api/revenda/precos/abc");
    auto r = m.Serve(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "PUT /api/revenda/precos/{plano_id} plano_id=abc");
  }
  {
    // The doubled slash is folded, while the space goes back out as %20; a decoded path in
    // Location would not be a valid URL.
    auto req = httpx::Request::Make("GET", "/a%20b//c");
    auto r = m.Serve(req);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.headers.Get("Location"), "/a%20b/c");
  }
  {
    // Without a catch-all, an unknown path is the plain 404.
    Mux bare;
    bare.Handle("GET /x", Named("x"));
    auto req = httpx::Request::Make("GET", "/y");
    auto r = bare.Serve(req);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST(Mux, RejectsBadAndDuplicatePatterns) {
  Mux m;
  m.Handle("GET /a/{id}", Named("a"));
  // Wildcard names don't tell patterns apart: {other} matches the same paths as {id} for the same
  // method, so it counts as a duplicate. The PUT below differs in method and is accepted.
  EXPECT_THROW(m.Handle("GET /a/{other}", Named("b")), std::invalid_argument);
  // A pattern needs a method, and in the next case a path that starts with a slash.
  EXPECT_THROW(m.Handle("/nomethod", Named("c")), std::invalid_argument);
  EXPECT_THROW(m.Handle("GET relative", Named("d")), std::invalid_argument);
  EXPECT_NO_THROW(m.Handle("PUT /a/{id}", Named("e")));
}

TEST(Mux, CleanPathTable) {
  // A trailing slash is kept, since it separates a subtree from an exact path: "/a/b/../" gives
  // "/a/" but "/a/b/.." gives "/a". Going up from the root stays at the root, and an empty or
  // relative path gains a leading slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"},          {"", "/"},           {"//", "/"},         {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},  {"/a//b", "/a/b"},   {"/a/./b", "/a/b"},  {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/a/b/..", "/a"},   {"/a/b/../", "/a/"}, {"a", "/a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(routers::CleanPath(in), want) << in;
}

}  // namespace
