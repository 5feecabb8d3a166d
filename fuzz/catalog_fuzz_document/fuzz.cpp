// Fuzzes the catalog document after the signature check: the input is signed with the
// fuzzer's own key (whose root the check trusts), opened, parsed, and the parsed catalog put
// through what the daemon does with it: the country and chain lists for the application, the
// node orders for a connect, and the reply the socket sends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/common/fixed_sealer.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/catalog/catalog.h"
#include "kelbo-engine/contract/envelope.h"

using namespace kelbo;

namespace {

// Draws that depend only on the catalog, so one input always runs the same way.
class CountingRand : public catalog::Rand {
 public:
  int64_t Intn(int64_t n) override {
    if (n < 1) __builtin_trap();
    return static_cast<int64_t>(next_++ % static_cast<uint64_t>(n));
  }

 private:
  uint64_t next_ = 7;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzzing::FixedSealer sealer;
  static const auto roots = sealer.Roots();
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  contract::Opened o =
      contract::OpenCatalog(sealer.Seal(doc), roots, fuzzing::kNetworkID, fuzzing::kNow, 0);
  if (!o.Accepted() && !o.Expired()) return 0;
  if (o.payload != doc) __builtin_trap();
  auto cat = catalog::Parse(o.payload);
  if (!cat) return 0;

  CountingRand rand;
  const auto countries = cat->Countries();
  const auto chains = cat->Chains();
  catalog::KeySet excluded;
  for (const auto& n : cat->nodes) {
    if (excluded.size() < 2) excluded.insert(n.Key());
  }
  for (bool skip_leaving : {false, true}) {
    (void)cat->Order("", {}, skip_leaving, rand);
    for (const auto& c : countries) {
      auto order = cat->Order(c.iso, excluded, skip_leaving, rand);
      if (order && order->empty()) __builtin_trap();
    }
    for (const auto& ch : chains)
      (void)cat->ChainOrder(ch.entry, ch.exit, excluded, skip_leaving, rand);
  }
  (void)base::Dump(catalog::Vpn2Catalog::Of(*cat).ToJson());
  return 0;
}
