#include "config/fixture_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "support/process.hpp"

namespace configtest {

namespace {

std::vector<std::string> RunPy(const std::string& op, const std::string& key_hex,
                               const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", testsupport::SourceDir() + "/tests/config/aesgcm_fixture.py", op,
                                   key_hex};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::Subprocess p(argv);
  auto st = p.Wait(std::chrono::seconds(60));
  if (!st || *st != 0) ADD_FAILURE() << "python fixture failed: " << p.Stderr();
  std::vector<std::string> lines;
  std::istringstream in(p.Stdout());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (lines.size() != args.size()) ADD_FAILURE() << "python fixture gave " << lines.size() << " lines";
  lines.resize(args.size());
  return lines;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

std::vector<std::string> PyEncryptAll(const std::string& key_hex, const std::vector<std::string>& plains) {
  return RunPy("encrypt", key_hex, plains);
}

std::vector<std::optional<std::string>> PyDecryptAll(const std::string& key_hex,
                                                     const std::vector<std::string>& texts) {
  std::vector<std::optional<std::string>> out;
  for (const auto& line : RunPy("decrypt", key_hex, texts)) {
    if (line == "-") out.emplace_back(std::nullopt);
    else out.emplace_back(FromHex(line));
  }
  return out;
}

std::string PyEncrypt(const std::string& key_hex, const std::string& plain) {
  return PyEncryptAll(key_hex, {plain})[0];
}

std::optional<std::string> PyDecrypt(const std::string& key_hex, const std::string& enc) {
  return PyDecryptAll(key_hex, {enc})[0];
}

}  // namespace configtest
