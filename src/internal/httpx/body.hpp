#pragma once
// The one reader of JSON object request bodies.
//
// A body is read strictly: it must be readable (within its cap), JSON and an
// object. Members are then read one by one: absent and null members read as
// none; a member of the wrong type (a fraction or an out-of-range number
// where a whole number is expected, a string where a boolean is, ...) marks
// the body bad (ok() false); unknown members are ignored. What differs from
// route to route is said by the accessor a route picks (bounds, length
// caps, whether an amount's fault is reported apart).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/http.hpp"
#include "internal/utils/money.hpp"

namespace httpx {

class Fields {
 public:
  // Read reads and parses the request body; none when it is unreadable (over
  // the cap), not JSON or not an object.
  static std::optional<Fields> Read(Request& req);
  // Parse does the same with a body at hand.
  static std::optional<Fields> Parse(std::string_view body);

  // False once an accessor met a member of the wrong type.
  bool ok() const { return !bad_; }
  // True once Cents met a number that is not an amount (more than two
  // decimals, a negative zero's sign lost).
  bool bad_amount() const { return bad_amount_; }

  // Whether the member is present and not null.
  bool Has(const char* key) const;

  // Any text.
  std::optional<std::string> Text(const char* key);
  // A text of at most max_chars characters and without NUL.
  std::optional<std::string> BoundedText(const char* key, size_t max_chars);
  // A whole number within [lo, hi] (a fraction or an exponent form is bad).
  std::optional<std::int64_t> Int(const char* key, std::int64_t lo, std::int64_t hi);
  // Int over the whole range of the type.
  std::optional<std::int32_t> Int32(const char* key);
  std::optional<std::int64_t> Int64(const char* key);
  std::optional<bool> Bool(const char* key);
  // An amount in cents from the number's own text; a non-number is bad, a
  // number that is not an amount sets bad_amount().
  std::optional<std::int64_t> Cents(const char* key);
  // A list of texts (a JSON array of strings).
  std::optional<std::vector<std::string>> Texts(const char* key);

  // The listed members as texts (absent or null: ""); none when one of them
  // holds another type, as a typed decoder would fail the whole body.
  std::optional<std::map<std::string, std::string>> Strings(std::initializer_list<const char*> keys) const;
  std::optional<std::map<std::string, std::string>> Strings(const std::vector<std::string>& keys) const;

  // Every member as a text; none when one of them holds another type.
  std::optional<std::map<std::string, std::string>> AllStrings() const;

  // Read, then Strings: none when either fails.
  static std::optional<std::map<std::string, std::string>> ReadStrings(Request& req,
                                                                       std::initializer_list<const char*> keys);

  const nlohmann::json& value() const { return body_.value; }

 private:
  explicit Fields(utils::JSONBody b) : body_(std::move(b)) {}
  const nlohmann::json* Member(const char* key) const;

  utils::JSONBody body_;
  bool bad_ = false;
  bool bad_amount_ = false;
};

}  // namespace httpx
