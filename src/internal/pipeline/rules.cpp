/*
 * Decodes JSON rule text into Handler values and finds the first one that fits a payload.
 * DecodeRules parses the text, then ReadObject hands each known member to a lambda that fills one
 * field; a wrong type throws DecodeError, which DecodeRules turns back into an error result.
 * Manager's constructor only stores the path, so rules appear after loadFromFile, which GetManager
 * runs on first use. The list is replaced under an exclusive lock and read under a shared one.
 */
#include "internal/pipeline/rules.hpp"

#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/utils/format.hpp"
#include "internal/utils/no_destructor.hpp"

namespace pipeline {

namespace {

using Json = nlohmann::ordered_json;

// DecodeError carries a decoding failure out of the nested field readers.
struct DecodeError {
  std::string message;
};

// Never returns: the readers rely on the throw to stop before they convert a value of the wrong
// type.
void Fail(const std::string& key, const char* want) {
  throw DecodeError{"cannot decode " + key + " as " + want};
}

void ReadString(const Json& v, const std::string& key, std::string& out) {
  // Null leaves the field as it stands, which is its default unless an earlier duplicate of the
  // key has set it.
  if (v.is_null()) return;
  if (!v.is_string()) Fail(key, "string");
  out = v.get<std::string>();
}

void ReadBool(const Json& v, const std::string& key, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Fail(key, "bool");
  out = v.get<bool>();
}

// Integers only (no fraction, no exponent form), within the range of int.
void ReadInt(const Json& v, const std::string& key, int& out) {
  if (v.is_null()) return;
  // is_number_integer is also true for unsigned values, and the parser stores integers without a
  // minus sign as unsigned. So -5 is handled here and 5 in the branch below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto n = v.get<long long>();
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) Fail(key, "int");
    out = static_cast<int>(n);
    return;
  }
  if (v.is_number_unsigned()) {
    auto n = v.get<unsigned long long>();
    // The limit is cast to the unsigned type so that both sides compare alike: 2147483647 passes,
    // 2147483648 fails.
    if (n > static_cast<unsigned long long>(std::numeric_limits<int>::max())) Fail(key, "int");
    out = static_cast<int>(n);
    return;
  }
  Fail(key, "int");
}

// Visits the members of an object, matching each key to a field without
// regard to letter case; members come in file order, so a later duplicate wins.
template <class Fields>
void ReadObject(const Json& v, const std::string& what, const Fields& fields) {
  // A null object sets nothing, so a null entry in the "pipeline" list still becomes a Handler,
  // one with default fields and therefore disabled.
  if (v.is_null()) return;
  if (!v.is_object()) Fail(what, "object");
  for (const auto& [key, value] : v.items()) {
    // Only the file's key is lowered, so the names in a FieldMap must be written in lower case:
    // "waitFor" is found as "waitfor", and a map entry spelled "waitFor" would never be found.
    auto it = fields.find(utils::ToLower(key));
    if (it != fields.end()) it->second(value);
  }
}

using FieldMap = std::map<std::string, std::function<void(const Json&)>>;

ExtraExchange ReadExchange(const Json& v) {
  ExtraExchange ex;
  FieldMap fields{
      {"waitfor", [&](const Json& j) { ReadString(j, "waitFor", ex.WaitFor); }},
      {"send", [&](const Json& j) { ReadString(j, "send", ex.Send); }},
  };
  ReadObject(v, "extraExchanges[]", fields);
  return ex;
}

Handler ReadHandler(const Json& v) {
  Handler h;
  FieldMap fields{
      {"id", [&](const Json& j) { ReadInt(j, "id", h.ID); }},
      {"name", [&](const Json& j) { ReadString(j, "name", h.Name); }},
      {"type", [&](const Json& j) { ReadString(j, "type", h.Type); }},
      {"match", [&](const Json& j) { ReadString(j, "match", h.Match); }},
      {"response", [&](const Json& j) { ReadString(j, "response", h.Response); }},
      {"port", [&](const Json& j) { ReadString(j, "port", h.Port); }},
      {"timeout", [&](const Json& j) { ReadInt(j, "timeout", h.Timeout); }},
      {"priority", [&](const Json& j) { ReadInt(j, "priority", h.Priority); }},
      {"enabled", [&](const Json& j) { ReadBool(j, "enabled", h.Enabled); }},
      {"logheaders", [&](const Json& j) { ReadBool(j, "logHeaders", h.LogHeaders); }},
      {"waitbanner", [&](const Json& j) { ReadBool(j, "waitBanner", h.WaitBanner); }},
      {"extraexchanges",
       [&](const Json& j) {
         // Emptied first so that a duplicate key replaces the earlier list instead of adding to
         // it; a null then leaves it empty.
         h.ExtraExchanges.clear();
         if (j.is_null()) return;
         if (!j.is_array()) Fail("extraExchanges", "list");
         for (const auto& e : j) h.ExtraExchanges.push_back(ReadExchange(e));
       }},
  };
  ReadObject(v, "pipeline[]", fields);
  return h;
}

}  // namespace

utils::Result<std::vector<Handler>> DecodeRules(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return utils::Error(std::string("invalid JSON: ") + e.what());
  }
  std::vector<Handler> rules;
  int version = 0;
  // DecodeError does not derive from std::exception and needs a handler of its own. One bad value
  // anywhere drops the rules read so far, as they are returned only after the whole document has
  // decoded.
  try {
    FieldMap fields{
        {"version", [&](const Json& j) { ReadInt(j, "version", version); }},
        {"pipeline",
         [&](const Json& j) {
           // As with extraExchanges, a repeated "pipeline" key starts the list afresh.
           rules.clear();
           if (j.is_null()) return;
           if (!j.is_array()) Fail("pipeline", "list");
           for (const auto& r : j) rules.push_back(ReadHandler(r));
         }},
    };
    ReadObject(doc, "file", fields);
  } catch (const DecodeError& e) {
    return utils::Error(e.message);
  }
  return rules;
}

Manager::Manager(std::string filePath) : filePath_(std::move(filePath)) {}

// The new list starts empty and is filled only when opening, reading and decoding all succeed. Any
// failure therefore also clears rules held from an earlier load.
void Manager::loadFromFile() {
  std::vector<Handler> loaded;
  std::ifstream in(filePath_, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad()) {
      auto decoded = DecodeRules(text.str());
      if (decoded.ok()) loaded = std::move(decoded).value();
    }
  }
  // Taken only now, so readers wait for the move and not for file access or decoding.
  std::unique_lock lock(mu_);
  handlers_ = std::move(loaded);
}

bool Manager::IsEmpty() const {
  std::shared_lock lock(mu_);
  return handlers_.empty();
}

// File order alone decides between several fitting rules; Priority is not consulted. The copy
// stays valid after the lock is released, even if the list is replaced.
std::optional<Handler> Manager::Match(std::string_view payload) const {
  std::shared_lock lock(mu_);
  for (const auto& h : handlers_) {
    if (!h.Enabled) continue;
    if (h.Match == "*") return h;
    // An empty Match is ruled out first because find would report it at position 0 of every
    // payload.
    if (!h.Match.empty() && payload.find(h.Match) != std::string_view::npos) return h;
  }
  return std::nullopt;
}

// The second static exists for its side effect: its initialiser loads the file once the manager
// has been built. Later calls only return the reference, so edits to the file are not picked up
// here.
Manager& GetManager() {
  static utils::NoDestructor<Manager> manager(std::string(".pipeline.json"));
  // Function-local static initialisation runs once; concurrent callers wait.
  [[maybe_unused]] static const bool loaded = (manager->loadFromFile(), true);
  return *manager;
}

}  // namespace pipeline
