/*
 * Answers requests for embedded assets by cutting a URL path down to a name, looking that name up
 * in a map and wrapping the bytes in a Reply. The Maps constructor sorts the embedded files into
 * three maps by path prefix; TheMaps builds them once, and the Find functions and Serve share
 * them. A handler passes req.path to its subtree's function, and ToResponse turns the Reply into
 * the HTTP response. A wrong prefix, an empty name and an unknown name all end in the same
 * PlainNotFound reply.
 */
#include "web/routers/pages/links.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/utils/format.hpp"
#include "internal/utils/no_destructor.hpp"
#include "web/routers/embedded.hpp"

namespace pages {

namespace {

using Map = std::unordered_map<std::string_view, std::string_view>;

constexpr std::string_view kCSSType = "text/css; charset=utf-8";
constexpr std::string_view kJSType = "application/javascript; charset=utf-8";

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kImageTypes = {{
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".svg", "image/svg+xml"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
}};

struct Maps {
  Map css, js, img;

  Maps() {
    // The table has no length: an entry with a null path ends the loop and has to stay last.
    for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) {
      std::string_view path(f->path);
      // The chain stops at the first prefix that matches, so a file lands in one map; a path under
      // none of the three prefixes is left out.
      Add(path, "/css/", css, f->bytes) || Add(path, "/js/", js, f->bytes) ||
          Add(path, "/img/", img, f->bytes);
    }
  }

  static bool Add(std::string_view path, std::string_view prefix, Map& map, std::string_view bytes) {
    if (path.substr(0, prefix.size()) != prefix) return false;
    // "/css/base.css" is stored as "base.css". emplace keeps the first entry when two files yield
    // the same name.
    map.emplace(path.substr(prefix.size()), bytes);
    return true;
  }
};

const Maps& TheMaps() {
  static utils::NoDestructor<Maps> maps;
  return *maps;
}

std::optional<std::string_view> Find(const Map& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Reply Serve(std::string_view url_path, std::string_view prefix, const Map& map,
            std::string_view content_type, std::string_view cache) {
  if (url_path.substr(0, prefix.size()) != prefix) return PlainNotFound();
  std::string_view name = url_path.substr(prefix.size());
  if (name.empty()) return PlainNotFound();
  auto bytes = Find(map, name);
  if (!bytes) return PlainNotFound();
  // Images passes an empty type, which asks for one derived from the name; stylesheets and scripts
  // bring a fixed type.
  if (content_type.empty()) content_type = ImageContentType(name);
  return Reply{200, content_type, cache, *bytes};
}

}  // namespace

Reply PlainNotFound() {
  return Reply{404, "text/plain; charset=utf-8", {}, "404 page not found\n"};
}

std::string_view ImageContentType(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // The dot is searched in the last path segment, so a dotted directory does not count:
  // "icons.v2/Logo.PNG" gives ".png", "icons.v2/logo" has no extension.
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = utils::ToLower(base.substr(dot));
  for (const auto& [e, type] : kImageTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<std::string_view> FindCSS(std::string_view name) { return Find(TheMaps().css, name); }
std::optional<std::string_view> FindJS(std::string_view name) { return Find(TheMaps().js, name); }
std::optional<std::string_view> FindImage(std::string_view name) { return Find(TheMaps().img, name); }

Reply CSS(std::string_view url_path) { return Serve(url_path, "/css/", TheMaps().css, kCSSType, kCacheAssets); }
Reply JS(std::string_view url_path) { return Serve(url_path, "/js/", TheMaps().js, kJSType, kCacheAssets); }
Reply Images(std::string_view url_path) { return Serve(url_path, "/img/", TheMaps().img, {}, kCacheImages); }

httpx::Response ToResponse(const Reply& reply) {
  httpx::Response r;
  r.status = reply.status;
  r.headers.Set("Content-Type", std::string(reply.content_type));
  if (!reply.cache_control.empty()) r.headers.Set("Cache-Control", std::string(reply.cache_control));
  r.body.assign(reply.body);
  return r;
}

httpx::Response HandlersCSS(httpx::Request& req) { return ToResponse(CSS(req.path)); }
httpx::Response HandlersJS(httpx::Request& req) { return ToResponse(JS(req.path)); }
httpx::Response HandlersImages(httpx::Request& req) { return ToResponse(Images(req.path)); }

}  // namespace pages
