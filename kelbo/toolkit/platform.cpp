/*
 * Works out the application's folders from the environment and runs child processes on the main
 * loop. The path functions read the environment on each call, while ensurePrivateDir and
 * privateUserDir also touch the disk. runProcess is a coroutine: it starts the child, lets
 * readMore collect the output in a shared OutputReader, waits for the exit, and allows the output
 * a short grace before it cancels the reading. Data for the GLib callbacks travels as a released
 * unique_ptr that the receiving side takes back into ownership.
 */
#include "kelbo/toolkit/platform.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "kelbo-engine/base/exec.h"
#include "kelbo/toolkit/gobject_ptr.h"

namespace kelbo::toolkit {
namespace {

std::optional<std::filesystem::path>& temporaryOverride() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

std::optional<std::string> env(const char* name) {
  // A variable that is set but empty counts as unset. The value is copied because a later setenv()
  // may invalidate the pointer.
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

constexpr guint kOutputGraceMs = 200;
constexpr gsize kReadChunk = 16384;

// Shared by runProcess and the pending read, so a read that ends after the coroutine has returned
// still finds it alive.
struct OutputReader {
  std::string text;
  GObjectPtr<GCancellable> cancel;
  Completer<void> finished;
};

// Reads one chunk and, from its callback, starts the next read. The callback comes from the main
// loop, so the chain doesn't deepen the stack.
void readMore(std::shared_ptr<OutputReader> reader, GObjectPtr<GInputStream> in) {
  struct Call {
    std::shared_ptr<OutputReader> reader;
    GObjectPtr<GInputStream> in;
  };
  auto call = std::make_unique<Call>(Call{reader, in});
  g_input_stream_read_bytes_async(
      in.get(), kReadChunk, G_PRIORITY_DEFAULT, reader->cancel.get(),
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* raw = nullptr;
        GBytesPtr bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &raw));
        GErrorPtr err(raw);
        gsize n = 0;
        const auto* d =
            bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &n)) : nullptr;
        // Null bytes mean an error or a cancellation, and a size of 0 means end of file; each ends
        // the chain and keeps the text gathered so far.
        if (!bytes || n == 0 || !d) {
          call->reader->finished.complete();
          return;
        }
        call->reader->text.append(d, n);
        readMore(call->reader, call->in);
      },
      call.release());
}

Future<void> waitForExit(GObjectPtr<GSubprocess> proc) {
  Completer<void> exited;
  g_subprocess_wait_async(
      proc.get(), nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Completer<void>> exited(static_cast<Completer<void>*>(data));
        // The result is ignored because only the moment of exit matters here; runProcess asks the
        // process for its status afterwards.
        g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
        exited->complete();
      },
      std::make_unique<Completer<void>>(exited).release());
  return exited.future();
}

// Completes when `work` does or after `ms` of real time, whichever is first.
Future<void> realTimeGrace(Future<void> work, guint ms) {
  Completer<void> either;
  work.state()->listen([either] { either.complete(); });
  // The timer isn't removed when `work` ends first, so it still fires and calls complete() a
  // second time; Completer has to tolerate that.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        static_cast<Completer<void>*>(data)->complete();
        return G_SOURCE_REMOVE;
      },
      std::make_unique<Completer<void>>(either).release(),
      [](gpointer data) {
        std::unique_ptr<Completer<void>> owned(static_cast<Completer<void>*>(data));
      });
  return either.future();
}

}  // namespace

std::optional<std::filesystem::path> userDataDir() {
  if (auto xdg = env("XDG_DATA_HOME")) return std::filesystem::path(*xdg);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local/share";
  return std::nullopt;
}

std::optional<std::filesystem::path> applicationDataDir() {
  auto base = userDataDir();
  if (!base) return std::nullopt;
  return *base / kAppId;
}

std::filesystem::path temporaryDir() {
  if (auto& o = temporaryOverride()) return *o;
  return "/tmp";
}

void setTemporaryDirForTesting(std::optional<std::filesystem::path> dir) {
  temporaryOverride() = std::move(dir);
}

bool ensurePrivateDir(const std::filesystem::path& dir) {
  // An existing directory also gives 0 and keeps its mode: one with 0755 stays 0755.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::filesystem::path> privateUserDir() {
  std::vector<std::filesystem::path> bases;
  // The order of `bases` is the order of preference; the first folder that passes the checks below
  // wins.
  if (auto runtime = env("XDG_RUNTIME_DIR")) bases.emplace_back(*runtime);
  if (auto cache = env("XDG_CACHE_HOME")) {
    bases.emplace_back(*cache);
  } else if (auto home = env("HOME")) {
    bases.push_back(std::filesystem::path(*home) / ".cache");
  }
  for (const auto& base : bases) {
    // Relative folders would follow the working directory.
    if (!base.is_absolute()) continue;
    const std::filesystem::path dir = base / kAppId;
    // The result is not needed, since the lstat() below decides whether the folder can be used.
    g_mkdir_with_parents(dir.c_str(), 0700);
    struct stat st {};
    // lstat() doesn't follow a symbolic link, so a link placed under this name fails S_ISDIR and
    // the next base is tried.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    // The mask 077 picks the group and other bits: 0755 leaves 055 and leads to a chmod, 0700
    // leaves 0 and doesn't.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) continue;
    return dir;
  }
  return std::nullopt;
}

std::string operatingSystemVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " " + u.version;
}

// `argv` is taken by value so that the coroutine frame owns the strings; `args` only points into
// them and into `program`.
Future<ProcessResult> runProcess(std::vector<std::string> argv) {
  if (argv.empty()) throw ProcessError("no program given");
  const std::string program = base::LookPath(argv[0]);
  if (program.empty()) throw ProcessError(argv[0] + ": not found");
  std::vector<const char*> args;
  args.push_back(program.c_str());
  for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(argv[i].c_str());
  args.push_back(nullptr);

  GError* raw = nullptr;
  // Both outputs share one pipe. Standard input is inherited because GSubprocess would otherwise
  // connect it to /dev/null.
  auto proc = GObjectPtr<GSubprocess>::adopt(g_subprocess_newv(
      args.data(),
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE |
                       G_SUBPROCESS_FLAGS_STDIN_INHERIT),
      &raw));
  if (!proc) {
    GErrorPtr err(raw);
    throw ProcessError(argv[0] + ": " + err->message);
  }

  auto out = GObjectPtr<GInputStream>::share(g_subprocess_get_stdout_pipe(proc.get()));
  auto reader = std::make_shared<OutputReader>();
  reader->cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  // Reading starts before the wait: a child that writes more than the pipe holds would otherwise
  // block and never exit.
  readMore(reader, out);

  co_await waitForExit(proc);
  // A child that handed its output to a long-lived grandchild (xdg-open starting a browser)
  // never closes the pipe; what the child itself wrote is already in it, so a short real-time
  // grace is enough.
  co_await realTimeGrace(reader->finished.future(), kOutputGraceMs);
  // Ends a read that a grandchild still holds open; its callback runs later and releases the last
  // references to the reader.
  g_cancellable_cancel(reader->cancel.get());

  ProcessResult r;
  r.output = reader->text;
  // GLib allows asking for the exit status only after a normal exit, so a child killed by a signal
  // keeps -1.
  r.exitStatus =
      g_subprocess_get_if_exited(proc.get()) ? g_subprocess_get_exit_status(proc.get()) : -1;
  co_return r;
}

}  // namespace kelbo::toolkit
