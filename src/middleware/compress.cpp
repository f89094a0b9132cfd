#include "middleware/compress.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/utils/format.hpp"
#include "internal/utils/no_destructor.hpp"

namespace middleware {

namespace {

// Bodies from this size are compressed in pieces on several threads.
constexpr size_t kParallelFrom = 1 << 20;
constexpr size_t kPieceMin = 512 << 10;
constexpr size_t kWindow = 32 << 10;

// Static answers kept compressed: at most this many, each at most this big.
constexpr size_t kCacheEntries = 64;
constexpr size_t kCacheBodyMax = 2 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one Accept-Encoding element ("gzip;q=0.5" -> 0.5); 1 when absent.
double QValue(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string v(Trim(p.substr(2)));
      char* end = nullptr;
      double q = std::strtod(v.c_str(), &end);
      if (end == v.c_str()) return 0;
      return q;
    }
  }
  return 1;
}

// One raw-deflate piece of a gzip stream: ends on a byte boundary (sync
// flush) unless it is the last, which closes the stream. `dict` is the
// input just before the piece, so matches may reach back into it.
std::optional<std::string> DeflatePiece(std::string_view in, std::string_view dict, int level, bool last) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  if (!dict.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z.avail_in != 0) return std::nullopt;
  out.resize(out.size() - z.avail_out);
  return out;
}

void PutLE32(std::string& out, uLong v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Static bodies already compressed, keyed by their bytes (newest first).
class GzipCache {
 public:
  std::optional<std::string> Get(const std::string& body) {
    size_t h = std::hash<std::string_view>{}(body);
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->hash == h && it->body == body) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().gzip;
      }
    }
    return std::nullopt;
  }
  void Put(const std::string& body, const std::string& gzip) {
    size_t h = std::hash<std::string_view>{}(body);
    std::lock_guard lock(mu_);
    entries_.push_front({h, body, gzip});
    if (entries_.size() > kCacheEntries) entries_.pop_back();
  }

 private:
  struct Entry {
    size_t hash;
    std::string body, gzip;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

GzipCache& Cache() {
  static utils::NoDestructor<GzipCache> cache;  // I/O threads may use it until exit
  return cache.get();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && utils::ToLower(s.substr(0, prefix.size())) == prefix;
}

void AddVary(httpx::Headers& h) {
  for (const auto& v : h.Values("Vary")) {
    std::string lower = utils::ToLower(v);
    if (lower.find("accept-encoding") != std::string::npos || Trim(lower) == "*") return;
  }
  h.Add("Vary", "Accept-Encoding");
}

}  // namespace

bool AcceptsGzip(std::string_view value) {
  std::optional<double> gzip, star;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = Trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = utils::ToLower(Trim(item.substr(0, semi)));
    double q = semi == std::string_view::npos ? 1 : QValue(item.substr(semi + 1));
    if (coding == "gzip" || coding == "x-gzip") {
      gzip = std::max(gzip.value_or(0), q);
    } else if (coding == "*") {
      star = q;
    }
  }
  if (gzip) return *gzip > 0;
  return star && *star > 0;
}

bool CompressibleType(std::string_view content_type) {
  return StartsWith(content_type, "application/json") || StartsWith(content_type, "text/") ||
         StartsWith(content_type, "application/javascript") || StartsWith(content_type, "image/svg+xml");
}

std::optional<std::string> Gzip(std::string_view data, int level) {
  // Pieces of at least kPieceMin, one per processor for large bodies.
  size_t threads = std::max(1u, std::thread::hardware_concurrency());
  size_t piece = data.size();
  if (data.size() >= kParallelFrom && threads > 1) piece = std::max(kPieceMin, (data.size() + threads - 1) / threads);
  size_t n = data.empty() ? 1 : (data.size() + piece - 1) / piece;

  std::vector<std::future<std::optional<std::string>>> parts;
  std::vector<uLong> crcs(n);
  for (size_t i = 0; i < n; ++i) {
    size_t at = i * piece;
    std::string_view in = data.substr(std::min(at, data.size()), piece);
    std::string_view dict = data.substr(at >= kWindow ? at - kWindow : 0, std::min(at, kWindow));
    bool last = i + 1 == n;
    auto work = [in, dict, level, last, &crc = crcs[i]] {
      crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
      return DeflatePiece(in, dict, level, last);
    };
    parts.push_back(n == 1 ? std::async(std::launch::deferred, work) : std::async(std::launch::async, work));
  }

  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    auto p = parts[i].get();
    if (!p) {
      ok = false;
      continue;
    }
    out += *p;
    size_t len = std::min(piece, data.size() - std::min(i * piece, data.size()));
    crc = crc32_combine(crc, crcs[i], static_cast<z_off_t>(len));
  }
  if (!ok) return std::nullopt;
  PutLE32(out, crc);
  PutLE32(out, static_cast<uLong>(data.size() & 0xffffffffu));
  return out;
}

httpx::Handler Compress(httpx::Handler next) {
  return [next = std::move(next)](httpx::Request& req) {
    httpx::Response resp = next(req);
    if (resp.status < 200 || resp.status == 204 || resp.status == 206 || resp.status == 304) return resp;
    std::string type = resp.headers.Get("Content-Type");
    if (!CompressibleType(type) || resp.headers.Has("Content-Encoding")) return resp;
    AddVary(resp.headers);
    if (resp.body.size() < kGzipMinBytes || !AcceptsGzip(req.headers.Get("Accept-Encoding"))) return resp;

    const bool fixed = !StartsWith(type, "application/json") && resp.body.size() <= kCacheBodyMax;
    std::optional<std::string> gz;
    if (fixed) gz = Cache().Get(resp.body);
    if (!gz) {
      gz = Gzip(resp.body, fixed ? Z_BEST_COMPRESSION : Z_BEST_SPEED);
      if (!gz) return resp;
      if (fixed) Cache().Put(resp.body, *gz);
    }
    resp.body = std::move(*gz);
    resp.headers.Set("Content-Encoding", "gzip");
    std::string etag = resp.headers.Get("ETag");
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
      resp.headers.Set("ETag", etag.substr(0, etag.size() - 1) + "-gzip\"");
    }
    return resp;
  };
}

}  // namespace middleware
