// Fuzzes the signed catalog envelope as it arrives, before and through the signature check:
// the JSON decoding, the working keys and their attestations, the signatures, the head of
// the catalog inside. An envelope that opens has its catalog parsed as the daemon would.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/common/fixed_sealer.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/contract/envelope.h"

using namespace kelbo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto roots = fuzzing::FixedSealer().Roots();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A fresh cache, then one that has seen a newer catalog.
  for (int64_t last_seen : {int64_t{0}, int64_t{1} << 40}) {
    contract::Opened o =
        contract::OpenCatalog(text, roots, fuzzing::kNetworkID, fuzzing::kNow, last_seen);
    if (o.error && o.error->Text().empty()) __builtin_trap();
    if (!o.Accepted() && !o.Expired()) continue;
    if (o.head.network_id != fuzzing::kNetworkID) __builtin_trap();
    if (o.Accepted() && o.head.version < last_seen) __builtin_trap();
    (void)catalog::Parse(o.payload);
  }
  return 0;
}
