// The few platform facts the application reads: where its files live, the operating system's
// version, and child processes. The application reads only HOME and the XDG_DATA_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR folders from its surroundings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/toolkit/future.h"

namespace kelbo::toolkit {

inline constexpr const char* kAppId = "com.kelbo.app";

// XDG_DATA_HOME when set and not empty, else HOME followed by "/.local/share"; none when
// neither is set.
std::optional<std::filesystem::path> userDataDir();
// The user's data directory joined with the application id (not created here).
std::optional<std::filesystem::path> applicationDataDir();
// The system's temporary directory ("/tmp"; tests may point it elsewhere).
std::filesystem::path temporaryDir();
void setTemporaryDirForTesting(std::optional<std::filesystem::path> dir);

// Creates `dir` and its missing parents with mode 0700; true when it exists afterwards.
bool ensurePrivateDir(const std::filesystem::path& dir);

// A folder that only this user can enter, for copies the application makes for itself (the
// daemon's log tail): the application id inside XDG_RUNTIME_DIR, else inside XDG_CACHE_HOME,
// else inside HOME/.cache. Created with mode 0700; one that is not a real folder of this user's
// is passed over, and one of this user's that others may enter is closed to them first. None
// when no such folder can be had. Never the shared temporary directory, where another user
// could take the name first.
std::optional<std::filesystem::path> privateUserDir();

// The operating system's version text: kernel name, release and version, blank-separated.
std::string operatingSystemVersion();

struct ProcessResult {
  int exitStatus = -1;  // the exit code, or -1 when the process was killed by a signal
  std::string output;   // standard output and standard error together
};

// Starts argv[0] (found by name on a fixed search path, never through a shell) and completes
// when it has exited. Fails with ProcessError when it cannot be started.
Future<ProcessResult> runProcess(std::vector<std::string> argv);

class ProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kelbo::toolkit
