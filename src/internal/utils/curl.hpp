#pragma once
// libcurl easy handles and header lists as owned values, and the set-up every
// outgoing call shares: the library initialised once, no signals, only the
// protocols the caller names, a connect and a total time-out. Verbose output
// is never turned on here (it would print credentials and tokens).
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace utils {

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// NewCurlEasy: a handle limited to `protocols` ("http,https", "smtp") with
// the two time-outs; null when libcurl could not make one.
CurlEasy NewCurlEasy(const char* protocols, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds total_timeout);

// AppendCurlList adds one line to the list; false (the list unchanged) when
// libcurl could not.
bool AppendCurlList(CurlList& list, const std::string& line);

}  // namespace utils
