/*
 * Exercises an in-memory, size-capped connection log. Entries go in through Add, AddWithDetails
 * and AddMatch and are checked through Snapshot, while ToJSON serialises a single entry. The cap
 * tests depend on exact counts, so a different limit or drop size means working their numbers out
 * again.
 */
#include "internal/pipeline/connlog.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace pipeline {
namespace {

TEST(ConnLog, EntriesAndMatch) {
  ConnLog log;
  log.Add("CONNECT", "10.0.0.1", "10.0.0.1:5555");
  log.AddWithDetails("REQUEST", "10.0.0.1", "GET / HTTP/1.1", "GET / HTTP/1.1\r\n\r\n");
  // The message is put together from the last two arguments, giving "custom [ssh]", and the first
  // of them is also kept by itself in Handler.
  log.AddMatch("10.0.0.1", "custom", "ssh");
  auto e = log.Snapshot();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].Tag, "CONNECT");
  EXPECT_EQ(e[0].Message, "10.0.0.1:5555");
  EXPECT_EQ(e[1].Details, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(e[2].Tag, "MATCH");
  EXPECT_EQ(e[2].Message, "custom [ssh]");
  EXPECT_EQ(e[2].Handler, "custom");
  EXPECT_EQ(e[2].IP, "10.0.0.1");
  std::regex time_of_day(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  for (const auto& x : e) EXPECT_TRUE(std::regex_match(x.Time, time_of_day)) << x.Time;
}

TEST(ConnLog, DropsFiftyOldestWhenFull) {
  ConnLog log;
  for (int i = 0; i < 500; ++i) log.Add("INFO", "ip", std::to_string(i));
  EXPECT_EQ(log.Snapshot().size(), 500u);
  // With 500 entries stored, the 50 oldest (0 to 49) are dropped and this one is appended: 500 -
  // 50 + 1 = 451.
  log.Add("INFO", "ip", "500");
  auto e = log.Snapshot();
  ASSERT_EQ(e.size(), 451u);
  EXPECT_EQ(e.front().Message, "50");
  EXPECT_EQ(e.back().Message, "500");
  // These 49 entries refill the log from 451 to 500 without a drop; "550" then causes the second
  // drop, which takes 50 to 99.
  for (int i = 501; i < 550; ++i) log.Add("INFO", "ip", std::to_string(i));
  EXPECT_EQ(log.Snapshot().size(), 500u);
  log.Add("INFO", "ip", "550");
  EXPECT_EQ(log.Snapshot().size(), 451u);
  EXPECT_EQ(log.Snapshot().front().Message, "100");
}

TEST(ConnLog, ConcurrentAppendsStayBounded) {
  ConnLog log;
  {
    // The jthreads join when this block ends, so the size is read after all 8000 appends. It must
    // lie between the size just after a drop and the cap.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&log] {
        for (int i = 0; i < 1000; ++i) log.Add("INFO", "ip", "m");
      });
  }
  auto n = log.Snapshot().size();
  EXPECT_GE(n, 451u);
  EXPECT_LE(n, 500u);
}

TEST(ConnLog, SerialisedForm) {
  // Empty Handler and Details leave their keys out of the JSON altogether instead of writing empty
  // strings.
  ConnEntry plain{"01:02:03.004", "INFO", "1.2.3.4", "m", "", ""};
  EXPECT_EQ(ToJSON(plain).dump(),
            R"({"time":"01:02:03.004","tag":"INFO","ip":"1.2.3.4","message":"m"})");
  ConnEntry full{"01:02:03.004", "MATCH", "1.2.3.4", "a [ssh]", "a", "d"};
  EXPECT_EQ(ToJSON(full).dump(),
            R"({"time":"01:02:03.004","tag":"MATCH","ip":"1.2.3.4","message":"a [ssh]","handler":"a","details":"d"})");
}

TEST(ConnLog, ProcessWideSingleton) { EXPECT_EQ(&GetConnLog(), &GetConnLog()); }

}  // namespace
}  // namespace pipeline
