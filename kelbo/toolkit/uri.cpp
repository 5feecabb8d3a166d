/*
 * Parses links and app locations into scheme, host, path, query and decoded query parameters. Text
 * that starts with a scheme goes through GLib's URI parser, and anything else is split by hand
 * into path and query. Both ways keep path and query encoded, and decodeQuery() then fills the
 * parameter map that queryParameter() reads.
 */
#include "kelbo/toolkit/uri.h"

#include <glib.h>

#include <memory>

namespace kelbo::toolkit {

namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// "scheme:" at the start, as RFC 3986 spells a scheme.
bool startsWithScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!g_ascii_isalpha(text[0])) return false;
  // A character not allowed in a scheme before the colon rules one out, so "login?next=a:b" fails
  // at the question mark and counts as a plain location.
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// One component of an HTML-form query: "+" is a blank, then percent-decoding. None when an
// escape is broken or decodes to a NUL.
std::optional<std::string> decodeComponent(std::string_view raw) {
  std::string text(raw);
  // Blanks are restored before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  for (char& c : text) {
    if (c == '+') c = ' ';
  }
  char* decoded = g_uri_unescape_string(text.c_str(), nullptr);
  if (!decoded) return std::nullopt;
  std::string out(decoded);
  g_free(decoded);
  return out;
}

// The first value of a repeated name wins, as links are usually read.
bool decodeQuery(std::string_view query, std::map<std::string, std::string>& out) {
  std::size_t start = 0;
  // For "a=1&&b" the pairs are "a=1", an empty one that is skipped, and "b", which gets an empty
  // value.
  while (start < query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = decodeComponent(pair.substr(0, eq));
    auto value =
        decodeComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // One broken component fails the whole query and may leave earlier pairs in out, which is why
    // the caller clears the map.
    if (!name || !value) return false;
    out.emplace(std::move(*name), std::move(*value));
  }
  return true;
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  // The ASCII version ignores the locale and leaves bytes outside A to Z as they are.
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

std::optional<Uri> Uri::parse(std::string_view text) {
  Uri uri;
  uri.text_ = std::string(text);
  if (startsWithScheme(text)) {
    GError* error = nullptr;
    // The flags keep the parts encoded, so an escaped ampersand inside a value does not split it
    // when the query is cut at "&".
    std::unique_ptr<GUri, UriDeleter> parsed(
        g_uri_parse(uri.text_.c_str(),
                    static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
                                           G_URI_FLAGS_ENCODED_FRAGMENT),
                    &error));
    if (!parsed) {
      g_clear_error(&error);
      return std::nullopt;
    }
    uri.scheme_ = asciiLower(g_uri_get_scheme(parsed.get()));
    if (const char* host = g_uri_get_host(parsed.get())) uri.host_ = host;
    uri.path_ = g_uri_get_path(parsed.get());
    if (const char* query = g_uri_get_query(parsed.get())) uri.query_ = query;
  } else {
    std::string_view rest = text;
    // The fragment is cut first because a question mark behind the hash belongs to it: "/home#a?b"
    // has the path "/home" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
      rest = rest.substr(0, hash);
    }
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
      uri.query_ = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    uri.path_ = std::string(rest);
  }
  // A broken escape costs the parameters but not the URI; the raw query text stays.
  if (uri.query_ && !decodeQuery(*uri.query_, uri.params_)) uri.params_.clear();
  return uri;
}

std::optional<std::string> Uri::queryParameter(std::string_view name) const {
  auto it = params_.find(std::string(name));
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelbo::toolkit
