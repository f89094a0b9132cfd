#pragma once
// OpenSSL's thread-local error queue as text.
#include <optional>
#include <string>

namespace utils {

// The text of the oldest queued OpenSSL error, clearing the queue; nullopt
// when nothing was queued (a peer that closed, for example).
std::optional<std::string> TakeOpenSSLError();

}  // namespace utils
