// A UI engine project: where the compiled application and its assets are, and the arguments
// its entry receives. Reference counted; the view keeps its own reference.
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(KelboProject, kelbo_project, KELBO, PROJECT, GObject)

// A project with the default places beside the running executable: lib/libapp.so and
// data/assets.
KelboProject* kelbo_project_new(void);

// Takes a copy of the null-terminated list (null for none).
void kelbo_project_set_entrypoint_arguments(KelboProject* self, char** args);

G_END_DECLS

namespace kelbo::ui_engine {

const std::string& ProjectAppLibraryPath(KelboProject* project);
const std::string& ProjectAssetsPath(KelboProject* project);
const std::vector<std::string>& ProjectEntrypointArguments(KelboProject* project);

// The folder of the running executable ("." when it cannot be read).
std::string ExecutableDir();

}  // namespace kelbo::ui_engine
