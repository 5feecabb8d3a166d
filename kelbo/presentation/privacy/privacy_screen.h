// The privacy gate ("/privacy"): the logo, what the service does with personal data, the link
// to the privacy policy and the one acceptance. Accepting leaves the gate for good.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include <memory>

#include "kelbo/presentation/privacy/privacy_cubit.h"
#include "kelbo/presentation/widgets/controls.h"
#include "kelbo/toolkit/router.h"

namespace kelbo::app {

// A run of text that acts as a link: the link cursor over it, and a tap with a light haptic
// pulse that runs the action.
class LinkText : public Gtk::EventBox {
 public:
  LinkText(const std::string& text, Action onTap);
  Gtk::Label& label() { return *label_; }
  // A tap as a pointer would make it.
  void simulateTap();

 protected:
  bool on_enter_notify_event(GdkEventCrossing* event) override;
  bool on_leave_notify_event(GdkEventCrossing* event) override;
  bool on_button_release_event(GdkEventButton* event) override;

 private:
  Gtk::Label* label_;
  Action onTap_;
};

class PrivacyScreen : public Gtk::Box {
 public:
  // Takes a new holder from the service locator.
  explicit PrivacyScreen(std::shared_ptr<toolkit::Router> router);
  PrivacyScreen(std::shared_ptr<toolkit::Router> router, std::shared_ptr<PrivacyCubit> cubit);
  ~PrivacyScreen() override;

  PrivacyCubit& cubit() { return *cubit_; }
  PrimaryButton& acceptButton() { return *accept_; }
  LinkText& policyLink() { return *policyLink_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_map() override;

 private:
  void build();
  void onState(const PrivacyState& state);
  void go(const PrivacyState& state);

  std::shared_ptr<toolkit::Router> router_;
  std::shared_ptr<PrivacyCubit> cubit_;
  toolkit::StreamSubscription states_;
  PrivacyState previous_;
  Gtk::Box* column_ = nullptr;
  PrimaryButton* accept_ = nullptr;
  LinkText* policyLink_ = nullptr;
};

// Makes PrivacyScreen the page of "/privacy".
void registerPrivacyScreen();

}  // namespace kelbo::app
