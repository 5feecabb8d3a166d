// The test side of the widget probe (widget_probe.cpp): what the shipped application's windows
// hold, read over the probe's socket, and small queries over that tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelbo::uitest {

using WidgetJson = nlohmann::json;

// Every top-level window of the process listening on `socket` (an array); empty when it does
// not answer.
WidgetJson ProbeWindows(const std::filesystem::path& socket);
// The same, read within `timeout`; none when the process's main loop does not answer by then
// (the probe answers on that loop, so this is its heartbeat too).
std::optional<WidgetJson> ProbeWindowsWithin(const std::filesystem::path& socket,
                                             std::chrono::milliseconds timeout);

// Every widget at or under `root` for which `match` holds, in tree order (depth first).
std::vector<const WidgetJson*> FindWidgets(const WidgetJson& root,
                                           const std::function<bool(const WidgetJson&)>& match);
// The texts of labels, entries and buttons at or under `root`; only those on screen when
// `shown_only`.
std::vector<std::string> TextsUnder(const WidgetJson& root, bool shown_only);

// The point in the middle of a widget, in root-window coordinates.
struct Point {
  int x, y;
};
Point CentreOf(const WidgetJson& widget);

}  // namespace kelbo::uitest
