// Which direct-tcpip targets the tunnel dials: the server's own addresses
// only when the operator opened them.
#include "proxy/targets.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

namespace proxy {
namespace {

sockaddr_storage Addr(const std::string& ip, int port) {
  sockaddr_storage ss{};
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
  } else {
    ADD_FAILURE() << "not an address: " << ip;
  }
  return ss;
}

TEST(TargetPolicy, ServerOwnAddressesAreRefusedByDefault) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", false},       {"127.255.255.254", false}, {"0.0.0.0", false},
      {"0.1.2.3", false},         {"169.254.169.254", false}, {"169.254.0.1", false},
      {"::1", false},             {"::", false},              {"fe80::1", false},
      {"febf::1", false},         {"::ffff:127.0.0.1", false}, {"::ffff:169.254.169.254", false},
      {"203.0.113.5", true},      {"10.1.2.3", true},         {"192.168.0.1", true},
      {"128.0.0.1", true},        {"169.255.0.1", true},      {"2001:db8::1", true},
      {"fec0::1", true},          {"::ffff:203.0.113.5", true},
  };
  const TargetPolicy policy;
  for (const auto& c : cases) {
    EXPECT_EQ(policy.Allows(Addr(c.ip, 80)), c.allowed) << c.ip;
    // With no operator list the two functions must be exact opposites.
    EXPECT_EQ(IsServerLocalAddress(Addr(c.ip, 80)), !c.allowed) << c.ip;
  }
}

TEST(TargetPolicy, OperatorListOpensChosenTargets) {
  std::vector<std::string> rejected;
  const auto policy = TargetPolicy::Parse(" 127.0.0.1:5432, [::1]:*,169.254.1.1:80,,bad,1.2.3.4:0,127.0.0.2:x,"
                                          "localhost:7000,:80",
                                          &rejected);
  // Compared in list order. The empty entry between the two commas is skipped, not reported, and a
  // bad entry does not discard the good ones around it.
  EXPECT_EQ(rejected, (std::vector<std::string>{"bad", "1.2.3.4:0", "127.0.0.2:x", ":80"}));
  struct Case {
    const char* ip;
    int port;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", 5432, true},        {"127.0.0.1", 5433, false}, {"::ffff:127.0.0.1", 5432, true},
      {"::1", 22, true},                {"::1", 81, true},          {"169.254.1.1", 80, true},
      {"169.254.1.1", 81, false},       {"169.254.169.254", 80, false}, {"127.0.0.2", 5432, false},
      {"127.0.0.1", 7000, true},  // localhost
      {"203.0.113.5", 1, true},
  };
  for (const auto& c : cases) EXPECT_EQ(policy.Allows(Addr(c.ip, c.port)), c.allowed) << c.ip << ":" << c.port;
}

}  // namespace
}  // namespace proxy
