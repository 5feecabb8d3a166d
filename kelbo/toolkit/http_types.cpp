/*
 * Implements the value types of the HTTP client: header lists, request bodies, the exception and
 * the JSON media type test. Header fields stay in one ordered list that is searched linearly, so
 * repeated names are possible. The body factories fill the member that matches the kind they set
 * and leave the others at their defaults.
 */
#include "kelbo/toolkit/http_types.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

namespace kelbo::toolkit {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because string views need not end in a null; equal sizes keep
  // strncasecmp inside both.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // Taking unsigned char matters, as std::tolower is undefined for negative char values.
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
  return r;
}

}  // namespace

const char* httpErrorKindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::connectionTimeout:
      return "connectionTimeout";
    case HttpErrorKind::sendTimeout:
      return "sendTimeout";
    case HttpErrorKind::receiveTimeout:
      return "receiveTimeout";
    case HttpErrorKind::badCertificate:
      return "badCertificate";
    case HttpErrorKind::badResponse:
      return "badResponse";
    case HttpErrorKind::cancel:
      return "cancel";
    case HttpErrorKind::connectionError:
      return "connectionError";
    case HttpErrorKind::unknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators.
  return "unknown";
}

HttpHeaders::HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

// With repeated fields the first one added wins; the rest are seen through fields().
std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string name, std::string value) {
  // Runs before name is moved from. The new field lands at the end of the list, not in the place
  // of the old one.
  remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return sameName(f.first, name); });
}

RequestBody RequestBody::fromJson(nlohmann::json value) {
  RequestBody b;
  b.kind = Kind::json;
  b.json = std::move(value);
  b.contentType = "application/json";
  return b;
}

RequestBody RequestBody::fromForm(std::vector<std::pair<std::string, std::string>> fields) {
  RequestBody b;
  b.kind = Kind::form;
  b.form = std::move(fields);
  b.contentType = "application/x-www-form-urlencoded";
  return b;
}

RequestBody RequestBody::fromBytes(Bytes data, std::string contentType) {
  RequestBody b;
  b.kind = Kind::bytes;
  b.bytes = std::move(data);
  b.contentType = std::move(contentType);
  return b;
}

RequestBody RequestBody::fromStream(BodySource source, std::optional<std::int64_t> length,
                                    std::string contentType) {
  RequestBody b;
  b.kind = Kind::stream;
  b.source = std::move(source);
  b.length = length;
  b.contentType = std::move(contentType);
  return b;
}

// The base class is initialised first, so message is still intact when what() is composed, for
// example "HttpException [cancel]: stopped", and is moved only afterwards.
HttpException::HttpException(HttpErrorKind kind, std::string message, RequestOptions request,
                             std::optional<Response> response, std::exception_ptr cause)
    : std::runtime_error(std::string("HttpException [") + httpErrorKindName(kind) +
                         "]: " + message),
      kind_(kind),
      message_(std::move(message)),
      request_(std::move(request)),
      response_(std::move(response)),
      cause_(std::move(cause)) {}

bool HttpException::isNetworkFailure() const {
  return kind_ == HttpErrorKind::connectionError || kind_ == HttpErrorKind::connectionTimeout ||
         kind_ == HttpErrorKind::sendTimeout || kind_ == HttpErrorKind::receiveTimeout;
}

bool isJsonContentType(std::string_view contentType) {
  // Parameters are cut off at the semicolon: "Application/JSON ; charset=utf-8" becomes
  // "application/json " and then loses its trailing space. Without a semicolon the whole text is
  // kept.
  std::string media = lower(contentType.substr(0, contentType.find(';')));
  while (!media.empty() && media.back() == ' ') media.pop_back();
  while (!media.empty() && media.front() == ' ') media.erase(media.begin());
  if (media == "application/json" || media == "text/json") return true;
  // The size check asks for something before the suffix: "application/problem+json" passes, a bare
  // "+json" does not.
  return media.size() > 5 && media.ends_with("+json");
}

}  // namespace kelbo::toolkit
