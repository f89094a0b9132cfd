/*
 * Checks address text handling in two stages. SplitHostPort separates host and port, HostOf also
 * reduces an IPv4-mapped IPv6 address to plain IPv4, and AddressKey goes further to one key for
 * each IPv4 address or IPv6 /64 network. Text that is not an address passes through without an
 * error.
 */
#include "internal/utils/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Address, SplitHostPortAndHostOf) {
  struct Case {
    std::string in, host, port, host_of;
  };
  // Brackets are removed only when a port follows: "[::1]:22" gives "::1", but "[::1]" stays
  // whole. Bare "::1" has several colons, so none is taken as a port separator.
  const std::vector<Case> cases = {
      {"1.2.3.4:80", "1.2.3.4", "80", "1.2.3.4"},
      {"[::1]:22", "::1", "22", "::1"},
      {"1.2.3.4", "1.2.3.4", "", "1.2.3.4"},
      {"::1", "::1", "", "::1"},
      {"[::1]", "[::1]", "", "[::1]"},
      {"host:1", "host", "1", "host"},
      {"noport", "noport", "", "noport"},
      {"", "", "", ""},
      {"1.2.3.4:", "1.2.3.4", "", "1.2.3.4"},
      {"[::ffff:10.1.2.3]:5", "::ffff:10.1.2.3", "5", "10.1.2.3"},
      {"::FFFF:10.0.0.1", "::FFFF:10.0.0.1", "", "10.0.0.1"},
      {"[a]b:1", "[a]b:1", "", "[a]b:1"},
      {"[2001:db8::1]:443", "2001:db8::1", "443", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    auto [host, port] = utils::SplitHostPort(c.in);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
    EXPECT_EQ(utils::HostOf(c.in), c.host_of) << c.in;
  }
  EXPECT_EQ(utils::UnmapAddress("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(utils::UnmapAddress("::1"), "::1");
  EXPECT_EQ(utils::UnmapAddress("10.0.0.1"), "10.0.0.1");
}

// One key per IPv4 address and per IPv6 /64, whatever the spelling.
TEST(Address, KeyOfEveryCounter) {
  struct Case {
    std::string in, key;
  };
  // The hexadecimal mapped form gives the same key as the dotted one: cb, 00, 71 and 07 are 203,
  // 0, 113 and 7. The zone in "fe80::1%eth0" is dropped, and text that is no address is cut to 64
  // characters, which bounds the key length.
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7"},
      {"203.0.113.7:5555", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"[::ffff:203.0.113.7]:80", "203.0.113.7"},
      {"::ffff:cb00:7107", "203.0.113.7"},
      {"2001:db8:1:2::a", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2::b]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::a", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},  // a key is its own key
      {"not an address", "not an address"},
      {std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::AddressKey(c.in), c.key) << c.in;
}

}  // namespace
