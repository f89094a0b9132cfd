#include "config/config.hpp"

#include <sys/stat.h>

#include "internal/utils/paths.hpp"

namespace config {

std::string DefaultPath() { return utils::EtcPath("config.json"); }

utils::Result<Config> LoadOrDefault(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Config{};
  return Load(path);
}

utils::Result<Config> Load(const std::string& path) { return Config{}; }
utils::Status Config::Validate() { return utils::Status::Ok(); }
utils::Status Config::Save(const std::string& path) const { return utils::Status::Ok(); }
std::string Config::GetAdminUser() const { return {}; }
std::string Config::GetAdminPass() const { return {}; }
std::string encryptAES(const std::string& plain) { return {}; }
std::string decryptAES(const std::string& enc) { return {}; }

}  // namespace config
