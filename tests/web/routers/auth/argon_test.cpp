#include "web/routers/auth/argon.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::string Make(uint32_t m, uint32_t t, uint32_t p, size_t keylen, const std::string& pw) {
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<unsigned char> key(keylen);
  EXPECT_EQ(argon2id_hash_raw(t, m, p, pw.data(), pw.size(), salt, sizeof salt, key.data(), key.size()), ARGON2_OK);
  return "$argon2id$v=19$m=" + std::to_string(m) + ",t=" + std::to_string(t) + ",p=" + std::to_string(p) + "$" +
         auth::EncodeB64(salt, sizeof salt) + "$" + auth::EncodeB64(key.data(), key.size());
}

TEST(Argon, HashThenVerify) {
  auto h = auth::hashArgon2id("senha segura 123");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->rfind("$argon2id$v=19$m=65536,t=3,p=2$", 0), 0u) << *h;
  auto parts = h->substr(std::string("$argon2id$v=19$m=65536,t=3,p=2$").size());
  EXPECT_EQ(parts.find('$'), 22u);
  EXPECT_EQ(parts.size(), 22u + 1 + 43);
  EXPECT_TRUE(auth::verificarArgon2id("senha segura 123", *h).value());
  EXPECT_FALSE(auth::verificarArgon2id("senha segura 124", *h).value());
  EXPECT_FALSE(auth::verificarArgon2id(" senha segura 123", *h).value());
  auto h2 = auth::hashArgon2id("senha segura 123");
  EXPECT_NE(*h, *h2);
}

TEST(Argon, HonoursStoredParametersWithinCaps) {
  struct Case {
    std::string name;
    std::string phc;
    bool ok;       // no error
    bool matches;  // with the right password
  };
  const std::string pw = "abc12345";
  const Case cases[] = {
      {"other parameters", Make(4096, 1, 1, 32, pw), true, true},
      {"16-byte key", Make(1024, 2, 1, 16, pw), true, true},
      {"8-byte key below the cap", Make(1024, 1, 1, 8, pw), true, false},
      {"too many passes", Make(64, 11, 1, 32, pw), true, false},
      {"too many lanes", Make(1024, 1, 17, 32, pw), true, false},
      {"wrong kind", "$argon2i$v=19$m=1024,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA$" + std::string(43, 'A'), false, false},
      {"seven fields", Make(1024, 1, 1, 32, pw) + "$", false, false},
      {"bad parameters", "$argon2id$v=19$m=x,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA$" + std::string(43, 'A'), false, false},
      {"lanes over 255", "$argon2id$v=19$m=1024,t=1,p=256$AQIDBAUGBwgJCgsMDQ4PEA$" + std::string(43, 'A'), false,
       false},
      {"padded salt", "$argon2id$v=19$m=1024,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA==$" + std::string(43, 'A'), false,
       false},
      {"memory over the cap", "$argon2id$v=19$m=4194304,t=1,p=1$AQIDBAUGBwgJCgsMDQ4PEA$" + std::string(43, 'A'),
       true, false},
  };
  for (const auto& c : cases) {
    auto r = auth::verificarArgon2id(pw, c.phc);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) EXPECT_EQ(r.value(), c.matches) << c.name;
  }
  auto wrong = auth::verificarArgon2id("abc12346", Make(4096, 1, 1, 32, pw));
  ASSERT_TRUE(wrong.ok());
  EXPECT_FALSE(wrong.value());
}

TEST(Argon, ErrorTexts) {
  EXPECT_EQ(auth::verificarArgon2id("x", "abc").error().message, "formato de hash inválido");
  auto e = auth::verificarArgon2id("x", "$argon2id$v=19$m=1,t=1$AQID$AQID");
  EXPECT_EQ(e.error().message.rfind("parâmetros argon2id inválidos: ", 0), 0u);
  e = auth::verificarArgon2id("x", "$argon2id$v=19$m=1024,t=1,p=1$A=$AQID");
  EXPECT_EQ(e.error().message.rfind("salt inválido: ", 0), 0u);
  e = auth::verificarArgon2id("x", "$argon2id$v=19$m=1024,t=1,p=1$AQID$*");
  EXPECT_EQ(e.error().message.rfind("hash inválido: ", 0), 0u);
}

TEST(Argon, Base64RoundTripAndStrictness) {
  for (size_t n = 0; n < 10; ++n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>(i * 37 + 200);
    auto text = auth::EncodeB64(data.data(), n);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = auth::DecodeB64(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), data);
  }
  EXPECT_FALSE(auth::DecodeB64("QQ==").ok());
  EXPECT_FALSE(auth::DecodeB64("QR").ok());  // non-zero trailing bits
  EXPECT_FALSE(auth::DecodeB64("Q").ok());
  EXPECT_TRUE(auth::DecodeB64("QQ").ok());
}

}  // namespace
