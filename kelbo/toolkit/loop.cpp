/*
 * Runs posted closures on the default GLib context through one custom GSource and passes errors to
 * replaceable handlers. post() appends to a deque and wakes the context; taskDispatch then empties
 * the deque and hands whatever a task throws to reportUncaughtError, which queues the report as a
 * further task. The queue and the hooks are shared statics without a lock, so callers have to stay
 * on the main thread.
 */
#include "kelbo/toolkit/loop.h"

#include <cxxabi.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <typeinfo>
#include <utility>

namespace kelbo::toolkit {
namespace {

// One GSource for every posted task: cheaper than an idle source per task and keeps strict
// FIFO order across tasks.
struct TaskQueue {
  std::deque<std::function<void()>> tasks;
  GSource* source = nullptr;
};

TaskQueue& queue() {
  static TaskQueue q;
  return q;
}

// A timeout of -1 lets the context sleep indefinitely, which is why whoever adds a task also wakes
// it.
gboolean taskPrepare(GSource*, gint* timeout) {
  *timeout = -1;
  return !queue().tasks.empty();
}

gboolean taskCheck(GSource*) { return !queue().tasks.empty(); }

gboolean taskDispatch(GSource*, GSourceFunc, gpointer) {
  auto& q = queue();
  // The queue is tested again after each task, so a task that keeps posting itself would hold up
  // other sources of the context.
  while (!q.tasks.empty()) {
    // Taken off the queue before it runs; otherwise a nested loop iteration inside the task would
    // run it again.
    auto task = std::move(q.tasks.front());
    q.tasks.pop_front();
    try {
      task();
    } catch (...) {
      reportUncaughtError(std::current_exception());
    }
  }
  return G_SOURCE_CONTINUE;
}

GSourceFuncs kTaskFuncs = {taskPrepare, taskCheck, taskDispatch, nullptr, nullptr, nullptr};

void ensureSource() {
  auto& q = queue();
  if (q.source) return;
  q.source = g_source_new(&kTaskFuncs, sizeof(GSource));
  g_source_set_priority(q.source, G_PRIORITY_DEFAULT);
  // GLib blocks a source during its own dispatch unless it may recurse; this lets a loop run from
  // inside a task still deliver later tasks.
  g_source_set_can_recurse(q.source, TRUE);
  g_source_set_name(q.source, "kelbo-tasks");
  g_source_attach(q.source, nullptr);
}

struct Hooks {
  UncaughtErrorHandler uncaught;
  FrameworkErrorHandler framework;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

void defaultReport(const char* prefix, std::exception_ptr error) {
  std::string text = describeError(error);
  std::fprintf(stderr, "%s%s\n%s\n", prefix, text.c_str(), errorTypeName(error).c_str());
}

}  // namespace

void post(std::function<void()> task) {
  ensureSource();
  queue().tasks.push_back(std::move(task));
  g_main_context_wakeup(nullptr);
}

void drainLoop() {
  ensureSource();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

bool runLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  ensureSource();
  // The monotonic clock counts microseconds: a limit of 30000 ms adds 30000000.
  const gint64 deadline = g_get_monotonic_time() + limit.count() * 1000;
  // A wake-up source so that a blocking iteration returns in time to check the limit.
  GSource* guard = g_timeout_source_new(50);
  g_source_set_callback(
      guard, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(guard, nullptr);
  bool ok = true;
  // The condition is tested before the limit, so one that already holds succeeds even with a limit
  // of zero.
  while (!done()) {
    if (g_get_monotonic_time() >= deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_destroy(guard);
  g_source_unref(guard);
  return ok;
}

std::string describeError(std::exception_ptr error) {
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string errorTypeName(std::exception_ptr error) {
  if (!error) return "";
  const std::type_info* type = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic object gives the thrown type, for example
    // std::runtime_error, not std::exception.
    type = &typeid(e);
  } catch (...) {
    type = abi::__cxa_current_exception_type();
  }
  if (!type) return "unknown";
  int status = 0;
  // __cxa_demangle() allocates its result with malloc, hence the free() deleter.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler) {
  return std::exchange(hooks().uncaught, std::move(handler));
}

void reportUncaughtError(std::exception_ptr error) {
  ensureSource();
  queue().tasks.push_back([error] {
    bool handled = false;
    // Looked up when the report runs, not when it was queued, and copied so that a handler may
    // install another one without destroying itself mid-call.
    if (auto h = hooks().uncaught) {
      try {
        handled = h(error);
      } catch (...) {
        handled = false;
      }
    }
    if (!handled) defaultReport("Uncaught: ", error);
  });
  g_main_context_wakeup(nullptr);
}

FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler) {
  return std::exchange(hooks().framework, std::move(handler));
}

void reportFrameworkError(std::exception_ptr error) {
  // Unlike an uncaught error, this one is reported before the function returns.
  if (auto h = hooks().framework) {
    try {
      h(error);
      return;
    } catch (...) {
      // A handler that fails falls back to the default report below.
    }
  }
  defaultReport("UiError: ", error);
}

}  // namespace kelbo::toolkit
