#include "kelbo/presentation/widgets/glass_text_field.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/stylecontext.h>

#include <algorithm>

namespace kelbo::app {

namespace {
constexpr double kFieldRadius = 14;
constexpr double kFieldSigma = 8;
constexpr int kTrailingGap = 8;
// Texts reported and not yet shown back are few (one loop turn's worth); a field whose holder
// never shows texts back keeps no more than this many.
constexpr std::size_t kMaxReported = 64;

// The entry draws no frame or background of its own: the glass field is its background.
Glib::RefPtr<Gtk::CssProvider> entryStyle() {
  static Glib::RefPtr<Gtk::CssProvider> provider = [] {
    auto p = Gtk::CssProvider::create();
    p->load_from_data(
        "entry.kelbo-glass { background: none; border: none; box-shadow: none; outline: none;"
        " color: #ffffff; caret-color: #ffffff; padding: 0; min-height: 0;"
        " font-family: 'Noto Sans'; font-size: 16px; }"
        "entry.kelbo-glass selection { background-color: rgba(255,255,255,0.3); }");
    return p;
  }();
  return provider;
}
}  // namespace

GlassTextField::GlassTextField(GlassTextFieldOptions options)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8),
      options_(std::move(options)),
      buffer_(options_.controller ? options_.controller : Gtk::EntryBuffer::create()),
      entry_(buffer_),
      hint_(makeLabel(options_.hint, TextStyle{16, 400, ui::Colour::white(0.8), std::nullopt})) {
  if (!options_.label.empty()) {
    auto* label = makeLabel(options_.label, TextStyle{14, 500, ui::Colour::white(1), std::nullopt});
    label->set_halign(Gtk::ALIGN_START);
    pack_start(*label, Gtk::PACK_SHRINK);
  }
  auto* field = Gtk::make_managed<GlassBox>(
      ui::Glass{kFieldRadius, kFieldSigma, ui::Colour::white(0.12), ui::Colour::white(0.24)},
      std::nullopt, kFieldHeight);
  // The whole box takes presses: what the entry and the trailing control do not take goes to
  // the entry.
  auto* catcher = Gtk::make_managed<Gtk::EventBox>();
  catcher->set_visible_window(false);
  catcher->add_events(Gdk::BUTTON_PRESS_MASK);
  catcher->signal_button_press_event().connect([this](GdkEventButton* e) { return onBoxPress(e); },
                                               false);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kTrailingGap);
  row->set_margin_start(16);
  row->set_margin_end(16);
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  entry_.set_has_frame(false);
  entry_.get_style_context()->add_class("kelbo-glass");
  entry_.get_style_context()->add_provider(entryStyle(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The entry fills the box's height (its text stays centred), so a press anywhere on the
  // box's height lands on the text.
  entry_.set_valign(Gtk::ALIGN_FILL);
  entry_.set_hexpand(true);
  entry_.set_input_purpose(options_.keyboardType);
  entry_.set_invisible_char(U'\u2022');
  setObscure(options_.obscure);
  stack->add(entry_);
  hint_->set_no_show_all(true);
  hint_->set_halign(Gtk::ALIGN_START);
  hint_->set_valign(Gtk::ALIGN_CENTER);
  hint_->set_ellipsize(Pango::ELLIPSIZE_END);
  stack->add_overlay(*hint_);
  stack->set_overlay_pass_through(*hint_, true);
  row->pack_start(*stack, Gtk::PACK_EXPAND_WIDGET);
  if (options_.trailing) {
    options_.trailing->set_valign(Gtk::ALIGN_CENTER);
    row->pack_start(*options_.trailing, Gtk::PACK_SHRINK);
  }
  catcher->add(*row);
  field->add(*catcher);
  pack_start(*field, Gtk::PACK_SHRINK);

  entry_.signal_changed().connect([this] {
    syncHint();
    if (writing_) return;
    std::string text = entry_.get_text();
    reported_.push_back(text);
    if (reported_.size() > kMaxReported) reported_.pop_front();
    if (options_.onChanged) options_.onChanged(text);
  });
  entry_.signal_activate().connect([this] {
    if (options_.inputAction == TextInputAction::next) {
      if (auto* top = get_toplevel()) top->child_focus(Gtk::DIR_TAB_FORWARD);
    }
    if (options_.onSubmitted) options_.onSubmitted(entry_.get_text());
  });
  show_all_children();
  syncHint();
}

void GlassTextField::setObscure(bool obscure) {
  options_.obscure = obscure;
  entry_.set_visibility(!obscure);
  // Obscured text gets no spelling or word completion help.
  entry_.set_input_hints(obscure ? Gtk::INPUT_HINT_NO_SPELLCHECK | Gtk::INPUT_HINT_NO_EMOJI
                                 : Gtk::INPUT_HINT_NONE);
}

void GlassTextField::showText(const std::string& text) {
  if (writing_) return;
  // The holder's states come in the order the field reported: an echo retires what was
  // reported up to it.
  if (auto echo = std::find(reported_.begin(), reported_.end(), text); echo != reported_.end()) {
    reported_.erase(reported_.begin(), echo + 1);
    return;
  }
  reported_.clear();
  if (entry_.get_text() == text) return;
  writing_ = true;
  entry_.set_text(text);
  writing_ = false;
}

bool GlassTextField::onBoxPress(GdkEventButton* event) {
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return false;
  if (!entry_.get_realized()) return false;
  if (!entry_.has_focus()) entry_.grab_focus_without_selecting();
  // The press in the entry's coordinates (from the screen's, whichever window it came
  // through), then the character nearest to it on the text's line.
  int originX = 0, originY = 0;
  entry_.get_window()->get_origin(originX, originY);
  if (!entry_.get_has_window()) originX += entry_.get_allocation().get_x();
  const int entryX = static_cast<int>(event->x_root) - originX;
  int layoutX = 0, layoutY = 0;
  entry_.get_layout_offsets(layoutX, layoutY);
  Glib::RefPtr<Pango::Layout> layout = entry_.get_layout();
  const Glib::ustring text = entry_.get_text();
  int position = 0;
  if (!text.empty()) {
    int index = 0, trailing = 0;
    Pango::Rectangle ink, logical;
    layout->get_pixel_extents(ink, logical);
    const int x = std::clamp(entryX - layoutX, logical.get_x(),
                             logical.get_x() + std::max(0, logical.get_width() - 1));
    layout->xy_to_index(x * PANGO_SCALE, (logical.get_height() / 2) * PANGO_SCALE, index, trailing);
    const int byte = entry_.layout_index_to_text_index(index);
    position =
        static_cast<int>(g_utf8_pointer_to_offset(text.c_str(), text.c_str() + byte)) + trailing;
    position = std::clamp(position, 0, static_cast<int>(text.length()));
  }
  entry_.set_position(position);
  return true;
}

void GlassTextField::syncHint() { hint_->set_visible(buffer_->get_length() == 0); }

}  // namespace kelbo::app
