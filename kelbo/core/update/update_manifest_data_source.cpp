#include "kelbo/core/update/update_manifest_data_source.h"

#include "kelbo/core/update/website.h"

namespace kelbo::app {

const std::string& websiteBaseUrl() {
  static const std::string url = build::kWebsiteBaseUrl;
  return url;
}

UpdateManifestDataSource::UpdateManifestDataSource(std::shared_ptr<toolkit::HttpClient> http,
                                                   std::string baseUrl)
    : http_(std::move(http)), baseUrl_(std::move(baseUrl)) {}

toolkit::Future<UpdateManifest> UpdateManifestDataSource::fetch() {
  // Copies: the data source may go while the request is out.
  auto http = http_;
  const std::string base = baseUrl_;
  toolkit::RequestOptions options;
  options.headers.set("Cache-Control", "no-cache");
  options.responseType = toolkit::ResponseType::json;
  toolkit::Response answer = co_await http->get(base + kManifestPath, std::move(options));

  nlohmann::json document = std::move(answer.data);
  const auto contentType = answer.headers.get("Content-Type");
  if (!(contentType && toolkit::isJsonContentType(*contentType))) {
    // Served as text (a static host that does not know .json): the text is the document.
    const std::string text = document.is_string() ? document.get<std::string>() : std::string();
    document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_discarded()) throw UpdateManifestError("the manifest is not valid JSON");
  }
  co_return UpdateManifest::fromJson(document, base);
}

}  // namespace kelbo::app
