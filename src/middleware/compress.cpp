#include "middleware/compress.hpp"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <array>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/utils/format.hpp"
#include "internal/utils/memory.hpp"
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

// Compressed pieces of large answers remembered, in bytes of output.
constexpr size_t kMemoBytes = 16 << 20;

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

// One raw-deflate piece of a gzip stream and the CRC-32 of its input.
struct Piece {
  std::string bytes;
  uLong crc = 0;
};
using PiecePtr = std::shared_ptr<const Piece>;

// The piece of `in`: ends on a byte boundary (sync flush) unless it is the
// last, which closes the stream. `dict` is the input just before the piece,
// so matches may reach back into it. Deflate writes into an unfilled
// buffer, so only the pages it writes are touched.
std::optional<Piece> DeflatePiece(std::string_view in, std::string_view dict, int level, bool last) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  if (!dict.empty() &&
      deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(dict.data()), static_cast<uInt>(dict.size())) != Z_OK)
    return std::nullopt;
  const size_t room = deflateBound(&z, in.size()) + 16;
  auto buf = std::make_unique_for_overwrite<char[]>(room);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(buf.get());
  z.avail_out = static_cast<uInt>(room);
  int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  if ((last && rc != Z_STREAM_END) || (!last && rc != Z_OK) || z.avail_in != 0) return std::nullopt;
  Piece out;
  out.bytes.assign(buf.get(), room - z.avail_out);
  out.crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
  return out;
}

// The name of a piece's work: SHA-256 over the level, the last-piece flag,
// the dictionary's length and bytes and the input. Two pieces with one name
// deflate to the same bytes.
using PieceKey = std::array<unsigned char, 33>;  // digest, then a validity byte

PieceKey KeyOf(std::string_view in, std::string_view dict, int level, bool last) {
  PieceKey key{};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const unsigned char head[2] = {static_cast<unsigned char>(level), static_cast<unsigned char>(last)};
  const std::uint64_t dict_len = dict.size();
  unsigned int n = 0;
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), head, sizeof head) == 1 &&
      EVP_DigestUpdate(ctx.get(), &dict_len, sizeof dict_len) == 1 &&
      EVP_DigestUpdate(ctx.get(), dict.data(), dict.size()) == 1 &&
      EVP_DigestUpdate(ctx.get(), in.data(), in.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), key.data(), &n) == 1 &&
      n == 32) {
    key[32] = 1;
  }
  return key;
}

struct PieceKeyHash {
  size_t operator()(const PieceKey& k) const noexcept {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// Pieces of large answers already deflated, newest first, bounded by the
// bytes they hold. A page polled every few seconds (the administrator's
// dashboard) mostly repeats its rows: only the pieces whose bytes changed
// are deflated again.
class PieceMemo {
 public:
  PiecePtr Get(const PieceKey& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->piece;
  }
  void Put(const PieceKey& key, PiecePtr piece) {
    if (piece->bytes.size() > kMemoBytes / 4) return;
    std::lock_guard lock(mu_);
    if (index_.count(key)) return;
    bytes_ += piece->bytes.size();
    order_.push_front({key, std::move(piece)});
    index_.emplace(key, order_.begin());
    while (bytes_ > kMemoBytes && !order_.empty()) {
      bytes_ -= order_.back().piece->bytes.size();
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

 private:
  struct Entry {
    PieceKey key;
    PiecePtr piece;
  };
  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<PieceKey, std::list<Entry>::iterator, PieceKeyHash> index_;
  size_t bytes_ = 0;
};

PieceMemo& Memo() {
  static utils::NoDestructor<PieceMemo> memo;  // I/O threads may use it until exit
  return memo.get();
}

// One piece of a body split over several threads: from the memo when the
// same bytes were deflated before, else deflated and remembered.
PiecePtr MemoizedPiece(std::string_view in, std::string_view dict, int level, bool last) {
  PieceKey key = KeyOf(in, dict, level, last);
  const bool named = key[32] == 1;
  if (named) {
    if (auto hit = Memo().Get(key)) return hit;
  }
  auto p = DeflatePiece(in, dict, level, last);
  if (!p) return nullptr;
  auto piece = std::make_shared<const Piece>(std::move(*p));
  if (named) Memo().Put(key, piece);
  return piece;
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

  std::vector<std::future<PiecePtr>> parts;
  for (size_t i = 0; i < n; ++i) {
    size_t at = i * piece;
    std::string_view in = data.substr(std::min(at, data.size()), piece);
    std::string_view dict = data.substr(at >= kWindow ? at - kWindow : 0, std::min(at, kWindow));
    bool last = i + 1 == n;
    if (n == 1) {
      parts.push_back(std::async(std::launch::deferred, [in, dict, level, last]() -> PiecePtr {
        auto p = DeflatePiece(in, dict, level, last);
        return p ? std::make_shared<const Piece>(std::move(*p)) : nullptr;
      }));
    } else {
      parts.push_back(
          std::async(std::launch::async, [in, dict, level, last] { return MemoizedPiece(in, dict, level, last); }));
    }
  }

  std::vector<PiecePtr> done;
  done.reserve(n);
  uLong crc = crc32(0L, Z_NULL, 0);
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) done.push_back(parts[i].get());
  for (size_t i = 0; i < n; ++i) {
    if (!done[i]) return std::nullopt;
    total += done[i]->bytes.size();
    size_t len = std::min(piece, data.size() - std::min(i * piece, data.size()));
    crc = crc32_combine(crc, done[i]->crc, static_cast<z_off_t>(len));
  }
  std::string out;
  utils::ReserveLarge(out, 10 + total + 8);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (const auto& p : done) out += p->bytes;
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
