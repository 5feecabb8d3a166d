// Fuzzes the update manifest as the website serves it: the document is parsed as the data
// source parses it and decoded; only UpdateManifestError may come out. The build numbers'
// own reader is held to the numbers it reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelbo/core/update/update_manifest.h"

using namespace kelbo::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto v = parseBuildInteger(text)) {
    if (parseBuildInteger(std::to_string(*v)) != v) __builtin_trap();
  }
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return 0;
  try {
    const auto m = UpdateManifest::fromJson(document, "https://www.example.com");
    if (m.downloadUrl.empty()) __builtin_trap();
    (void)m.toString();
  } catch (const UpdateManifestError&) {
  }
  return 0;
}
