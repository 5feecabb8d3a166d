// The component gallery: shows every shared component in its states, or writes screenshots.
//   gallery [--assets DIR] [--page NAME] [--rtl]      show one page (default: home)
//   gallery [--assets DIR] --out DIR                  write every page, both directions
#include <glib.h>

#include <cstdio>
#include <string>

#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/tools/gallery/gallery_pages.h"

int main(int argc, char** argv) {
  std::string assets = KELBO_GALLERY_ASSETS, out, page = "home";
  bool rtl = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--assets" && i + 1 < argc) {
      assets = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (arg == "--page" && i + 1 < argc) {
      page = argv[++i];
    } else if (arg == "--rtl") {
      rtl = true;
    } else {
      std::fprintf(stderr, "usage: gallery [--assets DIR] [--out DIR | --page NAME [--rtl]]\n");
      return 2;
    }
  }
  // Rendered as the launcher renders (see launcher/main.cpp).
  g_setenv("GDK_RENDERING", "image", FALSE);
  if (!kelbo::gallery::initGtk()) {
    std::fprintf(stderr, "gallery: cannot open a display\n");
    return 1;
  }
  kelbo::app::setAssetsDir(assets);
  kelbo::gallery::GalleryWindow window(out.empty());
  window.signal_hide().connect([] { gtk_main_quit(); });
  window.show();
  if (!out.empty()) {
    const auto files = kelbo::gallery::captureAll(window, out);
    std::printf("%zu screenshots in %s\n", files.size(), out.c_str());
    return files.empty() ? 1 : 0;
  }
  window.showPage(page, rtl);
  gtk_main();
  return 0;
}
