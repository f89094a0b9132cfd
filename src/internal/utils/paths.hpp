#pragma once
// Fixed paths and ports of the installation, each movable by one environment
// variable (read once) so tests and unprivileged runs can use their own.
#include <string>

namespace utils {

// LUMO_ETC_DIR, default "/etc/lumo".
const std::string& EtcDir();
// EtcDir() + "/" + name.
std::string EtcPath(const std::string& name);
// LUMO_PANEL_ADDR, default ":81".
const std::string& PanelAddr();
// LUMO_TLS_PORT, default 443.
int TLSPort();

}  // namespace utils
