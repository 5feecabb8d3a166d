// URIs as the router and the link handlers read them: absolute links ("kelbo://settings",
// "https://host/path?a=b") and the application's own locations ("/login?return=true").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelbo::toolkit {

class Uri {
 public:
  Uri() = default;

  // None when `text` is not a URI (a bad escape, a scheme without a valid authority). A text
  // without a scheme is a location: a path with an optional query and fragment.
  static std::optional<Uri> parse(std::string_view text);

  // Scheme in lower case; empty for a location.
  const std::string& scheme() const { return scheme_; }
  // Host as written, percent-decoded; empty when there is none.
  const std::string& host() const { return host_; }
  // Path as written (still percent-encoded).
  const std::string& path() const { return path_; }
  // Query without "?" (still encoded); none when the URI has no "?".
  const std::optional<std::string>& query() const { return query_; }
  // Decoded query parameters; a repeated name keeps its first value. Empty when the query does
  // not decode.
  const std::map<std::string, std::string>& queryParameters() const { return params_; }
  std::optional<std::string> queryParameter(std::string_view name) const;

  bool hasScheme() const { return !scheme_.empty(); }
  // The text it was parsed from.
  const std::string& toString() const { return text_; }

  friend bool operator==(const Uri& a, const Uri& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::string path_;
  std::optional<std::string> query_;
  std::map<std::string, std::string> params_;
};

// ASCII lower case (URI schemes and hosts are ASCII).
std::string asciiLower(std::string_view text);

}  // namespace kelbo::toolkit
