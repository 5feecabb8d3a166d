// The language sheet: a modal panel rising from the bottom that lists "follow the device" and
// the 48 display languages by their own names; a pick switches the whole application at once.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelbo/l10n/locale.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/stream.h"

namespace kelbo::app {

struct LanguageOption {
  std::string_view code;
  std::string_view name;  // in the language itself
};

// The sheet's languages, in the sheet's order.
extern const std::array<LanguageOption, 48> kLanguageOptions;

// The name the Language row shows for a choice: the device entry's text for none, the
// language's own name for one of the table, else its code.
std::string languageDisplayName(const Gtk::Widget& context, const std::optional<Locale>& locale);

// Opens the sheet over the application (a light haptic tick first) and returns at once. Does
// nothing while a sheet is already open.
void showLanguageSheet(Gtk::Widget& context);

// One entry: bold with a check mark when selected.
class LanguageTile : public PressableScale {
 public:
  LanguageTile(const std::string& label, bool selected, Action onTap);
  const std::string& label() const { return label_; }
  bool selected() const { return selected_; }
  void setSelected(bool selected);
  void simulateTap();

 private:
  std::string label_;
  bool selected_ = false;
  Gtk::Label* text_;
  Gtk::Widget* check_;
};

class LanguageSheet : public Gtk::EventBox {
 public:
  // At most this share of the height it is shown in.
  static constexpr double kMaxHeightFactor = 0.75;

  explicit LanguageSheet(const Gtk::Widget& context);
  ~LanguageSheet() override;

  // The sheet on screen now, or null.
  static LanguageSheet* current();

  const std::string& title() const { return title_; }
  // The device entry first, then one per row of kLanguageOptions.
  const std::vector<LanguageTile*>& tiles() const { return tiles_; }
  // Which tile is marked; none when no tile is.
  std::optional<std::size_t> selectedIndex() const;
  Gtk::Widget& panel() { return *panel_; }
  // Closes without a pick (the scrim's tap).
  void dismiss();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  bool on_button_press_event(GdkEventButton* event) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  void pick(std::optional<Locale> locale);
  void openAtChoice();
  void markSelection(const std::optional<Locale>& locale);

  std::string title_;
  Gtk::Widget* panel_ = nullptr;
  Gtk::Box* column_ = nullptr;
  Gtk::Label* heading_ = nullptr;
  Gtk::ScrolledWindow* scroller_ = nullptr;
  std::vector<LanguageTile*> tiles_;
  toolkit::StreamSubscription localeWatch_;
  bool closing_ = false;
  bool openedAtChoice_ = false;
};

}  // namespace kelbo::app
