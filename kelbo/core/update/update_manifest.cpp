#include "kelbo/core/update/update_manifest.h"

#include <fmt/format.h>
#include <glib.h>

#include <cctype>
#include <limits>

namespace kelbo::app {
namespace {

constexpr std::string_view kDownloadPath = "/download/linux";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

int digitValue(char c, int radix) {
  int v = -1;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'f')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    v = c - 'A' + 10;
  return v < radix ? v : -1;
}

// A build field: an integer number as it is; any other value by its text, which for a
// fraction, a boolean or a structure never parses. Absent and null read as empty text.
std::int64_t readBuild(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
      return static_cast<std::int64_t>(u);
    }
    return it->get<std::int64_t>();
  }
  if (it->is_string()) return parseBuildInteger(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// A text field that may also be absent or null; any other type refuses the whole manifest.
std::optional<std::string> readText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw UpdateManifestError(fmt::format("\"{}\" is a {}, not a text", key, it->type_name()));
  }
  return it->get<std::string>();
}

// The download address comes from the network and is handed to the desktop's opener: only a
// web page may be opened from it, never a local file or another program's link scheme.
bool IsWebAddress(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool web =
      scheme != nullptr && host != nullptr && *host != '\0' &&
      (g_ascii_strcasecmp(scheme, "https") == 0 || g_ascii_strcasecmp(scheme, "http") == 0);
  g_uri_unref(uri);
  return web;
}

}  // namespace

std::optional<std::int64_t> parseBuildInteger(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int radix = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number so that the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (char c : text) {
    const int d = digitValue(c, radix);
    if (d < 0) return std::nullopt;
    if (value < (kMin + d) / radix) return std::nullopt;
    value = value * radix - d;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

UpdateManifest UpdateManifest::fromJson(const nlohmann::json& object,
                                        std::string_view websiteBaseUrl) {
  if (!object.is_object()) {
    throw UpdateManifestError(
        fmt::format("the manifest is a {}, not an object", object.type_name()));
  }
  UpdateManifest m;
  const auto download = readText(object, "downloadUrl");
  m.downloadUrl = download && IsWebAddress(*download)
                      ? *download
                      : std::string(websiteBaseUrl) + std::string(kDownloadPath);
  m.minBuild = readBuild(object, "minBuild");
  m.latestBuild = readBuild(object, "latestBuild");
  m.latestVersion = readText(object, "latestVersion").value_or("");
  return m;
}

std::string UpdateManifest::toString() const {
  return fmt::format("UpdateManifest(min={} latest={} version={})", minBuild, latestBuild,
                     latestVersion);
}

std::string UpdateStatus::toString() const {
  return fmt::format("UpdateStatus(required={} available={} latest={})", required, available,
                     latestVersion);
}

}  // namespace kelbo::app
