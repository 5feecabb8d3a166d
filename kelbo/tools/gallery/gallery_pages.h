// The component gallery: every shared component and the alert in their states, page by page,
// in a 480 x 860 window. Used by the gallery program, the UI tests and the frame benchmark.
#pragma once

#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kelbo::gallery {

inline constexpr int kWidth = 480;
inline constexpr int kHeight = 860;

// Page names, in gallery order. "home" is the busiest one.
std::vector<std::string> pageNames();

// Makes GTK usable in this process (gtkmm's type table, gtk_init); false without a display.
bool initGtk();

class GalleryWindow : public Gtk::Window {
 public:
  explicit GalleryWindow(bool animate);
  ~GalleryWindow() override;

  // Builds `page` (replacing the one shown) in the given text direction.
  void showPage(const std::string& page, bool rtl);
  // Widgets of the current page by name, for tests ("toggle.on", "bar", ...).
  Gtk::Widget* named(const std::string& name) const;
  template <class T>
  T* get(const std::string& name) const {
    return dynamic_cast<T*>(named(name));
  }
  Gtk::Overlay& root() { return root_; }
  // Lets the window draw until `ms` of real time passed.
  void settle(int ms);
  // The window's pixels as on screen, saved as PNG.
  bool capture(const std::filesystem::path& png);

 private:
  bool animate_;
  Gtk::Overlay root_;
  std::map<std::string, Gtk::Widget*> named_;
};

// Writes every page, left-to-right and right-to-left, into `dir`; answers the files written.
std::vector<std::filesystem::path> captureAll(GalleryWindow& window,
                                              const std::filesystem::path& dir);

}  // namespace kelbo::gallery
