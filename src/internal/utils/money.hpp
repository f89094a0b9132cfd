#pragma once
// Money in integer cents. Amounts arrive as PostgreSQL NUMERIC text or as a
// JSON number's own text and leave as JSON numbers with at most two decimals;
// no amount ever passes through a double on the way in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "internal/utils/result.hpp"

namespace utils {

// ParseCents reads a decimal text ("19.9", "19.90", "-3", "1.5e1", "0.10")
// into cents. It fails on anything else, on a value with a non-zero digit
// past the second decimal ("19.999") and on a value beyond +-9e16 cents.
Result<std::int64_t> ParseCents(std::string_view text);

// StoredCents reads an amount the database gave back (a NUMERIC column's
// text) into cents. Such a text that is not an amount is a fault, never 0:
// it throws std::invalid_argument with ParseCents's error text, so that the
// statement or row being read fails as any other database fault does.
std::int64_t StoredCents(std::string_view numeric);

// CentsText writes cents as a plain decimal with two decimals ("19.90",
// "-0.05"), the form to bind to a NUMERIC parameter.
std::string CentsText(std::int64_t cents);

// CentsToJSON is the JSON number of an amount: whole reais as an integer
// (20), otherwise the shortest decimal with at most two decimals (19.9, 19.99).
nlohmann::json CentsToJSON(std::int64_t cents);

// JSONBody is a parsed request body that remembers the text of every
// fractional number, keyed by its JSON pointer ("/preco", "/itens/0/valor").
struct JSONBody {
  nlohmann::json value;
  std::unordered_map<std::string, std::string> number_text;

  // NumberText is the number at pointer exactly as the client wrote it (an
  // integer's text is its value); nullopt when the pointer names no number.
  std::optional<std::string> NumberText(const std::string& pointer) const;

  // Cents reads the number at pointer as an amount (see ParseCents); it fails
  // when the member is absent, not a number, or not an amount.
  Result<std::int64_t> Cents(const std::string& pointer) const;
};

// ParseJSONBody parses text as JSON (a later duplicate key wins); the error
// text is the parser's.
Result<JSONBody> ParseJSONBody(std::string_view text);

}  // namespace utils
