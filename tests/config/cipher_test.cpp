/*
 * Checks the encryption of configuration texts by exchanging them with a second implementation in
 * both directions, then by damaging texts and by turning various setting strings into keys. A text
 * that can't be opened is expected to give an empty string. The tests in this process work with
 * the default key or with a key passed in directly, while another key setting is tried in a child
 * run of the same binary.
 */
#include "config/cipher.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/config.hpp"
#include "config/fixture_helpers.hpp"
#include "internal/utils/base64.hpp"
#include "support/process.hpp"

namespace {

using configtest::kDefaultKeyHex;
using configtest::PyDecrypt;
using configtest::PyEncrypt;

constexpr char kOtherKeyHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Covers a single byte, accents with quotes, and a text of 1003 bytes that spans many cipher
// blocks.
const std::vector<std::string>& Plaintexts() {
  static const std::vector<std::string> texts = {
      "a", "lumo_user", "s3nh@ com espaço, ção e \"aspas\"", std::string(1000, 'x') + "fim"};
  return texts;
}

TEST(Cipher, InteroperatesWithSecondImplementation) {
  const auto& plains = Plaintexts();
  // Theirs to ours.
  auto theirs = configtest::PyEncryptAll(kDefaultKeyHex, plains);
  for (size_t i = 0; i < plains.size(); ++i) EXPECT_EQ(config::decryptAES(theirs[i]), plains[i]) << i;
  // Ours to theirs, and the stored size is nonce + text + tag.
  std::vector<std::string> ours;
  for (const auto& p : plains) ours.push_back(config::encryptAES(p));
  auto back = configtest::PyDecryptAll(kDefaultKeyHex, ours);
  for (size_t i = 0; i < plains.size(); ++i) {
    EXPECT_EQ(back[i], plains[i]) << i;
    auto raw = utils::DecodeBase64(ours[i]);
    ASSERT_TRUE(raw.has_value());
    // The text is not padded: "a" gives 12 + 1 + 16 = 29 bytes once the base64 is decoded.
    EXPECT_EQ(raw->size(), 12 + plains[i].size() + 16);
  }
}

// Equal texts must not look equal when stored. Both still open, because each one carries its own
// nonce in its first 12 bytes.
TEST(Cipher, FreshNonceEveryTime) {
  std::string a = config::encryptAES("segredo");
  std::string b = config::encryptAES("segredo");
  EXPECT_NE(a, b);
  EXPECT_EQ(config::decryptAES(a), "segredo");
  EXPECT_EQ(config::decryptAES(b), "segredo");
  EXPECT_NE(utils::DecodeBase64(a)->substr(0, 12), utils::DecodeBase64(b)->substr(0, 12));
}

// Empty text stays empty instead of becoming 28 bytes of nonce and tag.
TEST(Cipher, EmptyInEmptyOut) {
  EXPECT_EQ(config::encryptAES(""), "");
  EXPECT_EQ(config::decryptAES(""), "");
}

// Changes the character whatever it was, and puts in a valid base64 letter, so the text still
// decodes and has to fail at the tag check.
std::string FlipChar(std::string s, size_t i) {
  s[i] = s[i] == 'A' ? 'B' : 'A';
  return s;
}

TEST(Cipher, TamperedOrForeignTextsGiveEmpty) {
  auto made = configtest::PyEncryptAll(kDefaultKeyHex, {"usuario_db"});
  auto foreign = configtest::PyEncryptAll(kOtherKeyHex, {"usuario_db"});
  const std::string& good = made[0];
  // Shows that the untouched text opens, so each failure below comes from the change made to it.
  ASSERT_EQ(config::decryptAES(good), "usuario_db");
  struct Case {
    const char* name;
    std::string text;
  };
  // "usuario_db" becomes 38 bytes, or 52 base64 characters, so the three changed characters fall
  // in the nonce, the text and the tag. The first 24 characters decode cleanly to 18 bytes, less
  // than the 28 that nonce and tag need. The remaining cases fail on the key, the padding or the
  // alphabet.
  const std::vector<Case> cases = {
      {"first char changed", FlipChar(good, 0)},
      {"middle char changed", FlipChar(good, good.size() / 2)},
      {"tag char changed", FlipChar(good, good.size() - 4)},
      {"other key", foreign[0]},
      {"padding dropped", good.substr(0, good.find('='))},
      {"truncated to a whole quantum", good.substr(0, 24)},
      {"shorter than the nonce", utils::EncodeBase64("0123456789")},
      {"nonce and no tag", utils::EncodeBase64("0123456789ab0123")},
      {"not base64", "@@@@" + good.substr(4)},
      {"url alphabet", "-_" + good.substr(2)},
      {"plain text", "usuario_db"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::decryptAES(c.text), "") << c.name;
}

TEST(Cipher, KeyFromSetting) {
  config::CipherKey fallback{};
  // Copies the 32 characters without the terminating zero, which fills the key exactly.
  std::memcpy(fallback.data(), "QZRA-JLT-Walnut-Fig-Comet-Hollow", 32);
  config::CipherKey expected_default = {0xe1, 0xd0, 0xc3, 0xb2, 0xa9, 0xf8, 0xe7, 0xd6, 0xc5, 0xb4, 0xa3,
                                        0xf2, 0xe1, 0xd0, 0xc9, 0xb8, 0xa7, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2,
                                        0xa1, 0xf0, 0xe9, 0xd8, 0xc7, 0xb6, 0xa5, 0xf4, 0xe3, 0xd2};
  std::string upper = kDefaultKeyHex;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string setting;
    config::CipherKey key;
  };
  // Exactly 64 hex digits in either case give a 32-byte key. The rejected settings have 62, 66, 63
  // or no characters, or the right length with letters outside hex.
  const std::vector<Case> cases = {
      {"built-in", kDefaultKeyHex, expected_default},
      {"upper case", upper, expected_default},
      {"too short", std::string(kDefaultKeyHex).substr(0, 62), fallback},
      {"too long", std::string(kDefaultKeyHex) + "00", fallback},
      {"odd length", std::string(kDefaultKeyHex).substr(0, 63), fallback},
      {"not hex", std::string(kDefaultKeyHex).substr(0, 62) + "zz", fallback},
      {"empty", "", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(config::KeyFromSetting(c.setting), c.key) << c.name;
}

TEST(Cipher, FallbackKeyMatchesSecondImplementation) {
  // A setting that is not 64 hex digits enciphers under the fixed text key.
  auto key = config::KeyFromSetting("not-a-key");
  std::string key_hex;
  static const char* digits = "0123456789abcdef";
  // Writes the high half of the byte first, so 0xe1 becomes "e1", the form the second
  // implementation is given.
  for (auto b : key) {
    key_hex += digits[b >> 4];
    key_hex += digits[b & 15];
  }
  std::string ours = config::EncryptWithKey(key, "x-y-z");
  EXPECT_EQ(PyDecrypt(key_hex, ours), "x-y-z");
}

// The key setting comes from LUMO_CIPHER_KEY, read once per process: the
// check runs in a child copy of this test binary started with the variable.
TEST(CipherKeySetting, ChildWithOtherKey) {
  // In an ordinary run the variable is missing and the test is skipped, since this process has the
  // default key and the checks below would fail.
  if (std::getenv("LUMO_CIPHER_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  EXPECT_EQ(config::CipherKeySetting(), kOtherKeyHex);
  EXPECT_EQ(config::decryptAES(PyEncrypt(kOtherKeyHex, "chave-propria")), "chave-propria");
  EXPECT_EQ(config::decryptAES(PyEncrypt(kDefaultKeyHex, "chave-propria")), "");
  // Our output under the default key does not open under this one, nor the reverse.
  EXPECT_EQ(PyDecrypt(kDefaultKeyHex, config::encryptAES("volta")), std::nullopt);
  EXPECT_EQ(PyDecrypt(kOtherKeyHex, config::encryptAES("volta")), "volta");
}

TEST(CipherKeySetting, ReadFromEnvironment) {
  // Holds only if LUMO_CIPHER_KEY is not set to another key where the tests are run.
  EXPECT_EQ(config::CipherKeySetting(), kDefaultKeyHex);
  // On Linux this link gives the path of the running binary, whatever the working directory.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The filter picks the child test alone, so the child does not start this test again.
  testsupport::Subprocess child({self, "--gtest_filter=CipherKeySetting.ChildWithOtherKey"},
                                {{"LUMO_CIPHER_CHILD", "1"}, {"LUMO_CIPHER_KEY", kOtherKeyHex}});
  auto st = child.Wait(std::chrono::minutes(5));  // a hang guard
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0) << child.Stdout();
  // A skipped test also ends with status 0, so the count of passed tests is needed to show that
  // the checks really ran.
  EXPECT_NE(child.Stdout().find("[  PASSED  ] 1 test"), std::string::npos) << child.Stdout();
}

}  // namespace
