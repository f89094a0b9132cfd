// The panel of the real program on IPv6 loopback behind a trusted proxy
// there: the clients the proxy names count by address key, an IPv6 client
// as its /64.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/panel_server.hpp"

namespace {

TEST(PanelIPv6, ClientsOfOneSlash64ShareTheLimitersWindow) {
  testsupport::PanelServer panel(
      std::map<std::string, std::string>{{"LUMO_PANEL_ADDR", "[::1]:{port}"}, {"LUMO_TRUSTED_PROXIES", "::1"}});
  struct Case {
    const char* what;
    std::vector<std::string> clients;  // "" for the proxy's own request
    int refused;                       // of the 6 (the login page allows 5 a minute)
  };
  const std::vector<Case> cases = {
      {"six addresses of one /64",
       {"2001:db8:a:1::1", "2001:db8:a:1::2", "2001:db8:a:1:8000::3", "2001:db8:a:1::4", "2001:db8:a:1::5",
        "2001:db8:a:1::6"},
       1},
      {"two /64 of one /48, in turn",
       {"2001:db8:a:2::1", "2001:db8:a:3::1", "2001:db8:a:2::2", "2001:db8:a:3::2", "2001:db8:a:2::3",
        "2001:db8:a:3::3"},
       0},
      {"an IPv4 client and its mapped form",
       {"192.0.2.50", "::ffff:192.0.2.50", "192.0.2.50", "::ffff:192.0.2.50", "192.0.2.50", "::ffff:192.0.2.50"},
       1},
      {"IPv4 neighbours", {"192.0.2.51", "192.0.2.52", "192.0.2.51", "192.0.2.52", "192.0.2.51", "192.0.2.52"}, 0},
  };
  for (const auto& c : cases) {
    int refused = 0;
    for (const auto& client : c.clients) {
      std::vector<std::string> args = {"-g"};
      if (!client.empty()) args.insert(args.end(), {"-H", "X-Real-IP: " + client});
      auto r = testsupport::Curl(args, panel.Url("/login"));
      ASSERT_TRUE(r.status == 200 || r.status == 429) << c.what << ": " << r.status << " " << r.body;
      if (r.status == 429) ++refused;
    }
    EXPECT_EQ(refused, c.refused) << c.what;
  }
  // The proxy itself (::1, no forwarding header) counts apart from all of them.
  auto own = testsupport::Curl({"-g"}, panel.Url("/login"));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(panel.Process().WaitForStderr("[ratelimit] blocked ip=2001:db8:a:1::6", std::chrono::seconds(30)))
      << "the log shows the full address";
}

}  // namespace
