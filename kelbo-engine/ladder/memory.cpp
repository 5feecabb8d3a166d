/*
 * Keeps one record per network in a JSON file and holds no copy of it between calls. Get and
 * Update each take the mutex and read the whole file anew; the three public setters differ only in
 * the change they hand to Update, which reads, changes, evicts and writes back under one lock.
 */
#include "kelbo-engine/ladder/memory.h"

#include <algorithm>
#include <vector>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"

namespace kelbo::ladder {

namespace {
using base::Json;

// The file's map, or an empty one when it is missing, unreadable or not a map of records.
Json ReadMap(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return Json::object();
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return Json::object();
  // One record of the wrong type empties the whole map, so the value() calls in Get and Update
  // never meet a mismatched type.
  for (const auto& [k, v] : j->items()) {
    if (!v.is_object()) return Json::object();
    for (const char* key : {"port", "at"}) {
      if (v.contains(key) && !v[key].is_number_integer()) return Json::object();
    }
    if (v.contains("tls") && !v["tls"].is_boolean()) return Json::object();
  }
  return *j;
}
}  // namespace

Memory::Memory(std::filesystem::path path, NowFn now)
    : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

Memory::Remembered Memory::Get(const std::string& net_key) {
  std::lock_guard lk(mu_);
  Json map = ReadMap(path_);
  Remembered r;
  auto it = map.find(net_key);
  if (it == map.end()) return r;
  r.port = it->value("port", int64_t{0});
  r.tls = it->value("tls", false);
  return r;
}

void Memory::Update(const std::string& net_key, const std::function<void(Remembered&)>& change) {
  std::lock_guard lk(mu_);
  Json map = ReadMap(path_);
  Remembered r;
  if (auto it = map.find(net_key); it != map.end()) {
    r.port = it->value("port", int64_t{0});
    r.tls = it->value("tls", false);
  }
  change(r);
  Json rec = Json::object();
  // Default values are left out. A forgotten network therefore keeps a record with only "at",
  // which still counts towards the limit.
  if (r.port != 0) rec["port"] = r.port;
  if (r.tls) rec["tls"] = true;
  rec["at"] = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  map[net_key] = rec;
  if (map.size() > kMaxRememberedNetworks) {
    // Pairs sort by time, then by key, and a record without "at" counts as time 0, so it goes
    // first. With 33 records one is erased.
    std::vector<std::pair<int64_t, std::string>> by_age;
    for (const auto& [k, v] : map.items()) by_age.emplace_back(v.value("at", int64_t{0}), k);
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = 0; map.size() > kMaxRememberedNetworks; ++i) map.erase(by_age[i].second);
  }
  (void)base::WriteFileAtomic(path_, base::Dump(map), 0600);
}

void Memory::RememberUDP(const std::string& net_key, int64_t port) {
  Update(net_key, [port](Remembered& r) {
    r.port = port;
    r.tls = false;
  });
}

// The port is kept, so that a later round can still knock on it once before it turns to the
// bridge.
void Memory::RememberTLS(const std::string& net_key) {
  Update(net_key, [](Remembered& r) { r.tls = true; });
}

void Memory::Forget(const std::string& net_key) {
  Update(net_key, [](Remembered& r) {
    r.port = 0;
    r.tls = false;
  });
}

}  // namespace kelbo::ladder
