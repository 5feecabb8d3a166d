/*
 * Wraps the JSON library so that bad text and mismatched types become values instead of
 * exceptions. Parsing yields an error, typed reads yield nullopt, and dumping replaces bytes it
 * cannot encode.
 */
#include "kelbo-engine/base/json.h"

namespace kelbo::base {

Result<Json> ParseJson(std::string_view text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports bad syntax by returning a discarded value, which must
  // not reach callers.
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

Result<OrderedJson> ParseOrderedJson(std::string_view text) {
  OrderedJson j = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Fail("invalid JSON");
  return j;
}

std::optional<std::string> GetString(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> GetInt(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  // No conversion between types: 3.0 is a floating-point number and the text "3" a string, so both
  // give nullopt.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<bool> GetBool(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// An indent of -1 keeps the text on one line, and `false` leaves non-ASCII characters unescaped.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace kelbo::base
