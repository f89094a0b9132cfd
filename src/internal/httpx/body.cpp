/*
 * Reads a JSON object body and hands out its members as typed optionals. Read fetches the body
 * from the request and passes it to Parse, and the accessors then look members up through Member.
 * An empty optional can mean absent, null or wrong, so callers using the non-const accessors must
 * check ok(), and bad_amount() after Cents, once they have read their members. The const map
 * readers leave those flags alone and report a wrong type by returning none.
 */
#include "internal/httpx/body.hpp"

#include <limits>

namespace httpx {

namespace {

// Characters of a UTF-8 text (the parser has checked the encoding).
size_t CharCount(const std::string& s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so "é" (C3 A9) adds 1,
  // for its lead byte.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The member's value when it has the type `is` checks; a member of another
// type marks the body bad.
template <class T>
std::optional<T> Typed(const nlohmann::json* m, bool (nlohmann::json::*is)() const noexcept, bool& bad) {
  if (m == nullptr) return std::nullopt;
  // The check comes first because get throws on a mismatched type, and a wrong member must only
  // mark the body bad.
  if (!(m->*is)()) {
    bad = true;
    return std::nullopt;
  }
  return m->get<T>();
}

}  // namespace

std::optional<Fields> Fields::Read(Request& req) {
  auto body = req.Body();
  if (!body.ok()) return std::nullopt;
  return Parse(*body);
}

std::optional<Fields> Fields::Parse(std::string_view body) {
  auto parsed = utils::ParseJSONBody(body);
  if (!parsed.ok() || !parsed->value.is_object()) return std::nullopt;
  return Fields(std::move(parsed).value());
}

const nlohmann::json* Fields::Member(const char* key) const {
  auto it = body_.value.find(key);
  // Null is folded into absent here, so the accessors built on Member need no null case of their
  // own.
  if (it == body_.value.end() || it->is_null()) return nullptr;
  return &*it;
}

bool Fields::Has(const char* key) const { return Member(key) != nullptr; }

std::optional<std::string> Fields::Text(const char* key) {
  return Typed<std::string>(Member(key), &nlohmann::json::is_string, bad_);
}

std::optional<std::string> Fields::BoundedText(const char* key, size_t max_chars) {
  auto s = Text(key);
  if (!s) return std::nullopt;
  // The cap counts characters, not bytes: with max_chars 4, "ação" passes although it takes 6
  // bytes.
  if (s->find('\0') != std::string::npos || CharCount(*s) > max_chars) {
    bad_ = true;
    return std::nullopt;
  }
  return s;
}

std::optional<std::int64_t> Fields::Int(const char* key, std::int64_t lo, std::int64_t hi) {
  const auto* m = Member(key);
  if (m == nullptr) return std::nullopt;
  std::optional<std::int64_t> n;
  // The unsigned case must come first, because is_number_integer is also true for unsigned values.
  // 9223372036854775808 is one above the int64 maximum, so n stays empty and the body is marked
  // bad instead of the value wrapping negative. A fraction such as 1.5 enters neither branch and
  // ends the same way.
  if (m->is_number_unsigned()) {
    auto u = m->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) n = static_cast<std::int64_t>(u);
  } else if (m->is_number_integer()) {
    n = m->get<std::int64_t>();
  }
  if (!n || *n < lo || *n > hi) {
    bad_ = true;
    return std::nullopt;
  }
  return n;
}

std::optional<std::int32_t> Fields::Int32(const char* key) {
  auto v = Int(key, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (!v) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

std::optional<std::int64_t> Fields::Int64(const char* key) {
  return Int(key, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

std::optional<bool> Fields::Bool(const char* key) {
  return Typed<bool>(Member(key), &nlohmann::json::is_boolean, bad_);
}

std::optional<std::int64_t> Fields::Cents(const char* key) {
  const auto* m = Member(key);
  if (m == nullptr) return std::nullopt;
  if (!m->is_number()) {
    bad_ = true;
    return std::nullopt;
  }
  auto c = body_.Cents(std::string("/") + key);
  if (!c.ok()) {
    // Only bad_amount_ is set here, so ok() stays true and a caller that checks ok() alone would
    // take the amount for absent.
    bad_amount_ = true;
    return std::nullopt;
  }
  return *c;
}

std::optional<std::vector<std::string>> Fields::Texts(const char* key) {
  const auto* m = Member(key);
  if (m == nullptr) return std::nullopt;
  std::vector<std::string> out;
  bool good = m->is_array();
  // The first element that is not a string ends the loop and the whole list is dropped. An empty
  // array is good and gives an empty list, not none.
  for (size_t i = 0; good && i < m->size(); ++i) {
    good = (*m)[i].is_string();
    if (good) out.push_back((*m)[i].get<std::string>());
  }
  if (!good) {
    bad_ = true;
    return std::nullopt;
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Fields::Strings(std::initializer_list<const char*> keys) const {
  return Strings(std::vector<std::string>(keys.begin(), keys.end()));
}

std::optional<std::map<std::string, std::string>> Fields::Strings(const std::vector<std::string>& keys) const {
  std::map<std::string, std::string> out;
  for (const auto& k : keys) {
    const auto* m = Member(k.c_str());
    if (m == nullptr) {
      out[k] = "";
    } else if (m->is_string()) {
      out[k] = m->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Fields::AllStrings() const {
  std::map<std::string, std::string> out;
  // This walks the object directly and not through Member, so a null member fails the whole read,
  // where Strings would give "" for it. An empty object gives an empty map.
  for (const auto& [k, v] : body_.value.items()) {
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Fields::ReadStrings(Request& req,
                                                                     std::initializer_list<const char*> keys) {
  auto f = Read(req);
  if (!f) return std::nullopt;
  return f->Strings(keys);
}

}  // namespace httpx
