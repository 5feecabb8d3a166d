#include "kelbo/presentation/widgets/ui_errors.h"

#include <glibmm/exceptionhandler.h>

#include <exception>

#include "kelbo/toolkit/loop.h"

namespace kelbo::app::ui {

void routeUiErrorsToFrameworkReport() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // glibmm calls its handlers from inside its catch block, so the error is the current one.
  Glib::add_exception_handler([] { toolkit::reportFrameworkError(std::current_exception()); });
}

}  // namespace kelbo::app::ui
