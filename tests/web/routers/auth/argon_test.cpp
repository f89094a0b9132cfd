/*
 * Checks the Argon2id writer and verifier against each other and against a text from another tool.
 * Three outcomes are kept apart: a match, a mismatch (an ok result holding false) and an
 * unreadable text (an error with a message).
 */
#include "web/routers/auth/argon.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Texts made by the argon2 command-line tool (salt "lumo-test-salt16") for
// the password "abc12345", with parameters other than the writer's.
const std::string kM4096T1P1 =
    "$argon2id$v=19$m=4096,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$wFhqcSm2ZgSHfJe4QovOgXGzEaMUdQmz1Xa2o4jQCbo";

TEST(Argon, HashThenVerify) {
  auto h = auth::hashArgon2id("senha segura 123");
  ASSERT_TRUE(h.ok());
  const std::string head = "$argon2id$v=19$m=65536,t=3,p=2$";
  ASSERT_EQ(h->rfind(head, 0), 0u) << *h;
  auto rest = h->substr(head.size());
  // Unpadded base64 carries 6 bits a character: a 16-byte salt takes 22 characters and a 32-byte
  // hash 43, with one "$" between them.
  EXPECT_EQ(rest.find('$'), 22u);
  EXPECT_EQ(rest.size(), 22u + 1 + 43);
  EXPECT_TRUE(auth::verificarArgon2id("senha segura 123", *h).value());
  EXPECT_FALSE(auth::verificarArgon2id("senha segura 124", *h).value());
  EXPECT_FALSE(auth::verificarArgon2id(" senha segura 123", *h).value());
  // Hashing the same password twice must give different texts, which is what a fresh salt does.
  EXPECT_NE(*h, auth::hashArgon2id("senha segura 123").value());
}

TEST(Argon, StoredParametersAreHonoured) {
  EXPECT_TRUE(auth::verificarArgon2id("abc12345", kM4096T1P1).value());
  EXPECT_FALSE(auth::verificarArgon2id("abc12346", kM4096T1P1).value());
  // Beyond the caps: a mismatch, never an allocation of gigabytes.
  auto huge = "$argon2id$v=19$m=4194304,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$" + std::string(43, 'A');
  // m counts KiB, so 4194304 asks for 4 GiB. Calling value() also requires that this is a mismatch
  // and not an error.
  EXPECT_FALSE(auth::verificarArgon2id("abc12345", huge).value());
  // The dummy text is well formed and costs a real check.
  auto dummy = auth::verificarArgon2id("qualquer", auth::kDummyPHC);
  ASSERT_TRUE(dummy.ok());
  EXPECT_FALSE(dummy.value());
}

TEST(Argon, UnreadableTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "formato de hash inválido"},
      {kM4096T1P1 + "$", "formato de hash inválido"},
      {"$argon2i$v=19$m=4096,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$AQID", "formato de hash inválido"},
      {"$argon2id$v=19$m=x,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$AQID", "parâmetros argon2id inválidos: "},
      {"$argon2id$v=19$m=1024,t=1,p=256$bHVtby10ZXN0LXNhbHQxNg$AQID", "parâmetros argon2id inválidos: "},
      {"$argon2id$v=19$m=1024,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg==$AQID", "salt inválido: "},
      {"$argon2id$v=19$m=1024,t=1,p=1$bHVtby10ZXN0LXNhbHQxNg$AQ*D", "hash inválido: "},
  };
  for (const auto& [phc, prefix] : cases) {
    auto r = auth::verificarArgon2id("abc12345", phc);
    ASSERT_FALSE(r.ok()) << phc;
    // rfind(prefix, 0) can match at position 0 alone, so this is a starts-with test; the detail
    // after the colon is left open.
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << phc << ": " << r.error().message;
  }
}

}  // namespace
