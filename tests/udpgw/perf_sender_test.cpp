/*
 * Checks the order, the bounds and the end of life of the sender's two queues without a socket.
 * Enqueue tells the caller whether it must schedule a run, and Run then hands frames to a writer
 * until the queues are empty, the budget is spent or a write fails. FakeWriter stands in for the
 * socket and records what it was given and in which order.
 */
#include "udpgw/perf_sender.hpp"

#include <gtest/gtest.h>

#include <string>

namespace udpgw {
namespace {

std::vector<uint8_t> f(const std::string& s) { return {s.begin(), s.end()}; }

struct FakeWriter {
  std::vector<std::string> written;
  std::vector<bool> game;
  int failAt = -1;  // the write (0-based) that the socket does not take whole
  bool operator()(const std::vector<uint8_t>& frame, bool isGame) {
    // The number of accepted frames is the index of the current write. A refused frame is not
    // recorded, so once failAt is reached every later call fails too.
    if (static_cast<int>(written.size()) == failAt) return false;
    written.emplace_back(frame.begin(), frame.end());
    game.push_back(isGame);
    return true;
  }
};

TEST(PerfSender, GameAnswersJumpAhead) {
  perfSender s;
  EXPECT_EQ(s.Enqueue(f("a"), false), perfSender::Queued::kSchedule);
  EXPECT_EQ(s.Enqueue(f("b"), false), perfSender::Queued::kQueued);
  EXPECT_EQ(s.Enqueue(f("G"), true), perfSender::Queued::kQueued);
  FakeWriter w;
  // std::ref keeps the records in w even where the callable is copied on its way.
  EXPECT_EQ(s.Run(std::ref(w), 64), perfSender::Ran::kIdle);
  EXPECT_EQ(w.written, (std::vector<std::string>{"G", "a", "b"}));
  EXPECT_EQ(w.game, (std::vector<bool>{true, false, false}));
  // Idle again: the next answer asks for a run.
  EXPECT_EQ(s.Enqueue(f("c"), false), perfSender::Queued::kSchedule);
}

TEST(PerfSender, BoundedQueuesDropInsteadOfWaiting) {
  perfSender s;
  // Ten places stay free in the ordinary queue; the overflow of the full game queue takes them
  // further down.
  for (size_t i = 0; i < perfSender::kSendCap - 10; ++i) {
    EXPECT_NE(s.Enqueue(f("n"), false), perfSender::Queued::kDropped);
  }
  for (size_t i = 0; i < perfSender::kGameSendCap; ++i) {
    EXPECT_NE(s.Enqueue(f("g"), true), perfSender::Queued::kDropped);
  }
  // The game queue is full: game answers join the ordinary ones while they have room.
  for (int i = 0; i < 10; ++i) EXPECT_NE(s.Enqueue(f("x"), true), perfSender::Queued::kDropped);
  EXPECT_EQ(s.Enqueue(f("y"), true), perfSender::Queued::kDropped);
  EXPECT_EQ(s.Enqueue(f("z"), false), perfSender::Queued::kDropped);
  EXPECT_EQ(s.queued(), perfSender::kSendCap + perfSender::kGameSendCap);

  FakeWriter w;
  EXPECT_EQ(s.Run(std::ref(w), 300), perfSender::Ran::kMore);  // budget spent, frames left
  EXPECT_EQ(w.written.front(), "g");
  // Game frames fill indexes 0 to kGameSendCap - 1, so this is the first ordinary frame.
  EXPECT_EQ(w.written[perfSender::kGameSendCap], "n");
  EXPECT_EQ(s.Run(std::ref(w), 10000), perfSender::Ran::kIdle);
  EXPECT_EQ(w.written.back(), "x");
  EXPECT_EQ(w.written.size(), perfSender::kSendCap + perfSender::kGameSendCap);
}

TEST(PerfSender, FailedWriteAndClose) {
  perfSender s;
  s.Enqueue(f("1"), false);
  s.Enqueue(f("2"), false);
  FakeWriter w;
  w.failAt = 1;
  EXPECT_EQ(s.Run(std::ref(w), 64), perfSender::Ran::kFailed);
  EXPECT_EQ(w.written, std::vector<std::string>{"1"});
  // Frame "2" was refused by the writer. After Close it is not tried again, and the queue count
  // ends at 0.
  s.Close();
  EXPECT_EQ(s.Run(std::ref(w), 64), perfSender::Ran::kClosed);
  EXPECT_EQ(s.Enqueue(f("3"), true), perfSender::Queued::kDropped);
  EXPECT_EQ(s.queued(), 0u);
}

}  // namespace
}  // namespace udpgw
