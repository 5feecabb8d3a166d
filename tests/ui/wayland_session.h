// A private Wayland desktop for UI tests: weston's headless back-end with its CPU renderer, at
// a chosen output scale, with a plain white desktop and no panel, so that whatever a window
// puts on screen (its shadow included) stands out against it. Screenshots come from weston's
// own screenshooter, that is, from what the compositor has put together, not from the client.
// Stopped by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/ui/x_session.h"

namespace kelbo::uitest {

// The whole output's pixels, in device pixels, as 0xAARRGGBB.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  // The smallest box holding every pixel that is not `background`, or none on an empty desktop.
  struct Box {
    int x0, y0, x1, y1;  // x1 and y1 one past the last
  };
  std::optional<Box> ExtentOfAllBut(std::uint32_t background) const;
  bool SavePng(const std::filesystem::path& png) const;
};

class Compositor {
 public:
  static constexpr std::uint32_t kDesktop = 0xFFFFFFFF;

  // `width` and `height` in device pixels; the desktop is that divided by `scale`.
  Compositor(const std::filesystem::path& dir, int scale, int width, int height);
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // What a client needs to reach this compositor.
  Env ClientEnv() const;
  int scale() const { return scale_; }
  std::optional<Shot> Screenshot();
  // Waits until the desktop shows a window whose extent has stayed the same for `settle`.
  std::optional<Shot> WaitForSteadyWindow(std::chrono::milliseconds timeout,
                                          std::chrono::milliseconds settle);
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path runtime_;
  std::string socket_;
  int scale_;
  std::optional<Process> weston_;
};

}  // namespace kelbo::uitest
