/*
 * Checks lowercase hex encoding and SHA-256 digests against fixed strings. The byte cases include
 * NUL and values above 0x7f, which catch an encoder that stops at a terminator or sign-extends a
 * char.
 */
#include "internal/utils/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Hex, BytesAndDigests) {
  struct Case {
    std::string bytes, hex;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {std::string("\x00\x0f\xf0\xff", 4), "000ff0ff"},
      {"abc", "616263"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::HexLower(c.bytes), c.hex) << c.hex;
  EXPECT_EQ(utils::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(utils::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
