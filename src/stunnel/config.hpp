#pragma once
// Settings of the TLS front end; zero values take the defaults (see NewServer).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace stunnel {

struct Config {
  std::vector<int> Ports;             // default [443]
  std::string BindAddr;               // default "0.0.0.0"
  std::string CertDir;                // default "/etc/lumo/stunnel"
  std::string CertFile, KeyFile;      // an operator's own pair, used when both are set
  std::vector<std::string> Domains;   // DNS names of a generated certificate ("localhost")
  std::vector<std::string> ExtraIPs;  // further IP addresses of a generated certificate
  int CertValidDays = 0;              // default 3650
  uint16_t MinTLSVersion = 0;         // protocol version number; 0 means TLS 1.2
  bool TLS13Only = false;
  std::chrono::milliseconds HandshakeTimeout{0};  // default 10 s
  bool Debug = false;
};

// The defaults of every field, Debug off.
Config DefaultConfig();

// Fills the defaults into the zero fields (Ports, BindAddr, CertDir,
// CertValidDays, HandshakeTimeout).
void ApplyDefaults(Config& cfg);

}  // namespace stunnel
