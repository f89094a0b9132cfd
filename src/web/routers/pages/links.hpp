#pragma once
// Stylesheets, scripts and images served from memory under /css/, /js/ and
// /img/. The three name-to-bytes maps are built from the embedded web/ files
// on first use and only read afterwards (safe from any thread).
#include <optional>
#include <string_view>

#include "internal/httpx/http.hpp"

namespace pages {

// What an asset request is answered with. Views point into the embedded
// table and constant texts: they live as long as the program.
struct Reply {
  int status = 200;
  std::string_view content_type;
  std::string_view cache_control;  // empty: no Cache-Control header
  std::string_view body;
};

// The server's plain-text not-found answer (404, "404 page not found\n").
Reply PlainNotFound();

// One-day and seven-day cache lifetimes of stylesheets/scripts and images.
inline constexpr std::string_view kCacheAssets = "public, max-age=86400";
inline constexpr std::string_view kCacheImages = "public, max-age=604800";

// Content type of an image by the extension of its name (the part from the
// last "." after the last "/", lower-cased); "application/octet-stream" for
// anything not in the table.
std::string_view ImageContentType(std::string_view name);

// Bytes of one map entry; the name is relative to "/css/", "/js/" or "/img/"
// and compared case-sensitively.
std::optional<std::string_view> FindCSS(std::string_view name);
std::optional<std::string_view> FindJS(std::string_view name);
std::optional<std::string_view> FindImage(std::string_view name);

// The answers of the three subtrees for a URL path (without its query
// string): "/css/base.css" serves base.css; an empty or unknown name gets
// PlainNotFound().
Reply CSS(std::string_view url_path);
Reply JS(std::string_view url_path);
Reply Images(std::string_view url_path);

// ToResponse turns a reply into the HTTP answer (the body is copied).
httpx::Response ToResponse(const Reply& reply);

// Handlers of the subtrees GET /css/, /js/ and /img/ (the query string plays
// no part).
httpx::Response HandlersCSS(httpx::Request& req);
httpx::Response HandlersJS(httpx::Request& req);
httpx::Response HandlersImages(httpx::Request& req);

}  // namespace pages
