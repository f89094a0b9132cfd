#pragma once
// Replies and body reading of the store and notification package: JSON with
// the content type "application/json", the text followed by a line feed.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpx/http.hpp"

namespace loja {

httpx::Response jsonOK(const nlohmann::ordered_json& v);
httpx::Response jsonCreated(const nlohmann::ordered_json& v);
httpx::Response jsonErr(int status, const std::string& mensagem);

// LerCampos decodes a JSON object and the listed keys as texts (absent or
// null: ""); any other type of a listed key, or a body that is not an
// object, fails as a typed decoder would.
std::optional<std::map<std::string, std::string>> LerCampos(const std::string& body,
                                                            const std::vector<std::string>& chaves);

}  // namespace loja
