// JSON through nlohmann-json. ParseJson never throws: malformed text is an error value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kelbo-engine/base/error.h"

namespace kelbo::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

// Typed reads that never throw: nullopt when the key is absent or of another type.
std::optional<std::string> GetString(const Json& obj, const char* key);
std::optional<int64_t> GetInt(const Json& obj, const char* key);
std::optional<bool> GetBool(const Json& obj, const char* key);

// Compact text of `j` (one line). Invalid UTF-8 is replaced rather than thrown on.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);

}  // namespace kelbo::base
