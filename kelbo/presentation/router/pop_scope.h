// A screen that decides whether the system back request (Alt+Left, the Back key, the pointer's
// back button) may take it off the stack. The application's root asks the screen on top before
// it lets the navigator pop; screens without this say yes.
#pragma once

namespace kelbo::app {

class PopScope {
 public:
  virtual ~PopScope() = default;
  // False: the back request is taken and the screen stays.
  virtual bool canPop() const = 0;
};

}  // namespace kelbo::app
