// The application's path router: a list of route paths, a redirect hook that may send any
// navigation elsewhere, a stack of pages with results, and a listenable that makes it re-run
// its redirect for the location on top. It holds locations only; which widget a page shows is
// the view's business, so every rule here runs without a display.
//
//   Router router({.paths = {"/", "/home"}, .redirect = gate, .redirectLimit = 5});
//   router.go("/home");                              // the location replaces the stack
//   auto answer = co_await router.push("/login?return=true");   // resumes at pop(result)
//   router.pop(std::any(true));
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/toolkit/change_notifier.h"
#include "kelbo/toolkit/future.h"
#include "kelbo/toolkit/uri.h"

namespace kelbo::toolkit {

// One navigation target as the redirect and the page builders see it.
struct RouterState {
  Uri uri;
  // The route path that matched (its location without query); the URI's path when none did,
  // and empty for a link with a scheme, which is no location of ours.
  std::string matchedLocation;
  // The matched route's path; none when no route matched.
  std::optional<std::string> routePath;
  // Whatever the caller passed along with the location.
  std::any extra;
  // Why no route's page can be shown (no route matched, the redirect looped or ran too long).
  std::optional<std::string> error;

  std::string location() const { return uri.toString(); }
  std::optional<std::string> queryParameter(std::string_view name) const {
    return uri.queryParameter(name);
  }
};

struct RouterPage {
  std::uint64_t key = 0;  // unique per page for the life of the router
  RouterState state;
};

class Router : public ChangeNotifier {
 public:
  // A location to go to instead, or none to stay on the target.
  using Redirect = std::function<std::optional<std::string>(const RouterState&)>;
  using Result = std::optional<std::any>;

  struct Options {
    std::vector<std::string> paths;
    Redirect redirect;
    int redirectLimit = 5;
    std::string initialLocation = "/";
    // Its notifications make the router re-run the redirect for the page on top (on the next
    // loop turn, once however often it notified in between). It must outlive the router.
    std::shared_ptr<ChangeNotifier> refreshListenable;
  };

  explicit Router(Options options);
  ~Router() override;

  // The stack becomes the one page of `location` (after redirects). Pages that are removed
  // give their pushers no result.
  void go(const std::string& location, std::any extra = {});
  // Puts the page of `location` (after redirects) on top; completes with what pop() passes
  // (none when the page leaves otherwise).
  Future<Result> push(const std::string& location, std::any extra = {});
  bool canPop() const { return stack_.size() > 1; }
  // Removes the top page; false (and nothing changes) when it is the only one.
  bool pop(Result result = std::nullopt);
  // Re-runs the redirect for the top page now; a redirect replaces the stack.
  void refresh();

  const std::vector<RouterPage>& stack() const { return stack_; }
  const RouterPage& top() const { return stack_.back(); }
  std::string location() const { return top().state.location(); }

  // The target of `location` after the redirect hook and its limit, without navigating.
  RouterState resolve(const std::string& location, std::any extra = {}) const;

 private:
  RouterState match(const std::string& location, std::any extra) const;
  RouterPage makePage(RouterState state);
  void replaceStack(RouterPage page);
  void scheduleRefresh();

  Options options_;
  std::vector<RouterPage> stack_;
  std::vector<std::pair<std::uint64_t, Completer<Result>>> waiting_;
  std::uint64_t nextKey_ = 1;
  std::optional<ListenerId> refreshListener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // watched by posted refreshes
  bool refreshScheduled_ = false;
};

}  // namespace kelbo::toolkit
