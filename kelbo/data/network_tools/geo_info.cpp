/*
 * Builds a GeoInfo from the service's JSON object, rejecting values of the wrong type, and joins
 * its city and country for display.
 */
#include "kelbo/data/network_tools/geo_info.h"

#include <array>
#include <optional>

namespace kelbo::app {

namespace {

// Treats a missing key and a null alike. Any other type throws with the key and the type found: 12
// under "regionName" gives "is not text but number".
std::optional<std::string> textOrNull(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw GeoInfoFormatError(std::string("GeoInfo: \"") + key + "\" is not text but " +
                             it->type_name());
  }
  return it->get<std::string>();
}

}  // namespace

GeoInfo GeoInfo::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) {
    throw GeoInfoFormatError(std::string("GeoInfo: the answer is not an object but ") +
                             object.type_name());
  }
  GeoInfo info;
  info.query = textOrNull(object, "query").value_or("");
  info.country = textOrNull(object, "country").value_or("");
  info.countryCode = textOrNull(object, "countryCode").value_or("");
  // Checked although not kept: an answer that gets these wrong is not one we trust.
  textOrNull(object, "regionName");
  info.city = textOrNull(object, "city").value_or("");
  textOrNull(object, "isp");
  return info;
}

// "Paris" and "France" give "Paris, France"; with one empty the other stands alone, and with both
// empty the result is "".
std::string GeoInfo::cityCountry() const {
  if (!city.empty() && !country.empty()) return city + ", " + country;
  if (city.empty()) return country;
  return city;
}

}  // namespace kelbo::app
