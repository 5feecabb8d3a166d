/*
 * Keeps preferences in the map values_ and mirrors them to one JSON file. Open runs load once; the
 * getters then read only the map through find, while each change edits the map first and ends in
 * flush, which rewrites the whole file. Once load or InMemory sets writeBlocked_, flush fails
 * without touching the disk, though the map still accepts changes.
 */
#include "kelbo/core/prefs/preference_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kelbo-engine/base/files.h"
#include "kelbo-engine/base/json.h"
#include "kelbo-engine/base/text.h"
#include "kelbo/core/platform/shell_log.h"

namespace kelbo::app {

namespace {

// A null, a fraction, a nested object or a list with one item that is not a string gives nullopt,
// which makes load reject the whole file. An empty array becomes an empty list.
std::optional<PreferenceStore::Value> FromJson(const base::Json& j) {
  if (j.is_boolean()) return PreferenceStore::Value(j.get<bool>());
  if (j.is_number_integer()) return PreferenceStore::Value(j.get<int64_t>());
  if (j.is_string()) return PreferenceStore::Value(j.get<std::string>());
  if (j.is_array()) {
    std::vector<std::string> list;
    for (const auto& item : j) {
      if (!item.is_string()) return std::nullopt;
      list.push_back(item.get<std::string>());
    }
    return PreferenceStore::Value(std::move(list));
  }
  return std::nullopt;
}

base::Json ToJson(const PreferenceStore::Value& v) {
  return std::visit([](const auto& x) { return base::Json(x); }, v);
}

// Local time to the second: 15 characters plus the terminator, which fits in buf.
std::string Timestamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

base::Status EnsureDataDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  // Only a directory made here has its mode set; an existing one keeps the mode it has.
  if (std::filesystem::is_directory(dir, ec)) return {};
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail("prefs: mkdir " + dir.string() + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  return {};
}

}  // namespace

std::shared_ptr<PreferenceStore> PreferenceStore::Open(const std::filesystem::path& directory) {
  // make_shared needs a public constructor; the private OpenKey keeps outside code from naming the
  // argument it takes.
  auto store = std::make_shared<PreferenceStore>(OpenKey(), directory / kFileName);
  store->load();
  return store;
}

std::shared_ptr<PreferenceStore> PreferenceStore::InMemory(std::string reason) {
  auto store = std::make_shared<PreferenceStore>(OpenKey(), std::filesystem::path());
  store->writeBlocked_ = "prefs: " + reason;
  return store;
}

void PreferenceStore::load() {
  auto text = base::ReadFile(path_);
  if (!text && text.error().Is<base::FileMissing>()) return;  // a fresh installation

  std::string problem;
  if (!text) {
    problem = text.error().message();
  } else {
    auto doc = base::ParseJson(*text);
    if (!doc) {
      problem = "not JSON";
    } else if (!doc->is_object()) {
      problem = "not a JSON object";
    } else {
      // Collected apart from values_, so a bad key halfway through leaves the store empty rather
      // than half loaded.
      std::map<std::string, Value, std::less<>> loaded;
      for (const auto& [key, value] : doc->items()) {
        if (!key.starts_with(kKeyPrefix)) {
          problem = "foreign key \"" + key + "\"";
          break;
        }
        auto v = FromJson(value);
        if (!v) {
          problem = "unsupported value for \"" + key + "\"";
          break;
        }
        // The prefix is cut here and put back by flush: "kelbo.theme" in the file is "theme" in
        // the map.
        loaded.emplace(key.substr(kKeyPrefix.size()), std::move(*v));
      }
      if (problem.empty()) {
        values_ = std::move(loaded);
        return;
      }
    }
  }

  // Not ours to overwrite: keep it aside and start from defaults.
  problem = base::StripControl(problem);
  std::filesystem::path aside = path_.string() + ".corrupt-" + Timestamp();
  // Two bad files within one second would share a name, so the suffixes -1, -2 and so on are
  // tried.
  for (int n = 1; std::filesystem::exists(aside) && n < 100; ++n) {
    aside = path_.string() + ".corrupt-" + Timestamp() + "-" + std::to_string(n);
  }
  // Once the rename succeeds, path_ is free and writeBlocked_ stays unset, so the next flush
  // creates a new file.
  if (::rename(path_.c_str(), aside.c_str()) == 0) {
    shellLog(fmt::format("Prefs: {} unreadable ({}) — kept aside as {}, starting from defaults",
                         path_.string(), problem, aside.filename().string()));
    return;
  }
  writeBlocked_ = fmt::format("prefs: {} unreadable ({}) and could not be moved aside: {}",
                              path_.string(), problem, std::strerror(errno));
  shellLog(fmt::format(
      "Prefs: {} unreadable ({}) and could not be kept aside ({}) — defaults in memory only, "
      "the file is left untouched",
      path_.string(), problem, std::strerror(errno)));
}

const PreferenceStore::Value* PreferenceStore::find(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

// A value of another type counts as absent, here and in the other getters: a stored integer 1 is
// not read as true.
std::optional<bool> PreferenceStore::getBool(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !std::holds_alternative<bool>(*v)) return std::nullopt;
  return std::get<bool>(*v);
}

std::optional<int64_t> PreferenceStore::getInt(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !std::holds_alternative<int64_t>(*v)) return std::nullopt;
  return std::get<int64_t>(*v);
}

std::optional<std::string> PreferenceStore::getString(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

// A stored empty list comes back as an empty vector, not as nullopt.
std::optional<std::vector<std::string>> PreferenceStore::getStringList(std::string_view key) const {
  const Value* v = find(key);
  if (v == nullptr || !std::holds_alternative<std::vector<std::string>>(*v)) return std::nullopt;
  return std::get<std::vector<std::string>>(*v);
}

bool PreferenceStore::containsKey(std::string_view key) const { return find(key) != nullptr; }

base::Status PreferenceStore::set(std::string_view key, Value value) {
  values_.insert_or_assign(std::string(key), std::move(value));
  return flush();
}

base::Status PreferenceStore::setAll(std::vector<std::pair<std::string, Value>> values) {
  // One flush covers the whole batch; if a key occurs twice, the later value wins.
  for (auto& [key, value] : values) values_.insert_or_assign(std::move(key), std::move(value));
  return flush();
}

base::Status PreferenceStore::remove(std::string_view key) {
  // A missing key still leads to a flush, so the status tells whether the write worked, not
  // whether the key existed.
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
  return flush();
}

base::Status PreferenceStore::clear() {
  values_.clear();
  return flush();
}

base::Status PreferenceStore::flush() {
  if (writeBlocked_) return base::Fail(*writeBlocked_);
  base::Json doc = base::Json::object();
  for (const auto& [key, value] : values_) doc[std::string(kKeyPrefix) + key] = ToJson(value);
  // Must come before the write: on a fresh installation, this is where the directory is first
  // made.
  if (auto ok = EnsureDataDirectory(path_.parent_path()); !ok) return ok;
  if (auto ok = base::WriteFileAtomic(path_, base::Dump(doc), 0600); !ok) {
    return std::unexpected(ok.error().Wrap("prefs"));
  }
  return {};
}

}  // namespace kelbo::app
