#include "internal/utils/slog.hpp"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(Slog, LineQuotesValuesThatNeedIt) {
  EXPECT_EQ(SlogLine("INFO", "webhook/mp: pedido confirmado", {{"txid", "ABC"}, {"valor", "19.90"}}),
            "INFO webhook/mp: pedido confirmado txid=ABC valor=19.90");
  EXPECT_EQ(SlogLine("ERROR", "x", {{"err", "a b"}, {"vazio", ""}, {"eq", "k=v"}, {"aspas", "\"q\""}}),
            "ERROR x err=\"a b\" vazio=\"\" eq=\"k=v\" aspas=\"\\\"q\\\"\"");
  EXPECT_EQ(SlogLine("WARN", "só", {}), "WARN só");
}

}  // namespace
}  // namespace utils
