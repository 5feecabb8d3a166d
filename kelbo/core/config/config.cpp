/*
 * Builds the web site's page addresses and the support mail link from the build settings. Each
 * page function goes through pageUrl(), which joins the base, a language code settled by
 * siteLanguage() and the page's path.
 */
#include "kelbo/core/config/config.h"

#include <glib.h>

#include <algorithm>

#include "kelbo/core/config/build_web.h"

namespace kelbo::app {

namespace {

constexpr std::string_view kSupportSubject = "Kelbo — Support";

// `page` brings its own leading slash: "de" with "/terms" ends in "/de/terms", and an empty page
// ends in "/de".
std::string pageUrl(std::string_view code, std::string_view page) {
  std::string url(Config::websiteBase());
  url += '/';
  url += Config::siteLanguage(code);
  url += page;
  return url;
}

}  // namespace

std::string_view Config::websiteBase() { return build::kWebsiteBase; }
std::string_view Config::supportMail() { return build::kSupportMail; }

std::string_view Config::siteLanguage(std::string_view code) {
  // The comparison is exact, so "DE" or "de-AT" gets "en". A known code comes back as the caller's
  // own view and lives no longer than the caller's text.
  const bool known = std::find(kSiteLanguageCodes.begin(), kSiteLanguageCodes.end(), code) !=
                     kSiteLanguageCodes.end();
  return known ? code : std::string_view("en");
}

std::string Config::homeUrl(std::string_view code) { return pageUrl(code, ""); }
std::string Config::termsOfUseUrl(std::string_view code) { return pageUrl(code, "/terms"); }
std::string Config::privacyPolicyUrl(std::string_view code) { return pageUrl(code, "/privacy"); }
std::string Config::manageAccountUrl(std::string_view code) { return pageUrl(code, "/account"); }

std::string Config::supportMailto() {
  // Every byte outside the unreserved set is escaped, as a URI component must be.
  char* subject = g_uri_escape_string(std::string(kSupportSubject).c_str(), nullptr, FALSE);
  std::string out = "mailto:" + std::string(supportMail()) + "?subject=" + subject;
  // GLib allocated the escaped text, so it is released here, after `out` has copied it.
  g_free(subject);
  return out;
}

std::string_view attributionLinkHost() { return build::kLinkHost; }

}  // namespace kelbo::app
