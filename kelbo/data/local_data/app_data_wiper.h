// Removes what the application keeps on this computer for its user: every entry of its data
// directory except the diagnostic logs, and the masked session file (with the leftovers of its
// atomic writes) and then its folder when nothing else is in it. Links inside these folders are
// removed as links and never followed, and a folder that is itself a link is left alone and
// reported, so nothing outside the application's own folders is ever touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelbo::app {

class AppDataWiper {
 public:
  // Nested folders deeper than this are reported rather than descended into.
  static constexpr int kMaxDepth = 64;

  struct Failure {
    std::string path;
    std::string error;
  };

  // `dataDir`: the application's data directory; `keep`: names of its top-level entries to
  // leave (the diagnostic logs). `sessionFile`: the masked session file. Either may be absent.
  AppDataWiper(std::optional<std::filesystem::path> dataDir, std::vector<std::string> keep,
               std::optional<std::filesystem::path> sessionFile);

  // The folders of the user running this process (HOME and XDG_DATA_HOME decide).
  static AppDataWiper forCurrentUser();

  // Removes what it can and answers what it could not remove; an absent folder is no failure.
  std::vector<Failure> wipe() const;

  const std::optional<std::filesystem::path>& dataDir() const { return dataDir_; }
  const std::optional<std::filesystem::path>& sessionFile() const { return sessionFile_; }

 private:
  std::optional<std::filesystem::path> dataDir_;
  std::vector<std::string> keep_;
  std::optional<std::filesystem::path> sessionFile_;
};

}  // namespace kelbo::app
