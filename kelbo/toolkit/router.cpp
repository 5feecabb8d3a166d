/*
 * Resolves location strings into page states and keeps them as a stack. go and push both pass
 * through resolve, which alternates match and the redirect callback until the location settles; a
 * bad location becomes a page with an error instead of an exception. Each push leaves a Completer
 * in waiting_ under its page's key: pop completes it with the given result, and replacing the
 * stack completes those still waiting with an empty one. Listeners are told of a change before
 * these futures complete.
 */
#include "kelbo/toolkit/router.h"

#include <algorithm>

#include "kelbo/toolkit/loop.h"

namespace kelbo::toolkit {

namespace {

// "/home/" and "/home" are one location; "/" stays itself.
std::string normalisedPath(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

RouterState errorState(const std::string& location, std::any extra, std::string error) {
  RouterState state;
  // An unparsable location still gets a state, with a default Uri.
  state.uri = Uri::parse(location).value_or(Uri());
  state.matchedLocation = state.uri.path();
  state.extra = std::move(extra);
  state.error = std::move(error);
  return state;
}

}  // namespace

Router::Router(Options options) : options_(std::move(options)) {
  stack_.push_back(makePage(resolve(options_.initialLocation)));
  if (options_.refreshListenable) {
    refreshListener_ = options_.refreshListenable->addListener([this] { scheduleRefresh(); });
  }
}

// The listener captures `this`, so it must not outlive the router.
Router::~Router() {
  if (refreshListener_ && options_.refreshListenable) {
    options_.refreshListenable->removeListener(*refreshListener_);
  }
}

RouterState Router::match(const std::string& location, std::any extra) const {
  auto uri = Uri::parse(location);
  if (!uri) return errorState(location, std::move(extra), "invalid location: " + location);
  RouterState state;
  state.uri = *uri;
  state.extra = std::move(extra);
  const std::string path = normalisedPath(uri->path());
  // A link of any scheme is no location of ours, whatever its path says.
  const bool ownLocation = !uri->hasScheme();
  state.matchedLocation = ownLocation ? path : std::string();
  // The comparison is exact apart from one trailing slash: "/home/" finds "/home", but "/Home"
  // doesn't.
  if (ownLocation &&
      std::find(options_.paths.begin(), options_.paths.end(), path) != options_.paths.end()) {
    state.routePath = path;
  } else {
    state.error = "no route for " + location;
  }
  return state;
}

RouterState Router::resolve(const std::string& location, std::any extra) const {
  std::vector<std::string> visited;
  std::string current = location;
  for (;;) {
    RouterState state = match(current, extra);
    if (!options_.redirect) return state;
    std::optional<std::string> next;
    try {
      // The callback also sees states with an error, so it can send an unknown location elsewhere.
      next = options_.redirect(state);
    } catch (...) {
      return errorState(current, std::move(extra),
                        "redirect failed: " + describeError(std::current_exception()));
    }
    if (!next || *next == current) return state;
    visited.push_back(current);
    // If "/a" leads to "/b" and "/b" back to "/a", the second round has visited both, finds "/a"
    // again and reports "/a => /b => /a".
    if (std::find(visited.begin(), visited.end(), *next) != visited.end()) {
      std::string chain;
      for (const auto& v : visited) chain += v + " => ";
      return errorState(*next, std::move(extra), "redirect loop detected " + chain + *next);
    }
    // `visited` already counts the current hop: with a limit of 5, the sixth redirect fails.
    if (static_cast<int>(visited.size()) > options_.redirectLimit) {
      return errorState(*next, std::move(extra),
                        "too many redirects " + std::to_string(visited.size()));
    }
    current = *next;
  }
}

RouterPage Router::makePage(RouterState state) { return RouterPage{nextKey_++, std::move(state)}; }

void Router::replaceStack(RouterPage page) {
  // Moved out first, so that a listener or a continuation that pushes again adds to a fresh list
  // and not to the one being completed.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  stack_.clear();
  stack_.push_back(std::move(page));
  notifyListeners();
  for (auto& [key, completer] : waiting) completer.complete(Result{});
}

void Router::go(const std::string& location, std::any extra) {
  replaceStack(makePage(resolve(location, std::move(extra))));
}

Future<Router::Result> Router::push(const std::string& location, std::any extra) {
  RouterPage page = makePage(resolve(location, std::move(extra)));
  Completer<Result> done;
  // Registered before the listeners run, so that one of them can pop this page and still complete
  // its future.
  waiting_.emplace_back(page.key, done);
  stack_.push_back(std::move(page));
  notifyListeners();
  return done.future();
}

bool Router::pop(Result result) {
  if (!canPop()) return false;
  const std::uint64_t key = stack_.back().key;
  stack_.pop_back();
  // Stays empty for a page that no push opened, such as the initial one.
  std::optional<Completer<Result>> completer;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == key) {
      // Copied out before the listeners run, since they may change waiting_.
      completer = it->second;
      waiting_.erase(it);
      break;
    }
  }
  notifyListeners();
  if (completer) completer->complete(std::move(result));
  return true;
}

void Router::refresh() {
  const RouterPage& page = top();
  RouterState resolved = resolve(page.state.location(), page.state.extra);
  // Only the location and the presence of an error are compared, not the error text. When both are
  // unchanged, the pages below the top survive; otherwise the whole stack is replaced.
  if (resolved.location() == page.state.location() && !resolved.error == !page.state.error) {
    return;
  }
  replaceStack(makePage(std::move(resolved)));
}

void Router::scheduleRefresh() {
  // Several notifications before the posted task runs lead to one refresh.
  if (refreshScheduled_) return;
  refreshScheduled_ = true;
  post([this, alive = std::weak_ptr<bool>(alive_)] {
    // The router may be gone by the time the task runs, so this test comes before any use of
    // `this`.
    if (alive.expired()) return;
    // Cleared before refresh(), so that a change signalled during the refresh schedules another
    // one.
    refreshScheduled_ = false;
    refresh();
  });
}

}  // namespace kelbo::toolkit
