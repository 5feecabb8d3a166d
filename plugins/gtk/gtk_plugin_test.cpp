/*
 * Drives the plug-in through a real GApplication: Open emits the signal, Spin lets a scheduled
 * replay run, and the listeners record what reaches them. Together the tests cover the queued
 * path, direct delivery, and a listener that fails.
 */
#include "plugins/gtk/gtk_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelbo::plugins {
namespace {

// A real GApplication that handles "open" locally, without a session bus.
class GtkPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = g_application_new("com.kelbo.plugintest", GApplicationFlags(G_APPLICATION_HANDLES_OPEN |
                                                                       G_APPLICATION_NON_UNIQUE));
    // g_application_open works only on a registered application.
    ASSERT_TRUE(g_application_register(app_, nullptr, nullptr));
    events_ = MakeApplicationEvents(app_);
  }
  void TearDown() override {
    // The plug-in object holds its own reference to the application, so both have to be released
    // before it can be freed.
    events_.reset();
    g_object_unref(app_);
  }

  void Open(std::vector<std::string> uris) {
    std::vector<GFile*> files;
    for (const auto& u : uris) files.push_back(g_file_new_for_uri(u.c_str()));
    // This instance is the primary one, so the signal is emitted within this call and the plug-in
    // has seen the links on return.
    g_application_open(app_, files.data(), static_cast<gint>(files.size()), "");
    for (GFile* f : files) g_object_unref(f);
  }

  static void Spin() {
    // FALSE means no blocking: the loop ends as soon as no source is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  GApplication* app_ = nullptr;
  std::shared_ptr<ApplicationEvents> events_;
};

TEST_F(GtkPluginTest, LinksBeforeAnyListenerAreKeptAndReplayedInOrder) {
  Open({"kelbo://settings"});
  Open({"https://link.kelbo.app/a?deep_link_value=funnel", "kelbo:login"});
  // The first link of the first event; the later event does not replace it.
  EXPECT_EQ(events_->InitialLink(), "kelbo://settings");

  std::vector<std::string> seen;
  events_->Listen([&](const ApplicationEvent& e) {
    EXPECT_EQ(e.kind, ApplicationEvent::Kind::kOpen);
    for (const auto& v : e.values) seen.push_back(v);
  });
  EXPECT_TRUE(seen.empty()) << "replay waits for the next turn of the loop";
  Spin();
  EXPECT_EQ(seen, (std::vector<std::string>{"kelbo://settings",
                                            "https://link.kelbo.app/a?deep_link_value=funnel",
                                            "kelbo:login"}));

  Open({"kelbo://speedtest"});
  // With the queue empty and no replay due, delivery happens inside Open, so no Spin is needed.
  EXPECT_EQ(seen.back(), "kelbo://speedtest");
  EXPECT_EQ(events_->InitialLink(), "kelbo://settings");
}

TEST_F(GtkPluginTest, NoInitialLinkWhenTheFirstLinkCameToAListener) {
  std::vector<std::string> first, second;
  int id = events_->Listen([&](const ApplicationEvent& e) { first.push_back(e.values.at(0)); });
  events_->Listen([&](const ApplicationEvent& e) { second.push_back(e.values.at(0)); });
  Open({"kelbo://multihop"});
  // The initial link stands for one that came before anyone listened, and here two listeners were
  // already waiting.
  EXPECT_FALSE(events_->InitialLink().has_value());
  EXPECT_EQ(first, std::vector<std::string>{"kelbo://multihop"});
  EXPECT_EQ(second, std::vector<std::string>{"kelbo://multihop"});

  events_->Unlisten(id);
  Open({"kelbo://login"});
  // The first count stays at 1 after Unlisten, while the second listener goes on to 2.
  EXPECT_EQ(first.size(), 1u);
  EXPECT_EQ(second.size(), 2u);
}

TEST_F(GtkPluginTest, AThrowingListenerDoesNotStopTheOthers) {
  int calls = 0;
  // Subscribed first, so it also runs first; the count below reaches 1 only if delivery goes on
  // after the exception.
  events_->Listen([](const ApplicationEvent&) { throw std::runtime_error("boom"); });
  events_->Listen([&](const ApplicationEvent&) { ++calls; });
  Open({"kelbo://settings"});
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelbo::plugins
