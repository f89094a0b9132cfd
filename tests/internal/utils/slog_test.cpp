#include "internal/utils/slog.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/utils/log.hpp"

namespace utils {
namespace {

TEST(Slog, LineQuotesValuesThatNeedIt) {
  EXPECT_EQ(SlogLine("INFO", "webhook/mp: pedido confirmado", {{"txid", "ABC"}, {"valor", "19.90"}}),
            "INFO webhook/mp: pedido confirmado txid=ABC valor=19.90");
  EXPECT_EQ(SlogLine("ERROR", "x", {{"err", "a b"}, {"vazio", ""}, {"eq", "k=v"}, {"aspas", "\"q\""}}),
            "ERROR x err=\"a b\" vazio=\"\" eq=\"k=v\" aspas=\"\\\"q\\\"\"");
  EXPECT_EQ(SlogLine("WARN", "só", {}), "WARN só");
}

// Every value is cut: an id from a request body at kLogTextMax bytes, an
// error's text (which may quote one) at kLogErrorMax.
TEST(Slog, LineCutsEveryValue) {
  const std::string id(60000, '7'), err = "invalid input syntax: " + std::string(60000, 'x');
  const std::string line = SlogLine("WARN", "webhook/mp: assinatura inválida", {{"payment_id", id}, {"err", err}});
  const std::string want_id = "payment_id=\"" + std::string(kLogTextMax, '7') + "\u2026(+59800 bytes)\"";
  EXPECT_NE(line.find(want_id), std::string::npos) << line.substr(0, 300);
  const size_t kept = kLogErrorMax - 22;  // after "invalid input syntax: "
  const std::string want_err = std::string(kept, 'x') + "\u2026(+" + std::to_string(err.size() - kLogErrorMax) + " bytes)\"";
  EXPECT_NE(line.find(want_err), std::string::npos) << line.substr(line.size() - 100);
  EXPECT_LT(line.size(), kLogTextMax + kLogErrorMax + 200);
}

}  // namespace
}  // namespace utils
