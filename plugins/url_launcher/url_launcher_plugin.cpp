/*
 * Opens an address in up to two asynchronous steps: GIO's default handler first, then the external
 * opener program if GIO reports an error. Launch checks the address and its scheme and reports a
 * refusal through the callback before it returns. Past those checks one heap-allocated
 * LaunchRequest travels as the user data of the GIO callbacks, and whichever step settles the
 * outcome answers and frees it. The answers arrive through the caller's main context, so that
 * context has to be iterated.
 */
#include "plugins/url_launcher/url_launcher_plugin.h"

#include <gdk/gdk.h>
#include <gio/gio.h>

#include <memory>
#include <utility>

namespace kelbo::plugins {
namespace {

constexpr const char* kOpener = "xdg-open";

using Done = std::function<void(base::Result<bool>)>;

// Owned by one pending GIO operation at a time. gio_error stays empty until GIO has failed; it is
// kept so that the final error can give both causes.
struct LaunchRequest {
  std::string url;
  Done done;
  std::string gio_error;
};

std::string Message(GError* error) { return error != nullptr ? error->message : "unknown error"; }

void OnOpenerExited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> launch(static_cast<LaunchRequest*>(data));
  GError* error = nullptr;
  GSubprocess* process = G_SUBPROCESS(source);
  // This fails when the waiting itself failed; a program that ran and exited with an error gets
  // past it and is judged below.
  if (!g_subprocess_wait_finish(process, result, &error)) {
    auto text = Message(error);
    g_clear_error(&error);
    launch->done(base::Fail("url_launcher: " + std::string(kOpener) + " failed: " + text));
    return;
  }
  // Successful means a normal exit with status 0.
  if (!g_subprocess_get_successful(process)) {
    launch->done(base::Fail("url_launcher: no handler opened the address (" + launch->gio_error +
                            "; " + kOpener + " exited with status " +
                            std::to_string(g_subprocess_get_exit_status(process)) + ")"));
    return;
  }
  launch->done(true);
}

// GIO found no handler (or failed): the desktop's own opener may still know one.
void TryOpener(std::unique_ptr<LaunchRequest> launch) {
  GError* error = nullptr;
  // The address is an argument of its own, so no shell splits or expands characters such as "&" on
  // the way to the program.
  GSubprocess* process = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE, &error, kOpener,
                                          launch->url.c_str(), nullptr);
  if (process == nullptr) {
    auto text = Message(error);
    g_clear_error(&error);
    launch->done(base::Fail("url_launcher: no handler opened the address (" + launch->gio_error +
                            "; " + kOpener + ": " + text + ")"));
    return;
  }
  g_subprocess_wait_async(process, nullptr, &OnOpenerExited, launch.release());
  // The pending wait holds its own reference, so the process object lives until OnOpenerExited has
  // run.
  g_object_unref(process);
}

void OnLaunched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LaunchRequest> launch(static_cast<LaunchRequest*>(data));
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri_finish(result, &error)) {
    launch->done(true);
    return;
  }
  // Copy the text first: clearing the error frees the message.
  launch->gio_error = Message(error);
  g_clear_error(&error);
  TryOpener(std::move(launch));
}

class DesktopUrlLauncher final : public UrlLauncher {
 public:
  void Launch(const std::string& url, LaunchMode mode,
              std::function<void(base::Result<bool>)> done) override {
    GError* error = nullptr;
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
    if (uri == nullptr) {
      auto text = Message(error);
      g_clear_error(&error);
      done(base::Fail("url_launcher: not a valid address: " + text));
      return;
    }
    // The parsed address owns the scheme string, so it is copied before the unref.
    std::string scheme = g_uri_get_scheme(uri);
    g_uri_unref(uri);
    // Schemes ignore case: "HTTPS" has to pass the comparison with "https" below.
    gchar* lower = g_ascii_strdown(scheme.c_str(), -1);
    scheme = lower;
    g_free(lower);
    if (mode == LaunchMode::kInAppBrowserView && scheme != "http" && scheme != "https") {
      done(
          base::Fail("url_launcher: the in-app browser view opens only http and https "
                     "addresses, not " +
                     scheme));
      return;
    }

    GAppLaunchContext* context = nullptr;
    if (GdkDisplay* display = gdk_display_get_default(); display != nullptr) {
      context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
    }
    auto launch = std::make_unique<LaunchRequest>();
    launch->url = url;
    // Moved only here, because the refusals above still call it.
    launch->done = std::move(done);
    g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, &OnLaunched,
                                            launch.release());
    if (context != nullptr) g_object_unref(context);
  }
};

}  // namespace

std::shared_ptr<UrlLauncher> MakeUrlLauncher() { return std::make_shared<DesktopUrlLauncher>(); }

void RegisterUrlLauncherPlugin(ui_engine::PluginRegistrar& registrar) {
  registrar.Register(MakeUrlLauncher());
}

}  // namespace kelbo::plugins
