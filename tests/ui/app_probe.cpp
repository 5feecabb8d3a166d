/*
 * Connects to a Unix socket, reads until the other side closes, and parses the bytes as one JSON
 * array of windows. The end of the stream is the only mark that the answer is whole, so nothing is
 * parsed before it. The query functions then walk that tree without copying it, and the text query
 * is built on the general search.
 */
#include "tests/ui/app_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelbo::uitest {

WidgetJson ProbeWindows(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return WidgetJson::array();
  // Zeroed, so a path filling the copied length still ends in a null byte.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string text;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // With exceptions off, bad or empty text gives a discarded value, which is not an array, so a
  // failed connection also ends as an empty array.
  WidgetJson windows = WidgetJson::parse(text, nullptr, false);
  return windows.is_array() ? windows : WidgetJson::array();
}

std::optional<WidgetJson> ProbeWindowsWithin(const std::filesystem::path& socket,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Non-blocking: a loop that stopped answering leaves its queue of connections full, and a
  // blocking connect would then wait with it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  std::string text;
  bool complete = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    while (true) {
      // Worked out anew on each round, so an answer arriving in small pieces cannot stretch the
      // total wait beyond the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[65536];
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n == 0) {
        complete = true;
        break;
      }
      if (n < 0) {
        // Nothing was read, but the connection still stands: go round again with whatever time is
        // left.
        if (errno == EAGAIN || errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  // Text cut off by the deadline or an error is dropped, even if it might parse.
  if (!complete) return std::nullopt;
  WidgetJson windows = WidgetJson::parse(text, nullptr, false);
  if (!windows.is_array()) return std::nullopt;
  return windows;
}

// The pointers refer into `root`, which must outlive them and stay unchanged. An array is only
// walked through, never offered to `match`.
std::vector<const WidgetJson*> FindWidgets(const WidgetJson& root,
                                           const std::function<bool(const WidgetJson&)>& match) {
  std::vector<const WidgetJson*> found;
  std::function<void(const WidgetJson&)> walk = [&](const WidgetJson& node) {
    if (node.is_array()) {
      for (const auto& child : node) walk(child);
      return;
    }
    if (match(node)) found.push_back(&node);
    if (node.contains("children")) walk(node["children"]);
  };
  walk(root);
  return found;
}

// Each node must hold a "text" string; "shown" is read only when `shown_only` is set.
std::vector<std::string> TextsUnder(const WidgetJson& root, bool shown_only) {
  std::vector<std::string> texts;
  for (const WidgetJson* w : FindWidgets(root, [&](const WidgetJson& n) {
         return !n["text"].get<std::string>().empty() && (!shown_only || n["shown"].get<bool>());
       })) {
    texts.push_back((*w)["text"].get<std::string>());
  }
  return texts;
}

// Halves round down: x 10 and width 5 give 12.
Point CentreOf(const WidgetJson& widget) {
  return Point{widget["x"].get<int>() + widget["w"].get<int>() / 2,
               widget["y"].get<int>() + widget["h"].get<int>() / 2};
}

}  // namespace kelbo::uitest
