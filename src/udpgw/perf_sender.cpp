/*
 * Queues answer frames under one lock and uses a flag to keep at most one sender run scheduled per
 * client.
 */
#include "udpgw/perf_sender.hpp"

namespace udpgw {

perfSender::Queued perfSender::Enqueue(std::vector<uint8_t> frame, bool game) {
  std::lock_guard lock(mu_);
  if (closed_) return Queued::kDropped;
  if (game && gameQ_.size() < kGameSendCap) {
    gameQ_.push_back(std::move(frame));
  } else if (sendQ_.size() < kSendCap) {
    sendQ_.push_back(std::move(frame));
  } else {
    return Queued::kDropped;
  }
  if (scheduled_) return Queued::kQueued;
  // Stays set until Run finds both queues empty, so frames added meanwhile schedule no second run.
  scheduled_ = true;
  return Queued::kSchedule;
}

void perfSender::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  sendQ_.clear();
  gameQ_.clear();
}

size_t perfSender::queued() const {
  std::lock_guard lock(mu_);
  return sendQ_.size() + gameQ_.size();
}

}  // namespace udpgw
