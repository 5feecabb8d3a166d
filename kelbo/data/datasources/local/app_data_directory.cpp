#include "kelbo/data/datasources/local/app_data_directory.h"

#include <gio/gio.h>

#include <string>

namespace kelbo::app {

std::filesystem::path applicationDataDirectory() {
  std::string id;
  if (GApplication* app = g_application_get_default()) {
    if (const gchar* appId = g_application_get_application_id(app)) id = appId;
  }
  if (id.empty()) {
    if (const gchar* name = g_get_prgname()) id = name;
  }
  const gchar* base = g_get_user_data_dir();
  // An id that could climb out of the data directory is not a name we can use.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos || base == nullptr || *base == '\0') {
    return {};
  }
  return std::filesystem::path(base) / id;
}

}  // namespace kelbo::app
