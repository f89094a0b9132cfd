/*
 * Stamps each event with the time and hands it to Append, the one place that changes the vector.
 * Append and Snapshot take the same mutex, so a reader gets a consistent copy and can pass its
 * entries to ToJSON without holding up writers.
 */
#include "internal/pipeline/connlog.hpp"

#include <chrono>
#include <ctime>
#include <utility>

#include "internal/utils/format.hpp"
#include "internal/utils/no_destructor.hpp"

namespace pipeline {

namespace {

// The current local time of day as "HH:MM:SS.mmm".
std::string TimeOfDay() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  // Uses the same instant as secs, so seconds and milliseconds cannot disagree; 12345 ms since the
  // epoch gives 345.
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return utils::Format("%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                       static_cast<int>(ms));
}

}  // namespace

nlohmann::ordered_json ToJSON(const ConnEntry& e) {
  nlohmann::ordered_json j{{"time", e.Time}, {"tag", e.Tag}, {"ip", e.IP}, {"message", e.Message}};
  if (!e.Handler.empty()) j["handler"] = e.Handler;
  if (!e.Details.empty()) j["details"] = e.Details;
  return j;
}

ConnLog::ConnLog() { entries_.reserve(maxSize_); }

void ConnLog::Append(ConnEntry e) {
  std::lock_guard lock(mu_);
  // Erasing from the front shifts the remaining entries, so it is done in blocks: a full 500 drops
  // to 450, and the next 49 appends after this one erase nothing.
  if (entries_.size() >= maxSize_) {
    entries_.erase(entries_.begin(), entries_.begin() + kDropCount);
  }
  entries_.push_back(std::move(e));
}

void ConnLog::Add(const std::string& tag, const std::string& ip, const std::string& message) {
  Append(ConnEntry{TimeOfDay(), tag, ip, message, "", ""});
}

void ConnLog::AddWithDetails(const std::string& tag, const std::string& ip,
                             const std::string& message, const std::string& details) {
  Append(ConnEntry{TimeOfDay(), tag, ip, message, "", details});
}

void ConnLog::AddMatch(const std::string& ip, const std::string& name, const std::string& type) {
  Append(ConnEntry{TimeOfDay(), "MATCH", ip, name + " [" + type + "]", name, ""});
}

std::vector<ConnEntry> ConnLog::Snapshot() const {
  std::lock_guard lock(mu_);
  return entries_;
}

ConnLog& GetConnLog() {
  // C++ constructs a local static once, even when several threads make the first call together.
  static utils::NoDestructor<ConnLog> log;
  return *log;
}

}  // namespace pipeline
