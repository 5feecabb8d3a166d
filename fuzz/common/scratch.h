// Files for the fuzzers and the seed writers: a private directory for the whole run, and the
// seed writers' output into the source tree.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kelbo-engine/base/files.h"

namespace kelbo::fuzzing {

// Made at first use and removed at exit; in memory when the system offers it, as the code
// under test syncs every file it writes and a disk makes that slow.
inline const std::filesystem::path& ScratchDir() {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "kelbo-fuzz.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(ScratchDir(), ec);
    });
    return fs::path(tmpl);
  }();
  return dir;
}

inline std::filesystem::path& SeedRoot() {
  static std::filesystem::path root;
  return root;
}

// Writes one seed of `target` into the source tree's fuzz directory.
inline void WriteSeed(const std::string& target, const std::string& name, std::string_view bytes) {
  const auto dir = SeedRoot() / target / "corpus";
  std::filesystem::create_directories(dir);
  if (!base::WriteFileAtomic(dir / name, bytes, 0644)) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// The seed writers' main: the one argument is the source tree's fuzz directory.
inline int SeedMain(int argc, char** argv, const std::function<void()>& write) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <source tree>/fuzz\n", argv[0]);
    return 2;
  }
  SeedRoot() = argv[1];
  write();
  return 0;
}

}  // namespace kelbo::fuzzing
