// One answer of the public IP-geolocation service: the address the machine's traffic comes
// from and where the service places it.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace kelbo::app {

// An answer whose shape is not the one the lookup reads (not an object, a key of the wrong
// type).
class GeoInfoFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GeoInfo {
  std::string query;        // the public address
  std::string country;      // the country's name
  std::string countryCode;  // normally two letters
  std::string city;

  // Reads "query", "country", "countryCode", "regionName", "city" and "isp"; each must be text
  // or null (a missing key is null, which becomes ""). Throws GeoInfoFormatError otherwise.
  static GeoInfo fromJson(const nlohmann::json& object);

  // "City, Country", or whichever of the two is known.
  std::string cityCountry() const;
  // The city, else the country.
  const std::string& locationLabel() const { return city.empty() ? country : city; }

  bool operator==(const GeoInfo&) const = default;
};

}  // namespace kelbo::app
