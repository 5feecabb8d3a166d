// The application's data directory: the user's data directory ($XDG_DATA_HOME, else
// ~/.local/share) joined with the application id of the running GTK application, or with the
// program's name when there is none. Empty when neither is known.
#pragma once

#include <filesystem>

namespace kelbo::app {

std::filesystem::path applicationDataDirectory();

}  // namespace kelbo::app
