/*
 * Reads the installation's directory, panel address and TLS port from the environment, each on
 * first use and then kept, so changing a variable later has no effect.
 */
#include "internal/utils/paths.hpp"

#include <cstdlib>

namespace utils {

namespace {
// A variable set to an empty text counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v == nullptr || *v == '\0') ? std::string(fallback) : std::string(v);
}
}  // namespace

const std::string& EtcDir() {
  static const std::string dir = [] {
    // Trailing slashes are dropped so EtcPath adds the only one; a lone "/" stays.
    std::string d = EnvOr("LUMO_ETC_DIR", "/etc/lumo");
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
  }();
  return dir;
}

std::string EtcPath(const std::string& name) { return EtcDir() + "/" + name; }

const std::string& PanelAddr() {
  static const std::string addr = EnvOr("LUMO_PANEL_ADDR", ":81");
  return addr;
}

int TLSPort() {
  static const int port = [] {
    std::string v = EnvOr("LUMO_TLS_PORT", "443");
    char* end = nullptr;
    long p = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a port from 1 to 65535; "443x", "0" or "70000" gives 443.
    return (end != v.c_str() && *end == '\0' && p > 0 && p < 65536) ? static_cast<int>(p) : 443;
  }();
  return port;
}

}  // namespace utils
