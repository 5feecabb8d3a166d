// A labelled text input on a 56-high glass field: a real Gtk::Entry, with the hint shown while
// it is empty and an optional trailing control (the password eye).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/entrybuffer.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <functional>
#include <string>
#include <vector>

#include "kelbo/presentation/widgets/controls.h"

namespace kelbo::app {

enum class TextInputAction { none, next, done, go, search, send };

struct GlassTextFieldOptions {
  std::string label;
  std::string hint;
  std::function<void(const std::string&)> onChanged;
  // The text controller; one is made when none is given.
  Glib::RefPtr<Gtk::EntryBuffer> controller;
  bool obscure = false;
  Gtk::InputPurpose keyboardType = Gtk::INPUT_PURPOSE_FREE_FORM;
  TextInputAction inputAction = TextInputAction::none;
  std::function<void(const std::string&)> onSubmitted;
  Gtk::Widget* trailing = nullptr;
  std::vector<std::string> autofillHints;
};

class GlassTextField : public Gtk::Box {
 public:
  static constexpr int kFieldHeight = 56;
  explicit GlassTextField(GlassTextFieldOptions options);

  Gtk::Entry& entry() { return entry_; }
  const Glib::RefPtr<Gtk::EntryBuffer>& controller() const { return buffer_; }
  void setObscure(bool obscure);
  bool hintVisible() const { return hint_->get_visible(); }

 private:
  void syncHint();
  GlassTextFieldOptions options_;
  Glib::RefPtr<Gtk::EntryBuffer> buffer_;
  Gtk::Entry entry_;
  Gtk::Label* hint_;
};

}  // namespace kelbo::app
