/*
 * Fills the fields that cannot stay empty, zero or negative and keeps usable values, so a second
 * pass, as serverContext makes over DefaultConfig's result, changes nothing.
 */
#include "stunnel/config.hpp"

namespace stunnel {

void ApplyDefaults(Config& cfg) {
  if (cfg.Ports.empty()) cfg.Ports = {443};
  if (cfg.BindAddr.empty()) cfg.BindAddr = "0.0.0.0";
  if (cfg.CertDir.empty()) cfg.CertDir = "/etc/lumo/stunnel";
  if (cfg.CertValidDays < 1) cfg.CertValidDays = 3650;
  if (cfg.HandshakeTimeout <= std::chrono::milliseconds::zero()) cfg.HandshakeTimeout = std::chrono::seconds(10);
}

Config DefaultConfig() {
  Config cfg;
  cfg.MinTLSVersion = 0x0303;
  ApplyDefaults(cfg);
  return cfg;
}

}  // namespace stunnel
