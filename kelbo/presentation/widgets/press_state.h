// PressableScale's pressed flag and tap rule, apart from any display.
#pragma once

namespace kelbo::app::ui {

class PressState {
 public:
  explicit PressState(bool enabled) : enabled_(enabled) {}

  bool enabled() const { return enabled_; }
  bool pressed() const { return pressed_; }
  // Disabling clears a press in progress.
  void setEnabled(bool enabled) {
    enabled_ = enabled;
    if (!enabled) pressed_ = false;
  }

  // Pointer down; true when pressed changed (a disabled control ignores it).
  bool down() {
    if (!enabled_ || pressed_) return false;
    pressed_ = true;
    return true;
  }
  // Pointer up; answers whether the press completes a tap (it ended over the control).
  bool up(bool inside) {
    if (!enabled_ || !pressed_) return false;
    pressed_ = false;
    return inside;
  }
  // The gesture was taken away (grab broken, widget hidden); true when pressed changed.
  bool cancel() {
    if (!pressed_) return false;
    pressed_ = false;
    return true;
  }

 private:
  bool enabled_;
  bool pressed_ = false;
};

}  // namespace kelbo::app::ui
