/*
 * Looks up the machine's public address with one GET, bounded both in size and in time. The two
 * bounds share one cancel token: readAnswer cancels it when the answer grows too large, and
 * withTimeout receives it along with the cap. The finished text is parsed, its status checked, and
 * only then are the fields read.
 */
#include "kelbo/data/network_tools/geo_ip_data_source.h"

#include <fmt/format.h>

#include "kelbo/data/network_tools/network_tools_hosts.h"
#include "kelbo/toolkit/clock.h"

namespace kelbo::app {

namespace {

toolkit::Future<std::string> readAnswer(std::shared_ptr<toolkit::HttpClient> http, std::string url,
                                        toolkit::CancelToken token) {
  // The answer is a few hundred bytes: one that grows past the limit is cut off as it arrives
  // rather than buffered whole.
  auto tooLarge = std::make_shared<bool>(false);
  toolkit::RequestOptions options;
  options.responseType = toolkit::ResponseType::bytes;
  options.cancelToken = token;
  // `total` lets an answer that announces its size be refused early. 65536 bytes still pass, 65537
  // do not. The flag is set before cancelling, so the catch below can tell this cancellation from
  // other failures.
  options.onReceiveProgress = [tooLarge, token](std::int64_t received, std::int64_t total) {
    const auto limit = static_cast<std::int64_t>(GeoIpDataSource::kMaxAnswerBytes);
    if (received > limit || total > limit) {
      *tooLarge = true;
      token.cancel();
    }
  };
  std::optional<toolkit::Response> answer;
  try {
    answer = co_await http->get(std::move(url), std::move(options));
  } catch (const toolkit::HttpException& e) {
    // A cancellation for size is swallowed here and replaced by the clearer error below;
    // everything else goes on to the caller.
    if (!*tooLarge) throw;
  }
  // The flag counts even when the request finished, in case the whole answer arrived before the
  // cancellation took hold.
  if (*tooLarge || !answer) {
    throw GeoLookupError(fmt::format("geo lookup failed: the answer is larger than {} bytes",
                                     GeoIpDataSource::kMaxAnswerBytes));
  }
  co_return std::move(answer->bytes);
}

// Text is given as it is and other values as JSON, so 7 reads "7"; a missing message reads "null".
std::string messageText(const nlohmann::json& object) {
  const auto it = object.find("message");
  if (it == object.end()) return "null";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::string geoIpBaseUrl() { return std::string("http://") + build::kGeoIpHost; }

GeoIpDataSource::GeoIpDataSource(std::shared_ptr<toolkit::HttpClient> http, std::string baseUrl)
    : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {}

toolkit::Future<GeoInfo> GeoIpDataSource::fetch() {
  // Copies: the data source may go while the request is out.
  auto http = http_;
  const std::string url = baseUrl_ + kPath;
  toolkit::CancelToken token;
  const std::string text = co_await toolkit::withTimeout(
      readAnswer(http, url, token), kAnswerCap, token,
      fmt::format("geo lookup failed: no complete answer within {} s", kAnswerCap.count()));

  const nlohmann::json document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) throw GeoInfoFormatError("GeoInfo: the answer is not JSON");
  if (!document.is_object()) {
    throw GeoInfoFormatError(std::string("GeoInfo: the answer is not an object but ") +
                             document.type_name());
  }
  const auto status = document.find("status");
  // Tested before fromJson, because a refusal need not carry the address fields. A status that is
  // not text counts as a refusal too.
  if (status == document.end() || !status->is_string() || *status != "success") {
    throw GeoLookupError("geo lookup failed: " + messageText(document));
  }
  co_return GeoInfo::fromJson(document);
}

}  // namespace kelbo::app
