// State files: written whole to name + ".tmp" + pid (mode 0600 unless told), synced, then
// renamed over the target in one step, so a crash leaves the old file or the new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kelbo-engine/base/error.h"

namespace kelbo::base {

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0600);
// Writes in place: created with `mode` when missing, else truncated (links are followed). For
// files other programs own and watch, such as /etc/resolv.conf.
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, unsigned mode);
// Reads the whole file. A missing file gives an error carrying FileMissing.
Result<std::string> ReadFile(const std::filesystem::path& path);
struct FileMissing {};

// Creates the directory (and parents) and sets its mode on the last one.
Status EnsureDir(const std::filesystem::path& dir, unsigned mode);

}  // namespace kelbo::base
