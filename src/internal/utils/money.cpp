/*
 * Converts amounts between decimal text, integer cents and JSON, and parses JSON bodies while
 * keeping the source text of their fractional numbers. Decimal text is split into sign, digits and
 * exponent, the decimal point is moved over the digit string, and only the finished run of cents
 * digits becomes an integer. The body parser feeds a builder that fills the document and, beside
 * it, a map from JSON pointer to number text. Reading an amount from a body goes back through that
 * map, so a fraction reaches the cents reader as it was written and not through a double.
 */
#include "internal/utils/money.hpp"

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "internal/utils/format.hpp"

namespace utils {

namespace {

constexpr std::int64_t kMaxCents = 90'000'000'000'000'000;  // 9e16

// An empty text is not a number, which is what makes SplitDecimal refuse "1.", ".5" and a lone
// "-".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool AllZeros(std::string_view s) {
  for (char c : s)
    if (c != '0') return false;
  return true;
}

Error NotAnAmount(std::string_view text) { return Error("valor inválido: " + std::string(text)); }

// Splits "-12.34e5" into sign, integer digits, fraction digits and exponent.
struct DecimalParts {
  bool negative = false;
  std::string_view whole, fraction;
  long exponent = 0;
};

// The views in the result point into `text`, so they are valid only as long as it is.
std::optional<DecimalParts> SplitDecimal(std::string_view text) {
  DecimalParts p;
  std::string_view s = text;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    p.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string_view exp;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    exp = s.substr(e + 1);
    s = s.substr(0, e);
  }
  if (auto dot = s.find('.'); dot != std::string_view::npos) {
    p.whole = s.substr(0, dot);
    p.fraction = s.substr(dot + 1);
    if (!AllDigits(p.fraction)) return std::nullopt;
  } else {
    p.whole = s;
  }
  if (!AllDigits(p.whole)) return std::nullopt;
  // The second test catches an "e" with nothing after it: "5e" leaves `exp` empty, and the digit
  // check below then refuses it.
  if (!exp.empty() || text.find_first_of("eE") != std::string_view::npos) {
    std::string_view digits = exp;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!AllDigits(digits)) return std::nullopt;
    if (digits.size() > 6) digits = digits.substr(digits.size() - 6);  // |exp| far beyond any amount
    p.exponent = std::strtol(std::string(digits).c_str(), nullptr, 10) * (neg ? -1 : 1);
  }
  return p;
}

}  // namespace

Result<std::int64_t> ParseCents(std::string_view text) {
  auto parts = SplitDecimal(text);
  if (!parts) return NotAnAmount(text);
  const std::string digits = std::string(parts->whole) + std::string(parts->fraction);
  // Zero is answered before the point is placed, so "0e-9" is 0 and not refused for digits past
  // the second decimal; "-0" also gives plain 0.
  if (AllZeros(digits)) return std::int64_t{0};
  // Position of the decimal point inside `digits`, moved two places right for cents.
  const long point = static_cast<long>(parts->whole.size()) + parts->exponent + 2;
  if (point <= 0) return NotAnAmount(text);  // every digit lies past the second decimal
  std::string cents_digits;
  // "19.9" has digits "199" and point 2+0+2 = 4, so one zero is added: "1990". "1.5e1" has digits
  // "15" and point 1+1+2 = 4, giving "1500". In the other branch "19.990" has digits "19990" and
  // point 4: the tail "0" may be dropped, while the "9" of "19.999" may not.
  if (point >= static_cast<long>(digits.size())) {
    // Refuses a large exponent before a string of that many zeros is built.
    if (point > 40) return NotAnAmount(text);
    cents_digits = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    if (!AllZeros(std::string_view(digits).substr(static_cast<size_t>(point)))) return NotAnAmount(text);
    cents_digits = digits.substr(0, static_cast<size_t>(point));
  }
  // Leading zeros go first, so that the length below measures the size of the number and
  // "00019.90" is not penalised for its padding.
  const auto first = cents_digits.find_first_not_of('0');
  if (first == std::string::npos) return std::int64_t{0};
  cents_digits.erase(0, first);
  // Seventeen digits stay below 1e17, well inside 64 bits, so strtoll cannot overflow; the exact
  // limit is tested on the value afterwards.
  if (cents_digits.size() > 17) return NotAnAmount(text);
  const std::int64_t value = std::strtoll(cents_digits.c_str(), nullptr, 10);
  if (value > kMaxCents) return NotAnAmount(text);
  return parts->negative ? -value : value;
}

std::int64_t StoredCents(std::string_view numeric) {
  auto c = ParseCents(numeric);
  if (!c.ok()) throw std::invalid_argument(c.error().message);
  return *c;
}

std::string CentsText(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negating as unsigned is defined even for the smallest int64. The sign is printed apart because
  // -5 / 100 is 0 and would lose it: -5 becomes "-0.05".
  const unsigned long long abs = negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  return Format("%s%llu.%02llu", negative ? "-" : "", abs / 100, abs % 100);
}

nlohmann::json CentsToJSON(std::int64_t cents) {
  if (cents % 100 == 0) return cents / 100;
  // The quotient of two exact integers is the double nearest to the decimal,
  // and the JSON writer prints the shortest text that reads back to it.
  return static_cast<double>(cents) / 100.0;
}

namespace {

// Escapes a key as JSON Pointer requires, so that "a/b" becomes "a~1b" and cannot be confused with
// member "b" inside "a". Going character by character keeps the "~" it writes from being escaped
// again.
std::string EscapePointerToken(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Builds the document like the library's own parser, noting the text of each
// fractional number under its JSON pointer.
class KeepingBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Keeps a reference: `out` must outlive the builder, and its value is filled while parsing runs.
  explicit KeepingBuilder(JSONBody& out) : out_(out) {}

  bool null() override { Place(nullptr); return true; }
  bool boolean(bool v) override { Place(v); return true; }
  bool number_integer(number_integer_t v) override { Place(v); return true; }
  bool number_unsigned(number_unsigned_t v) override { Place(v); return true; }
  bool number_float(number_float_t v, const string_t& text) override {
    // The pointer is taken before Place: inside an array the next index is the current size, which
    // Place increases. An integer too large for 64 bits also arrives here, so its text is kept
    // too.
    out_.number_text[NextPointer()] = text;
    Place(v);
    return true;
  }
  bool string(string_t& v) override { Place(std::move(v)); return true; }
  bool binary(binary_t& v) override { Place(nlohmann::json::binary(std::move(v))); return true; }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool key(string_t& k) override { key_ = k; return true; }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  // Returning false makes sax_parse stop and return false; ParseJSONBody then reads the saved
  // text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  std::string NextToken() const {
    if (stack_.empty()) return {};
    const nlohmann::json& parent = *stack_.back();
    return parent.is_object() ? EscapePointerToken(key_) : std::to_string(parent.size());
  }

  std::string NextPointer() const {
    std::string p;
    for (const auto& t : tokens_) p += "/" + t;
    if (!stack_.empty()) p += "/" + NextToken();
    return p;
  }

  // Puts a value where the parser stands: as the root, under the last key read, or at the end of
  // the open array. Assigning through parent[key_] is what lets a later duplicate key replace the
  // earlier one. The returned address is what Open pushes on the stack.
  nlohmann::json* Place(nlohmann::json v) {
    if (stack_.empty()) {
      out_.value = std::move(v);
      return &out_.value;
    }
    nlohmann::json& parent = *stack_.back();
    if (parent.is_object()) {
      nlohmann::json& slot = parent[key_];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }

  bool Open(nlohmann::json container) {
    // Taken before Place for the same reason as in number_float: the third element of an array
    // must get token "2", its size before the insertion.
    std::string token = NextToken();
    nlohmann::json* placed = Place(std::move(container));
    // The root has no token, so tokens_ stays one entry shorter than stack_.
    if (!stack_.empty()) tokens_.push_back(std::move(token));
    stack_.push_back(placed);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    // Empty only when the root itself closes. key_ needs no restoring, since the parser reports a
    // key before each member's value.
    if (!tokens_.empty()) tokens_.pop_back();
    return true;
  }

  JSONBody& out_;
  // Open containers, outermost first, as addresses inside out_.value. They stay valid because a
  // parent gets no new element while a child is open, so its storage does not move under the
  // child.
  std::vector<nlohmann::json*> stack_;
  std::vector<std::string> tokens_;  // pointer tokens of the open containers below the root
  std::string key_;
  std::string error_;
};

}  // namespace

Result<JSONBody> ParseJSONBody(std::string_view text) {
  JSONBody body;
  KeepingBuilder builder(body);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  if (!ok) return Error(builder.error().empty() ? "JSON inválido" : builder.error());
  return body;
}

std::optional<std::string> JSONBody::NumberText(const std::string& pointer) const {
  const nlohmann::json* node = nullptr;
  // at() throws for a malformed pointer, a missing member or an index out of range; each of these
  // means there is no number.
  try {
    node = &value.at(nlohmann::json::json_pointer(pointer));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The type of the final value decides before the map is asked. After {"a":1.5,"a":2} the map
  // still holds "1.5" under "/a", but the value is the integer 2 and its own text is returned.
  if (node->is_number_float()) {
    auto it = number_text.find(pointer);
    if (it != number_text.end()) return it->second;
    return node->dump();
  }
  if (node->is_number_integer()) return node->dump();
  // A string is not a number here, even one that reads "19.90".
  return std::nullopt;
}

Result<std::int64_t> JSONBody::Cents(const std::string& pointer) const {
  auto text = NumberText(pointer);
  if (!text) return Error("valor ausente ou não numérico: " + pointer);
  return ParseCents(*text);
}

}  // namespace utils
