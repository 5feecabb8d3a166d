// A labelled text input on a 56-high glass field: a real Gtk::Entry, with the hint shown while
// it is empty and an optional trailing control (the password eye).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/entry.h>
#include <gtkmm/entrybuffer.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>

#include <deque>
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

  // Shows the text a state holder keeps for this field. While the user edits, the field is the
  // source of its own text: the holder hears of each change only after the loop has turned, so
  // its state may still carry a text the field has since left behind. A text the field itself
  // reported is therefore never written back (writing it would report it again, and a replaced
  // selection, reported as a removal and then an insertion, would have the two chase each other
  // for ever). Any other text is written without being reported back, as the holder has it.
  void showText(const std::string& text);

 private:
  void syncHint();
  // A press on the field's box outside the entry: the entry takes the focus and the caret goes
  // where the press was, as on the text itself.
  bool onBoxPress(GdkEventButton* event);
  GlassTextFieldOptions options_;
  Glib::RefPtr<Gtk::EntryBuffer> buffer_;
  Gtk::Entry entry_;
  Gtk::Label* hint_;
  // What the field reported and its holder has not shown back yet, oldest first.
  std::deque<std::string> reported_;
  bool writing_ = false;
};

}  // namespace kelbo::app
