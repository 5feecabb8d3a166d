/*
 * Selects the arguments that are links for this application, by parsing each one as a URI and
 * comparing its scheme and, for web links, its host.
 */
#include "launcher/links.h"

#include <glib.h>

#include <memory>

namespace kelbo::launcher {
namespace {

constexpr std::string_view kAppScheme = "kelbo";

// Folds ASCII letters only, so the result does not depend on the locale.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsAppLink(std::string_view arg, std::string_view link_host) {
  // GLib needs a terminated string, which a string_view does not promise.
  const std::string text(arg);
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(
      g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr), &g_uri_unref);
  // File paths, options and bare words have no scheme and end here.
  if (!uri) return false;
  const std::string_view scheme = g_uri_get_scheme(uri.get());
  if (EqualsIgnoringCase(scheme, kAppScheme)) return true;
  if (!EqualsIgnoringCase(scheme, "https") && !EqualsIgnoringCase(scheme, "http")) return false;
  const char* host = g_uri_get_host(uri.get());
  // The null test must come before host becomes a string_view. An empty link_host matches no web
  // link at all.
  return host != nullptr && !link_host.empty() && EqualsIgnoringCase(host, link_host);
}

std::vector<std::string> LinksIn(const std::vector<std::string>& args, std::string_view link_host) {
  std::vector<std::string> links;
  for (const auto& arg : args) {
    if (IsAppLink(arg, link_host)) links.push_back(arg);
  }
  return links;
}

}  // namespace kelbo::launcher
