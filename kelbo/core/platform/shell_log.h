// Where the app shell's own lines go: the application's diagnostic log. Lines carry no time or
// level; the log adds its own. Tests can capture the lines instead.
#pragma once

#include <functional>
#include <string_view>

namespace kelbo::app {

// Appends one line to the diagnostic log. Never throws.
void shellLog(std::string_view message);

// Where lines go from now on: the application's entry points them at the diagnostic log.
// nullptr restores standard error.
void setShellLogSink(std::function<void(std::string_view)> sink);

// Replaces the destination (nullptr restores the default). Tests only.
void setShellLogSinkForTesting(std::function<void(std::string_view)> sink);

}  // namespace kelbo::app
