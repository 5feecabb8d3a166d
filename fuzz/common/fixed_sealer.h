// The signing side of the catalog envelope with fixed keys and a fixed "now", shared by the
// envelope and catalog fuzzers and the program that writes their seeds, so that the seeds in
// the tree verify under the fuzzers' trust roots forever.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo-engine/contract/testing/sealer.h"

namespace kelbo::fuzzing {

inline constexpr char kNetworkID[] = "net-fuzz";
inline constexpr int64_t kNow = 1'800'000'000;

class FixedSealer {
 public:
  FixedSealer()
      : root_(contract::testing::KeyPair::FromSeed(base::Bytes(32, 0x11))),
        working_(contract::testing::Working::Make("wk-fuzz", kNetworkID, kNow - 30 * 86'400,
                                                  kNow + 30 * 86'400)) {
    working_.key = contract::testing::KeyPair::FromSeed(base::Bytes(32, 0x22));
    working_.wire.public_key = working_.key.PublicBase64();
    working_.Attest(root_);
  }

  std::string Seal(std::string_view payload) const {
    contract::testing::EnvelopeDraft d;
    d.payload = std::string(payload);
    d.sigs.push_back(working_.SigJson(payload));
    d.keys.push_back(working_.KeyJson());
    return d.Text();
  }

  std::vector<base::Bytes> Roots() const { return {root_.public_key}; }

 private:
  contract::testing::KeyPair root_;
  contract::testing::Working working_;
};

}  // namespace kelbo::fuzzing
