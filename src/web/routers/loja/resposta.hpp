#pragma once
// Replies and body reading of the store and notification package: JSON with
// the content type "application/json", the text followed by a line feed.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpx/answer.hpp"
#include "internal/httpx/http.hpp"

namespace loja {

httpx::Response jsonOK(const nlohmann::ordered_json& v);
httpx::Response jsonCreated(const nlohmann::ordered_json& v);
// The error format of the store's and notifications' routes (their route
// table's data): {"erro": message} and a line feed, "application/json".
const httpx::ErrorFormat& Erros();

}  // namespace loja
