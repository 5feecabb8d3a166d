// The only way the application shares: a text goes out as the body of a new mail message,
// and the diagnostic logs are copied into a "Kelbo-logs" folder on the desktop, which is then
// opened. Failures are written to the diagnostic log and never raised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/platform.h"

namespace kelbo::app {

// Where on screen, in global coordinates, the control that asked to share lies.
struct ShareOrigin {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

class ShareService {
 public:
  static constexpr const char* kLogFolderName = "Kelbo-logs";
  static constexpr const char* kFolderOpener = "xdg-open";

  // Runs a program (argv[0] by name, never through a shell) and completes at its exit.
  using ProcessRunner =
      std::function<toolkit::Future<toolkit::ProcessResult>(std::vector<std::string>)>;

  ShareService();
  // Tests replace the program runner (the shipped one is toolkit::runProcess).
  explicit ShareService(ProcessRunner runner);

  // Offers `text` as the body of a new mail message; the origin is not used on this platform.
  toolkit::Future<void> share(std::string text, std::optional<ShareOrigin> origin = std::nullopt);

  // Copies each file into $HOME/Desktop/Kelbo-logs (or $HOME/Kelbo-logs without a Desktop
  // folder), then opens that folder. Answers whether a share sheet completed: this platform
  // has none, so always false.
  toolkit::Future<bool> shareFiles(std::vector<std::string> paths);

 private:
  ProcessRunner runner_;
};

// "mailto:?body=" and `text` percent-encoded as a URI component.
std::string mailtoWithBody(std::string_view text);

}  // namespace kelbo::app
