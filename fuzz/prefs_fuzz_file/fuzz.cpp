// Fuzzes the preference file as the application finds it at start: the store opens whatever
// the file holds, answers reads for the keys the file names, and a write must keep every
// value it loaded (the file is reopened and compared).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/common/scratch.h"
#include "kelbo-engine/base/files.h"
#include "kelbo/core/prefs/preference_store.h"

namespace {

using namespace kelbo;
using app::PreferenceStore;
namespace fs = std::filesystem;

struct Seen {
  std::optional<bool> b;
  std::optional<int64_t> i;
  std::optional<std::string> s;
  std::optional<std::vector<std::string>> l;
  bool operator==(const Seen&) const = default;
};

Seen Read(const PreferenceStore& store, const std::string& key) {
  return {store.getBool(key), store.getInt(key), store.getString(key), store.getStringList(key)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fuzzing::ScratchDir(), ec))
    fs::remove_all(e.path(), ec);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!base::WriteFileAtomic(fuzzing::ScratchDir() / PreferenceStore::kFileName, text, 0600))
    std::abort();

  std::vector<std::string> keys;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_object()) {
    // The store's keys are given without the prefix the file carries.
    for (const auto& [k, v] : doc.items()) {
      if (k.starts_with(PreferenceStore::kKeyPrefix))
        keys.push_back(k.substr(PreferenceStore::kKeyPrefix.size()));
    }
  }
  auto store = PreferenceStore::Open(fuzzing::ScratchDir());
  std::vector<std::pair<std::string, Seen>> held;
  for (const auto& k : keys) {
    if (store->containsKey(k)) held.emplace_back(k, Read(*store, k));
  }
  if (!store->set("fuzz_written", int64_t{42})) return 0;
  auto again = PreferenceStore::Open(fuzzing::ScratchDir());
  if (again->getInt("fuzz_written") != 42) __builtin_trap();
  for (const auto& [k, seen] : held) {
    if (k == "fuzz_written") continue;
    if (!again->containsKey(k) || !(Read(*again, k) == seen)) __builtin_trap();
  }
  return 0;
}
