/*
 * Checks the static assets compiled into the program, from lookup by name up to the HTTP response.
 * The path functions return a status, a type and a cache rule, which the handlers pass on as
 * headers. The embedded table is compared with the source tree in both directions, so an asset
 * added or removed on one side alone fails here. Names are matched exactly, while the type of an
 * image is chosen from its extension without regard to case.
 */
#include "web/routers/pages/links.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/process.hpp"
#include "web/routers/embedded.hpp"

namespace {

namespace fs = std::filesystem;

// A plain function pointer lets one table drive CSS, JS and Images; an empty cache means that no
// cache rule is given.
struct AssetCase {
  std::string name;
  pages::Reply (*serve)(std::string_view);
  std::string path;
  int status;
  std::string content_type;
  std::string cache;
};

TEST(Assets, AnswersByPath) {
  const std::string css = "text/css; charset=utf-8";
  const std::string js = "application/javascript; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::string day = "public, max-age=86400";
  const std::string week = "public, max-age=604800";
  // Each function accepts paths under its own prefix, so JS refuses "/css/login.css" although that
  // file exists. The bare prefix names no file and is a 404. Styles and scripts are kept for a day
  // (86400 seconds), images for a week (604800).
  const AssetCase cases[] = {
      {"css", pages::CSS, "/css/login.css", 200, css, day},
      {"css unlinked", pages::CSS, "/css/landingpage2.css", 200, css, day},
      {"css empty name", pages::CSS, "/css/", 404, plain, ""},
      {"css unknown", pages::CSS, "/css/nada.css", 404, plain, ""},
      {"css wrong case", pages::CSS, "/css/LOGIN.css", 404, plain, ""},
      {"js", pages::JS, "/js/recovery_password.js", 200, js, day},
      {"js unknown", pages::JS, "/js/payment.js", 404, plain, ""},
      {"js under css", pages::JS, "/css/login.css", 404, plain, ""},
      {"image", pages::Images, "/img/favicon.png", 200, "image/png", week},
      {"image wrong case", pages::Images, "/img/FAVICON.PNG", 404, plain, ""},
      {"image empty", pages::Images, "/img/", 404, plain, ""},
  };
  for (const auto& c : cases) {
    auto r = c.serve(c.path);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.content_type, c.content_type) << c.name;
    EXPECT_EQ(r.cache_control, c.cache) << c.name;
    // A miss must carry the standard text, and a hit must not be empty.
    if (c.status == 404) EXPECT_EQ(r.body, "404 page not found\n") << c.name;
    if (c.status == 200) EXPECT_FALSE(r.body.empty()) << c.name;
  }
}

TEST(Assets, ImageContentTypes) {
  // Only an extension in the last path segment counts: "d.png/file" has none and gets the general
  // binary type, as do names with an unknown extension.
  const std::pair<std::string, std::string> cases[] = {
      {"a.png", "image/png"},       {"a.jpg", "image/jpeg"},     {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},       {"a.svg", "image/svg+xml"},  {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},    {"a.avif", "image/avif"},    {"a.bmp", "application/octet-stream"},
      {"noext", "application/octet-stream"},                      {"d.png/file", "application/octet-stream"},
      {"dir/x.Png", "image/png"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(pages::ImageContentType(name), type) << name;
}

TEST(Assets, FaviconIsThePNG) {
  auto png = pages::FindImage("favicon.png");
  ASSERT_TRUE(png.has_value());
  // The reads below go up to byte 23, so anything shorter ends the test here.
  ASSERT_GT(png->size(), 24u);
  // The eight bytes every PNG starts with; the length is given so that the comparison covers
  // exactly those.
  EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // PNG stores its numbers with the high byte first. Reading through unsigned char keeps bytes
  // above 127 from turning negative. A width of 455 is 00 00 01 C7, that is 256 + 199.
  auto be32 = [&](size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  // After the 8-byte signature come the first chunk's length and type, 4 bytes each, so the width
  // starts at 16 and the height at 20.
  EXPECT_EQ(be32(16), 455u);
  EXPECT_EQ(be32(20), 520u);
}

// Every file under web/ is compiled in, byte for byte, and nothing else is.
TEST(Assets, EmbeddedFilesEqualTheirSources) {
  const fs::path root = fs::path(testsupport::SourceDir()) / "web";
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Gives the same form as the embedded paths: a leading slash and forward slashes, such as
    // "/css/login.css".
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  // The table has no count; an entry with a null path ends it.
  for (const auto* f = routers::embedded::Files(); f->path != nullptr; ++f) {
    embedded.insert(f->path);
    // The leading slash is skipped, because joining root with an absolute path would drop root and
    // read from the top of the file system.
    EXPECT_EQ(testsupport::ReadFile((root / (f->path + 1)).string()), f->bytes) << f->path;
  }
  EXPECT_EQ(embedded, on_disk);
  // Equality alone would still hold if a file vanished from both sides, so the files that must
  // exist are also named outright.
  for (const char* need : {"/pages/landing.html", "/pages/login.html", "/pages/recovery_password.html",
                           "/pages/notFound.html", "/css/login.css", "/css/recovery_password.css",
                           "/css/notFound.css", "/css/landingpage1.css", "/css/landingpage2.css",
                           "/js/login.js", "/js/recovery_password.js", "/js/notFound.js", "/img/favicon.png"}) {
    EXPECT_TRUE(embedded.count(need)) << need;
  }
}

}  // namespace

namespace {

TEST(Assets, HandlersUseThePathNotTheQuery) {
  auto req = httpx::Request::Make("GET", "/js/login.js?v=2");
  auto r = pages::HandlersJS(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=86400");
  // The handler's body must be the embedded file itself, which ties the response to the lookup by
  // name.
  EXPECT_EQ(r.body, *pages::FindJS("login.js"));
  auto img = httpx::Request::Make("GET", "/img/favicon.png");
  EXPECT_EQ(pages::HandlersImages(img).headers.Get("Cache-Control"), "public, max-age=604800");
  auto miss = httpx::Request::Make("GET", "/css/nada.css?x=1");
  auto m = pages::HandlersCSS(miss);
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "404 page not found\n");
  // The header is absent on a miss, not sent with an empty value.
  EXPECT_FALSE(m.headers.Has("Cache-Control"));
}

}  // namespace
