// Text from outside cannot forge log lines: a login name carrying a line
// break and a fake "[auth] login ok" line, sent to the real program, is
// logged as one escaped value on the refusal's own line.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace {

using namespace std::chrono_literals;

// The log's lines with the timestamp prefix ("2006/01/02 15:04:05 ") removed.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) out.push_back(line.size() > 20 ? line.substr(20) : line);
  return out;
}

TEST(LogForging, ALoginNameCannotStartALine) {
  testsupport::PanelServer panel;
  const std::string forged = "x\r\n[auth] login ok user=a0000000-0000-4000-8000-000000000001 role=admin ip=10.0.0.1";
  auto r = testsupport::Curl(
      {"-X", "POST", "--data-binary", nlohmann::json{{"usuario", forged}, {"senha", "qualquer"}}.dump()},
      panel.Url("/login"));
  EXPECT_EQ(r.status, 401) << r.body;
  ASSERT_TRUE(panel.Process().WaitForStderr("[auth] login attempt for unknown usuario=", 60s));
  const std::string log = panel.Process().Stderr();
  bool escaped = false;
  for (const auto& m : Messages(log)) {
    EXPECT_NE(m.rfind("[auth] login ok", 0), 0u) << "forged line: " << m;
    EXPECT_EQ(m.find('\r'), std::string::npos) << m;
    if (m.rfind("[auth] login attempt for unknown usuario=x\\r\\n[auth] login ok user=", 0) == 0) escaped = true;
  }
  EXPECT_TRUE(escaped) << log;
}

}  // namespace
