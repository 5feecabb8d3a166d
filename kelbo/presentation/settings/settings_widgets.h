// The building blocks of the settings page: sections of rows on translucent cards, the account
// header and the version footer, and the small spinning ring a busy row shows.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <optional>
#include <string>
#include <vector>

#include "kelbo/presentation/widgets/animation.h"
#include "kelbo/presentation/widgets/assets.h"
#include "kelbo/presentation/widgets/controls.h"

namespace kelbo::app {

// A ring that keeps turning while it is shown.
class ProgressRing : public Gtk::Widget {
 public:
  static constexpr int kSide = 20;
  static constexpr double kStroke = 2;
  ProgressRing();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(int& minimum, int& natural) const override;
  void on_map() override;

 private:
  ui::AnimationController turn_;
};

// One line of a card: icon tile, label and, at the end, the given element or a chevron that
// points the reading direction's way. With a tap action the whole line is one press target;
// without one it ignores taps.
class SettingsRow : public Gtk::Box {
 public:
  static constexpr int kHeight = 56;
  SettingsRow(const SvgGenImage& icon, const std::string& label, Action onTap = nullptr,
              Gtk::Widget* end = nullptr);

  const std::string& label() const { return label_; }
  bool tappable() const { return press_ != nullptr; }
  bool showsChevron() const { return chevron_ != nullptr; }
  bool showsProgress() const;
  Gtk::Widget* endElement() const { return end_; }
  // What a pointer's tap does (nothing without a tap action).
  void simulateTap();
  // The part that receives taps and whose box is the share origin.
  Gtk::Widget& target();

 private:
  std::string label_;
  PressableScale* press_ = nullptr;
  Gtk::Widget* chevron_ = nullptr;
  Gtk::Widget* end_ = nullptr;
};

// Rows one under the other on one translucent panel, a thin line between neighbours.
class SettingsCard : public GlassBox {
 public:
  explicit SettingsCard(const std::vector<SettingsRow*>& rows);
  const std::vector<SettingsRow*>& rows() const { return rows_; }
  // Puts `row` where the row at `index` was.
  void replaceRow(std::size_t index, SettingsRow* row);

 private:
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL};
  std::vector<SettingsRow*> rows_;
};

// A title over a card of rows.
class SettingsSection : public Gtk::Box {
 public:
  SettingsSection(const std::string& title, const std::vector<SettingsRow*>& rows);
  SettingsCard& card() { return *card_; }
  const std::string& title() const { return title_; }

 private:
  std::string title_;
  SettingsCard* card_;
};

// The account's initial on a gradient disc and, beside it, the e-mail on one line.
class SettingsHeaderCard : public GlassBox {
 public:
  static constexpr int kAvatarSide = 56;
  SettingsHeaderCard(const std::string& initial, const std::optional<std::string>& email);
  const std::string& initial() const { return initial_; }
  // The e-mail line's text; none when the line is left out.
  std::optional<std::string> emailText() const;

 private:
  std::string initial_;
  Gtk::Label* email_ = nullptr;
};

// "Version 1.2.3 (45)" in small dimmed text; nothing while the version is not known.
class VersionFooter : public Gtk::Box {
 public:
  explicit VersionFooter(const std::string& text);
  std::optional<std::string> text() const;

 private:
  Gtk::Label* label_ = nullptr;
};

}  // namespace kelbo::app
