#pragma once
// The configuration file (/etc/lumo/config.json): the tunnel side's settings
// and the credentials kept enciphered (AES-256-GCM) in the file.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/utils/result.hpp"

namespace config {

struct Config {
  std::string StatusLine = "Switching Protocols";
  std::string BindAddr = "0.0.0.0";
  std::vector<int> ProxyPorts = {80};
  std::string SSHHost = "127.0.0.1";
  int SSHPort = 22;
  std::string UDPGWAddr = "127.0.0.1";
  std::vector<int> UDPGWPorts = {7000, 7100, 7200, 7300, 7400, 7500,
                                 7600, 7700, 7800, 7900, 8000};
  int UDPGWMaxClients = 100;
  // One account's share of a gateway port: this many gateway channels per
  // connection its limit allows, never more than half of UDPGWMaxClients
  // (at least 1).
  int UDPGWClientesPorConexao = 4;
  int UDPGWMaxConns = 512;
  int UDPGWTimeout = 30;
  int UDPGWBuffer = 1048576;
  std::string UDPGWDNS = "8.8.8.8";
  std::optional<bool> UDPGWKernel;
  std::string UDPGWMode = "auto";
  bool StunnelEnabled = false;
  int StunnelPort = 443;
  std::string CertDir = "/etc/lumo/stunnel";
  std::string DBDriver;
  std::string DBDSN;
  std::string DBUserPlain;
  std::string DBPassPlain;
  std::string DBUserB64;
  std::string DBPassB64;
  std::string DBUserEnc;
  std::string DBPassEnc;
  std::string DBUser;  // deciphered by Load, never written
  std::string DBPass;  // deciphered by Load, never written
  std::string AdminUserB64;
  std::string AdminPassB64;
  std::string AdminUserEnc;
  std::string AdminPassEnc;
  int MaxConexoesGlobal = 0;
  std::string LogLevel = "info";
  std::string LogFile;
  int LogMaxMB = 50;

  // Validate corrects defaults in place; fails on an invalid port.
  utils::Status Validate();
  // Save writes the record as JSON (two-blank indentation, fixed key order).
  utils::Status Save(const std::string& path) const;
  // The first administrator's credentials, deciphered (or, when their
  // encryption failed at load, as the operator wrote them in base64).
  std::string GetAdminUser() const;
  std::string GetAdminPass() const;
};

// The path of the configuration file: EtcDir() + "/config.json".
std::string DefaultPath();

// LoadOrDefault: built-in defaults when the file does not exist, else Load.
utils::Result<Config> LoadOrDefault(const std::string& path);
utils::Result<Config> Load(const std::string& path);

// AES-256-GCM under the installation's key (cipher.hpp); never fail: any
// failure gives the empty text.
std::string encryptAES(const std::string& plain);
std::string decryptAES(const std::string& enc);

// The outcome of moving plain and base64 credentials to their enciphered keys.
struct Conversion {
  bool changed = false;         // the record differs from the file
  bool encrypt_failed = false;  // some value could not be enciphered and was kept as given
};

// ConvertCredentials performs Load's conversion of db_user/db_pass (plain or
// base64) and admin_user/admin_pass (base64) with `encrypt`, then fills
// DBUser/DBPass. A value whose encryption fails stays where it was (and is
// used as the deciphered credential, see also GetAdminUser), so nothing the
// operator wrote is lost.
Conversion ConvertCredentials(Config& cfg, const std::function<std::string(const std::string&)>& encrypt);

}  // namespace config
