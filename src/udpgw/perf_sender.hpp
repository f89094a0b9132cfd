#pragma once
// The answer queues of one performance-mode client and the order in which
// they are written: frames of game flows first, then the others. Answers
// that find their queues full are dropped; nothing here ever waits for the
// client's socket.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace udpgw {

class perfSender {
 public:
  static constexpr size_t kSendCap = 512;      // ordinary answers waiting
  static constexpr size_t kGameSendCap = 256;  // game answers waiting

  enum class Queued {
    kDropped,  // both queues were full
    kQueued,   // a run is already scheduled and will write it
    kSchedule  // the caller must schedule a run
  };
  // A game frame goes to the game queue, or to the ordinary queue when the
  // game queue is full.
  Queued Enqueue(std::vector<uint8_t> frame, bool game);

  enum class Ran {
    kIdle,    // both queues are empty; the next Enqueue schedules again
    kMore,    // the budget ran out with frames left: schedule again
    kFailed,  // a write failed or was short: the client must be removed
    kClosed   // the client was removed
  };
  // Writes up to `budget` frames, each through write(frame, game), which
  // returns false when the socket did not take the frame whole.
  template <class Write>
  Ran Run(Write&& write, int budget) {
    for (int i = 0; i < budget; ++i) {
      std::vector<uint8_t> frame;
      bool game = false;
      {
        std::lock_guard lock(mu_);
        if (closed_) return Ran::kClosed;
        if (!gameQ_.empty()) {
          frame = std::move(gameQ_.front());
          gameQ_.pop_front();
          game = true;
        } else if (!sendQ_.empty()) {
          frame = std::move(sendQ_.front());
          sendQ_.pop_front();
        } else {
          scheduled_ = false;
          return Ran::kIdle;
        }
      }
      if (!write(frame, game)) return Ran::kFailed;
    }
    return Ran::kMore;
  }

  // Ends the sender: queued frames are dropped, later ones refused.
  void Close();

  size_t queued() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<uint8_t>> sendQ_;
  std::deque<std::vector<uint8_t>> gameQ_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace udpgw
