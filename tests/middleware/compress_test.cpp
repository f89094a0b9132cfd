// Gzip content coding of the panel's answers.
#include "middleware/compress.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>
#include <thread>

namespace {

// The bytes a gzip stream decodes to (any number of deflate blocks, one member).
std::optional<std::string> Gunzip(const std::string& gz) {
  z_stream z{};
  // 15 allows the full 32 KiB window, and adding 16 makes zlib accept only a gzip wrapper, so a
  // raw deflate or zlib stream fails here.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  // Each pass offers an empty buffer and keeps only what inflate filled. A truncated stream ends
  // the loop too: with no input left, inflate cannot progress and returns Z_BUF_ERROR.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Leftover input counts as failure, so bytes after the first member, even a second valid member,
  // are refused.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// JSON-like text: repetitive, like the panel's lists.
std::string Texto(size_t n, unsigned seed) {
  // A fixed seed gives the same text on every run, so a failure can be repeated.
  std::mt19937 rng(seed);
  std::string s = "[";
  while (s.size() < n) {
    s += "{\"id\":\"" + std::to_string(rng()) + "\",\"nome\":\"Cliente " + std::to_string(rng() % 100000) +
         "\",\"status\":\"ativo\"},";
  }
  // The loop overshoots by part of a record. Cutting to exactly n lets callers test sizes to the
  // byte, including 0, which drops even the opening bracket.
  s.resize(n);
  return s;
}

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool want;
  };
  // A weight of zero refuses the coding however it is written, while 0.001 still accepts it. An
  // explicit gzip entry outranks the wildcard, so "gzip;q=0, *" is a refusal. Names match in any
  // case, and spaces around the separators are ignored.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, GZIP;q=0.5", true},
      {"x-gzip", true},
      {"deflate, br", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0", false},
      {"gzip;q=0, *", false},
      {"gzip ; q=0.001", true},
      {"gzip;q=0.000", false},
      {" deflate ,  gzip  ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::AcceptsGzip(c.header), c.want) << c.header;
}

TEST(Gzip, RoundTripsAcrossPieces) {
  // Sizes around the one-piece limit and across several parallel pieces.
  const size_t sizes[] = {0, 1, 2047, 70000, (1 << 20) - 1, 1 << 20, (3 << 20) + 12345};
  for (size_t n : sizes) {
    std::string in = Texto(n, static_cast<unsigned>(n));
    for (int level : {1, 9}) {
      auto gz = middleware::Gzip(in, level);
      ASSERT_TRUE(gz.has_value()) << n;
      // A gzip member has at least a 10-byte header and an 8-byte trailer, so even the empty input
      // must give 18 bytes.
      ASSERT_GE(gz->size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
      auto back = Gunzip(*gz);
      ASSERT_TRUE(back.has_value()) << n << " level " << level;
      // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
      EXPECT_TRUE(*back == in) << n << " level " << level;
      // Small inputs are left out because the fixed overhead weighs too much there; one byte
      // cannot halve.
      if (n > 10000) EXPECT_LT(gz->size(), n / 2) << n;
    }
  }
}

// Large bodies are compressed in pieces that are remembered by their bytes;
// a body asked again, or changed in one place, must still decode to itself.
// The edits hit a piece's own bytes, and the 32 KiB just before a piece
// (its dictionary: the piece after it must not be reused as it was).
TEST(Gzip, RepeatedAndEditedBodiesDecodeToThemselves) {
  const std::string base = Texto((3 << 20) + 777, 7);
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  const size_t piece = std::max<size_t>(512 << 10, (base.size() + threads - 1) / threads);
  struct Edit {
    const char* what;
    size_t at;  // none: the body as it is
  };
  // The order matters: the repeats come first, and the original returns last to show that pieces
  // remembered from edited bodies do not leak into it. Subtracting one before rounding down keeps
  // the last piece's start inside the body; with 512 KiB pieces, 3146504 / 524288 is 6, so it
  // starts at 3145728.
  const Edit edits[] = {
      {"the same body again", std::string::npos},
      {"the same body a third time", std::string::npos},
      {"inside the second piece", piece + 100},
      {"in the dictionary of the second piece", piece - 5000},
      {"the last byte of the first piece", piece - 1},
      {"the first byte of the last piece", (base.size() - 1) / piece * piece},
      {"the original body after the edits", std::string::npos},
  };
  for (const auto& e : edits) {
    // Each edit starts from the base again, so a body differs from it in one byte at most.
    std::string body = base;
    // Choosing between two letters makes sure the byte really changes, whatever was there.
    if (e.at != std::string::npos) body[e.at] = body[e.at] == 'x' ? 'y' : 'x';
    for (int level : {1, 6}) {
      auto gz = middleware::Gzip(body, level);
      ASSERT_TRUE(gz.has_value()) << e.what;
      auto back = Gunzip(*gz);
      ASSERT_TRUE(back.has_value()) << e.what << " level " << level;
      EXPECT_TRUE(*back == body) << e.what << " level " << level;
    }
  }
}

TEST(Compress, Table) {
  struct Case {
    const char* what;
    int status;
    const char* type;
    size_t size;
    const char* accept;
    const char* encoding;  // Content-Encoding set by the handler, "" = none
    const char* etag;      // "" = none
    bool gzip;             // answered gzip-encoded
    bool vary;             // carries Vary: Accept-Encoding
    const char* want_etag;
  };
  const std::string big = Texto(50000, 7);
  // Compression starts at 2048 bytes. Vary is also set on compressible types sent plain, because
  // another client could get gzip from the same URL; images, bodies the handler encoded and the
  // empty 204 go without it. A strong ETag names exact bytes, so the gzip form gets its own tag,
  // while a weak one stays as it is.
  const Case cases[] = {
      {"large JSON", 200, "application/json; charset=utf-8", 50000, "gzip, br", "", "", true, true, ""},
      {"large JSON, gzip refused", 200, "application/json", 50000, "br, gzip;q=0", "", "", false, true, ""},
      {"large JSON, no Accept-Encoding", 200, "application/json", 50000, "", "", "", false, true, ""},
      {"small JSON", 200, "application/json", 2047, "gzip", "", "", false, true, ""},
      {"JSON at the threshold", 200, "application/json", 2048, "gzip", "", "", true, true, ""},
      {"style sheet", 200, "text/css; charset=utf-8", 50000, "gzip", "", "", true, true, ""},
      {"script", 200, "application/javascript; charset=utf-8", 50000, "gzip", "", "", true, true, ""},
      {"page", 200, "text/html; charset=utf-8", 50000, "gzip", "", "", true, true, ""},
      {"image", 200, "image/png", 50000, "gzip", "", "", false, false, ""},
      {"already encoded", 200, "application/json", 50000, "gzip", "br", "", false, false, ""},
      {"error answer", 500, "application/json", 50000, "gzip", "", "", true, true, ""},
      {"strong ETag", 200, "text/css", 50000, "gzip", "", "\"v1\"", true, true, "\"v1-gzip\""},
      {"strong ETag, identity", 200, "text/css", 50000, "", "", "\"v1\"", false, true, "\"v1\""},
      {"weak ETag", 200, "text/css", 50000, "gzip", "", "W/\"v1\"", true, true, "W/\"v1\""},
      {"no content", 204, "application/json", 0, "gzip", "", "", false, false, ""},
  };
  for (const auto& c : cases) {
    const std::string body = big.substr(0, c.size);
    // The handler holds c and body by reference, so h must not outlive this pass of the loop.
    auto h = middleware::Compress([&](httpx::Request&) {
      httpx::Response r = httpx::Response::Text(c.status, body, c.type);
      if (*c.encoding) r.headers.Set("Content-Encoding", c.encoding);
      if (*c.etag) r.headers.Set("ETag", c.etag);
      return r;
    });
    // Twice: the second answer of a page or asset comes from the cache.
    for (int round = 0; round < 2; ++round) {
      auto req = httpx::Request::Make("GET", "/x");
      // An empty entry means the header is not sent at all, rather than sent empty.
      if (*c.accept) req.headers.Set("Accept-Encoding", c.accept);
      auto r = h(req);
      EXPECT_EQ(r.status, c.status) << c.what;
      // The row encoded as br expects false here: the question is whether the answer is gzip, not
      // whether it is encoded.
      EXPECT_EQ(r.headers.Get("Content-Encoding") == "gzip", c.gzip) << c.what;
      EXPECT_EQ(r.headers.Get("Vary") == "Accept-Encoding", c.vary) << c.what;
      EXPECT_EQ(r.headers.Get("ETag"), c.want_etag) << c.what;
      if (c.gzip) {
        auto back = Gunzip(r.body);
        ASSERT_TRUE(back.has_value()) << c.what;
        EXPECT_TRUE(*back == body) << c.what;
      } else if (!*c.encoding) {
        EXPECT_TRUE(r.body == body) << c.what;
      }
    }
  }
}

TEST(Compress, KeepsAnEarlierVary) {
  auto h = middleware::Compress([](httpx::Request&) {
    // 5000 bytes is above the 2048 threshold, so this answer takes the compressing path.
    auto r = httpx::Response::Text(200, std::string(5000, 'a'), "application/json");
    r.headers.Set("Vary", "Cookie");
    return r;
  });
  auto req = httpx::Request::Make("GET", "/x");
  req.headers.Set("Accept-Encoding", "gzip");
  auto r = h(req);
  // Both values must survive: losing Cookie would let a shared cache give one visitor's answer to
  // another.
  EXPECT_EQ(r.headers.Values("Vary"), (std::vector<std::string>{"Cookie", "Accept-Encoding"}));
}

}  // namespace
