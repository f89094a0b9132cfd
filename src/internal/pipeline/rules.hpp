#pragma once
// The operator's payload rules (.pipeline.json): which client payloads get a
// scripted reply, which exchanges follow, and how the stream then reaches the
// SSH server. Read once per process; a missing or malformed file means no rules.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/utils/result.hpp"

namespace pipeline {

// One further read-then-reply step after a rule's response.
struct ExtraExchange {
  std::string WaitFor;  // pattern the client's next payload must contain; "" or "*" accepts any
  std::string Send;     // reply, with the same markers as Handler::Response; "" sends nothing

  bool operator==(const ExtraExchange&) const = default;
};

// One rule of the file. Every key is optional; a missing key (or null) gives
// the zero value.
struct Handler {
  int ID = 0;
  std::string Name;
  std::string Type;
  std::string Match;
  std::string Response;
  std::string Port;
  int Timeout = 0;
  int Priority = 0;
  bool Enabled = false;
  bool LogHeaders = false;
  std::vector<ExtraExchange> ExtraExchanges;
  bool WaitBanner = false;

  bool operator==(const Handler&) const = default;
};

// DecodeRules decodes the text of a rules file into its "pipeline" list.
// Key names match without regard to letter case, unknown keys are ignored,
// null stands for the zero value; a syntax error or a value of the wrong type
// is an error (the whole file then counts as absent).
utils::Result<std::vector<Handler>> DecodeRules(std::string_view text);

// Manager holds the rules in file order. Safe for concurrent readers.
class Manager {
 public:
  explicit Manager(std::string filePath);

  // Reads and decodes the file; on any failure the manager keeps no rules and
  // nothing is reported.
  void loadFromFile();

  // True when no rules are held.
  bool IsEmpty() const;

  // The first enabled rule whose Match is "*" or occurs in the payload
  // (case-sensitive), as a copy; none when no rule matches.
  std::optional<Handler> Match(std::string_view payload) const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<Handler> handlers_;
  const std::string filePath_;
};

// The process-wide manager over ".pipeline.json" in the working directory,
// loaded exactly once by the first caller (later callers wait for it).
Manager& GetManager();

}  // namespace pipeline
