#pragma once
// Gzip content coding of the panel's answers. A transport matter only: the
// handlers build the same bodies; this step, outermost on the route table,
// compresses a body on its way out when the request accepts gzip.
#include <optional>
#include <string>
#include <string_view>

#include "internal/httpx/http.hpp"

namespace middleware {

// Bodies below this size go out as they are (the header and the CPU cost
// more than they save).
inline constexpr size_t kGzipMinBytes = 2048;

// Compress gzip-encodes a successful answer whose type is text-like (JSON,
// text/*, JavaScript, SVG) and whose body is at least kGzipMinBytes, when
// the request's Accept-Encoding admits gzip and the answer carries no
// Content-Encoding yet. Such answers always get "Vary: Accept-Encoding",
// compressed or not, so caches keep the two forms apart; a strong ETag
// gets a "-gzip" suffix on the compressed form. Pages and assets (not JSON)
// are compressed once at the highest level and kept in a small cache keyed
// by their bytes; JSON answers are compressed at the fastest level. Bodies
// from 1 MiB are compressed in pieces on several threads, and each piece is
// remembered under the SHA-256 of its bytes (a few MiB in all), so a large
// answer asked again with mostly the same rows only deflates what changed.
httpx::Handler Compress(httpx::Handler next);

// True when an Accept-Encoding value admits gzip (gzip, x-gzip or *, with a
// q-value above 0; an explicit "gzip;q=0" refuses it even next to "*").
bool AcceptsGzip(std::string_view accept_encoding);

// True for the content types worth compressing.
bool CompressibleType(std::string_view content_type);

// The gzip form (RFC 1952) of data at a zlib level 1..9; none on failure.
std::optional<std::string> Gzip(std::string_view data, int level);

}  // namespace middleware
