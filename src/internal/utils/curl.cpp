/*
 * Creates libcurl handles with shared settings and grows header lists, both held by owning
 * pointers; the library's global set-up runs before the first handle is made.
 */
#include "internal/utils/curl.hpp"

#include <mutex>

namespace utils {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlEasy NewCurlEasy(const char* protocols, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds total_timeout) {
  GlobalInit();
  CurlEasy curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  return curl;
}

bool AppendCurlList(CurlList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  // A failed append leaves the old list intact, and `list` still owns it.
  if (next == nullptr) return false;
  (void)list.release();  // `next` heads the same list
  list.reset(next);
  return true;
}

}  // namespace utils
