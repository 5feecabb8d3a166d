/*
 * Holds what the view needs to start the application: library path, assets path and entry
 * arguments. The C++ data lives inside a GObject, so init constructs it and finalize destroys it
 * by hand.
 */
#include "ui_engine/project.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace {

struct ProjectData {
  std::string app_library;
  std::string assets;
  std::vector<std::string> args;
};

}  // namespace

struct _KelboProject {
  GObject parent_instance;
  ProjectData* data;  // constructed in place in the instance-private block
};

using KelboProjectPrivate = ProjectData;

// The macro sizes the private block from the name KelboProjectPrivate, so the alias must come
// before it.
G_DEFINE_TYPE_WITH_PRIVATE(KelboProject, kelbo_project, G_TYPE_OBJECT)

static void kelbo_project_finalize(GObject* object) {
  KelboProject* self = KELBO_PROJECT(object);
  // GObject frees the block as raw memory; without this call the strings and the vector would leak
  // their buffers.
  self->data->~ProjectData();
  G_OBJECT_CLASS(kelbo_project_parent_class)->finalize(object);
}

static void kelbo_project_class_init(KelboProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = kelbo_project_finalize;
}

static void kelbo_project_init(KelboProject* self) {
  void* storage = kelbo_project_get_instance_private(self);
  self->data = ::new (storage) ProjectData();
}

KelboProject* kelbo_project_new(void) {
  auto* self = KELBO_PROJECT(g_object_new(kelbo_project_get_type(), nullptr));
  const std::string dir = kelbo::ui_engine::ExecutableDir();
  self->data->app_library = dir + "/lib/libapp.so";
  self->data->assets = dir + "/data/assets";
  return self;
}

void kelbo_project_set_entrypoint_arguments(KelboProject* self, char** args) {
  g_return_if_fail(KELBO_IS_PROJECT(self));
  // A second call replaces the earlier list, and null leaves it empty.
  self->data->args.clear();
  for (char** a = args; a != nullptr && *a != nullptr; ++a) self->data->args.emplace_back(*a);
}

namespace kelbo::ui_engine {

// The reference points into the project, so it is valid only while the project lives.
const std::string& ProjectAppLibraryPath(KelboProject* project) {
  return project->data->app_library;
}
const std::string& ProjectAssetsPath(KelboProject* project) { return project->data->assets; }
const std::vector<std::string>& ProjectEntrypointArguments(KelboProject* project) {
  return project->data->args;
}

std::string ExecutableDir() {
  std::error_code ec;
  // A link to /opt/x/app yields /opt/x, hence /opt/x/lib/libapp.so; the error fallback makes both
  // paths relative to the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace kelbo::ui_engine
