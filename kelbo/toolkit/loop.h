// The application's one event loop: the default GLib main context. Continuations of futures,
// stream deliveries and error reports all run here, one after another, in the order they were
// posted; nothing in the application runs on a thread of its own.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace kelbo::toolkit {

// Runs `task` soon on the default main context, after every task posted before it. Tasks
// posted while tasks run are run in the same turn. Main thread only.
void post(std::function<void()> task);

// Dispatches everything that is ready on the default main context, without blocking, until
// nothing is left. For tests and for the fake clock; never call it from inside a task.
void drainLoop();

// Iterates the default main context, blocking, until `done()` holds; false when `limit` of
// real time passed first. For tests and tools.
bool runLoopUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

// The text of an error: what() of a std::exception, else "unknown error".
std::string describeError(std::exception_ptr error);
// The error's type name (demangled), the nearest thing to a stack trace C++ keeps.
std::string errorTypeName(std::exception_ptr error);

// Failures that nobody awaited (a failed future whose every handle is gone, a throwing
// timer callback or stream listener) reach this handler. It answers whether it handled the
// error; when it did not, the default report (a line on standard error) runs as well.
using UncaughtErrorHandler = std::function<bool(std::exception_ptr)>;
// Installs `handler` (empty: none) and answers the one it replaces.
UncaughtErrorHandler setUncaughtErrorHandler(UncaughtErrorHandler handler);
// Reports `error` to the handler from a task of its own (never synchronously).
void reportUncaughtError(std::exception_ptr error);

// Errors that the UI layer catches while building, laying out or drawing widgets.
using FrameworkErrorHandler = std::function<void(std::exception_ptr)>;
FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler);
// Called by the UI layer with the error it caught; without a handler it goes to standard error.
void reportFrameworkError(std::exception_ptr error);

}  // namespace kelbo::toolkit
