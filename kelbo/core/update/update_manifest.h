// The update manifest that the product website publishes for this platform, and what this
// build makes of it. Both are values; decoding a hostile document fails with
// UpdateManifestError and never crashes.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelbo::app {

// A manifest that cannot be decoded (not an object, a key of the wrong type).
class UpdateManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Integer text as the manifest and the build number are read: blanks around it, one optional
// sign, then decimal digits, or hexadecimal digits after "0x"/"0X". None for anything else,
// including a value outside 64 bits.
std::optional<std::int64_t> parseBuildInteger(std::string_view text);

struct UpdateManifest {
  std::int64_t minBuild = 0;
  std::int64_t latestBuild = 0;
  std::string latestVersion;
  std::string downloadUrl;

  // Reads "minBuild", "latestBuild", "latestVersion" and "downloadUrl"; other keys are
  // ignored. A "downloadUrl" that is absent, empty or not an http or https address with a
  // host becomes `websiteBaseUrl` + "/download/linux".
  // Throws UpdateManifestError when `object` is not an object or when "latestVersion" or
  // "downloadUrl" is neither text nor null.
  static UpdateManifest fromJson(const nlohmann::json& object, std::string_view websiteBaseUrl);

  // "UpdateManifest(min=100 latest=130 version=2.4.0)"
  std::string toString() const;

  friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

struct UpdateStatus {
  bool required = false;   // this build is older than the manifest's minimum build
  bool available = false;  // this build is older than the manifest's latest build
  std::int64_t latestBuild = 0;
  std::string latestVersion;
  std::string downloadUrl;

  // The status before a check and after a failed one.
  static UpdateStatus allFalse() { return {}; }

  // "UpdateStatus(required=false available=true latest=2.4.0)"
  std::string toString() const;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

}  // namespace kelbo::app
