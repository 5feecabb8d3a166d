// The key-value preference store: every preference of the application in one JSON file in the
// application's data directory. Loaded once when the store is opened; reads answer from that
// copy at once; a write changes the copy at once and completes when the whole file has been
// written to a temporary file (mode 0600), synced and renamed over the old one.
//
// A file that cannot be read, does not parse, or holds anything but this store's keys is never
// overwritten: it is renamed aside (name + ".corrupt-" + time) and the store starts from
// defaults. When even that fails, the store keeps its defaults in memory and refuses writes, so
// the file is left as it was.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::app {

class PreferenceStore {
 public:
  using Value = std::variant<bool, int64_t, std::string, std::vector<std::string>>;

  static constexpr std::string_view kFileName = "preferences.json";
  // Every key in the file carries this prefix; a file with other keys is not ours.
  static constexpr std::string_view kKeyPrefix = "kelbo.";

  // Opens the store in `directory` (created with mode 0700 when missing on the first write).
  static std::shared_ptr<PreferenceStore> Open(const std::filesystem::path& directory);
  // A store with no file: defaults, values kept for the run, every write reported as failed
  // with `reason`. For a process that has no data directory.
  static std::shared_ptr<PreferenceStore> InMemory(std::string reason);

 private:
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  PreferenceStore(OpenKey, std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<bool> getBool(std::string_view key) const;
  std::optional<int64_t> getInt(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;
  std::optional<std::vector<std::string>> getStringList(std::string_view key) const;
  bool containsKey(std::string_view key) const;

  // Each write returns once the file is on disk, or the error that kept it from there; the
  // loaded copy keeps the new values either way.
  base::Status set(std::string_view key, Value value);
  base::Status setAll(std::vector<std::pair<std::string, Value>> values);
  base::Status remove(std::string_view key);
  base::Status clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  void load();
  base::Status flush();
  const Value* find(std::string_view key) const;

  std::filesystem::path path_;
  std::map<std::string, Value, std::less<>> values_;
  // Set when an unreadable file could not be moved aside; writes would destroy it.
  std::optional<std::string> writeBlocked_;
};

}  // namespace kelbo::app
