#include "kelbo/presentation/widgets/glass_text_field.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/stylecontext.h>

namespace kelbo::app {

namespace {
constexpr double kFieldRadius = 14;
constexpr double kFieldSigma = 8;
constexpr int kTrailingGap = 8;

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
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, kTrailingGap);
  row->set_margin_start(16);
  row->set_margin_end(16);
  auto* stack = Gtk::make_managed<Gtk::Overlay>();
  entry_.set_has_frame(false);
  entry_.get_style_context()->add_class("kelbo-glass");
  entry_.get_style_context()->add_provider(entryStyle(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  entry_.set_valign(Gtk::ALIGN_CENTER);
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
  field->add(*row);
  pack_start(*field, Gtk::PACK_SHRINK);

  entry_.signal_changed().connect([this] {
    syncHint();
    if (options_.onChanged) options_.onChanged(entry_.get_text());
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

void GlassTextField::syncHint() { hint_->set_visible(buffer_->get_length() == 0); }

}  // namespace kelbo::app
