#pragma once
// The connection log: an in-memory record of the classifier's decisions,
// bounded to 500 entries (the 50 oldest go when it is full). Never persisted.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pipeline {

struct ConnEntry {
  std::string Time;     // local time of day "HH:MM:SS.mmm"
  std::string Tag;      // CONNECT, INFO, REQUEST, MATCH, RESPONSE or ERROR
  std::string IP;       // the client host
  std::string Message;
  std::string Handler;  // rule name, MATCH entries only
  std::string Details;  // payload or response concerned
};

// Serialised form: "time", "tag", "ip", "message", and "handler" / "details"
// only when not empty.
nlohmann::ordered_json ToJSON(const ConnEntry& e);

class ConnLog {
 public:
  static constexpr size_t kMaxSize = 500;
  static constexpr size_t kDropCount = 50;

  ConnLog();

  void Add(const std::string& tag, const std::string& ip, const std::string& message);
  void AddWithDetails(const std::string& tag, const std::string& ip, const std::string& message,
                      const std::string& details);
  // A MATCH entry: message "<name> [<type>]", Handler = name.
  void AddMatch(const std::string& ip, const std::string& name, const std::string& type);

  // A copy of the entries, oldest first (diagnostics and tests).
  std::vector<ConnEntry> Snapshot() const;

 private:
  void Append(ConnEntry e);

  mutable std::mutex mu_;
  std::vector<ConnEntry> entries_;
  const size_t maxSize_ = kMaxSize;
};

// The process-wide connection log, created on first use.
ConnLog& GetConnLog();

}  // namespace pipeline
