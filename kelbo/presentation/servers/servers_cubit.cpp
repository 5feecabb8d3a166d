/*
 * Loads the server catalog into an observable state and applies the search and expansion changes
 * to it. Each change goes through update(), which copies the current state with the given fields
 * replaced and emits the copy unless the cubit is closed. Loading takes the repository's cached
 * list when there is one, and otherwise emits a loading state, awaits a fetch and emits either the
 * groups or a failure.
 */
#include "kelbo/presentation/servers/servers_cubit.h"

#include <string>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/loop.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

void logGroups(const std::vector<CountryGroup>& groups) {
  int multi = 0;
  for (const auto& g : groups) {
    if (g.hasMultiple()) ++multi;
  }
  log("Servers grouped: " + std::to_string(groups.size()) +
      " countries; multi-city=" + std::to_string(multi));
  for (const auto& g : groups) {
    log("  group \"" + g.name() + "\" iso=" + g.iso() +
        " servers=" + std::to_string(g.servers().size()));
  }
}

}  // namespace

// Unset fields keep their old value. `selected` is doubly optional: an unset outer value keeps the
// server, while a set outer value holding nullopt clears it.
ServersState ServersState::copyWith(const Changes& c) const {
  ServersState next = *this;
  if (c.loading) next.loading = *c.loading;
  if (c.failed) next.failed = *c.failed;
  if (c.groups) next.groups = *c.groups;
  if (c.query) next.query = *c.query;
  if (c.clearExpanded) {
    next.expandedKey.reset();
  } else if (c.expandedKey) {
    next.expandedKey = *c.expandedKey;
  }
  if (c.selected) next.selected = *c.selected;
  return next;
}

std::vector<CountryGroup> ServersState::matching() const {
  // Only the search copy is trimmed and folded: "  GER  " becomes "ger" and finds "germany", while
  // `query` stays as typed.
  const std::string q = foldCase(trimSpace(query));
  if (q.empty()) return groups;
  std::vector<CountryGroup> out;
  for (const auto& g : groups) {
    if (foldCase(g.name()).find(q) != std::string::npos) out.push_back(g);
  }
  return out;
}

ServersCubit::ServersCubit(std::shared_ptr<VpnRepository> repository)
    : Cubit(ServersState{}), repository_(std::move(repository)) {}

void ServersCubit::update(const ServersState::Changes& changes) {
  // Lets work that finishes after close() report its result without emitting.
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

toolkit::Future<void> ServersCubit::load(std::optional<VpnServer> selected) {
  // Held in the coroutine's frame, so the cubit outlives the wait even if its owner lets go.
  auto self = this->self<ServersCubit>();
  const std::vector<VpnServer>& cached = repository_->cachedServers();
  if (!cached.empty()) {
    update({.loading = false,
            .failed = false,
            .groups = CountryGroup::groupAll(cached),
            .selected = selected});
    co_return;
  }
  update({.loading = true, .failed = false, .selected = selected});
  try {
    std::vector<VpnServer> servers = co_await repository_->fetchServers();
    // Closing during the fetch also skips the grouping and its log lines.
    if (isClosed()) co_return;
    std::vector<CountryGroup> groups = CountryGroup::groupAll(servers);
    logGroups(groups);
    update({.loading = false, .groups = std::move(groups)});
  } catch (...) {
    // Logged even when the cubit was closed meanwhile; only the state change below is dropped
    // then.
    log("Servers load failed: " + toolkit::describeError(std::current_exception()));
    update({.loading = false, .failed = true});
  }
}

void ServersCubit::setQuery(std::string query) { update({.query = std::move(query)}); }

void ServersCubit::toggleExpand(const std::string& key) {
  if (state().expandedKey == key) {
    update({.clearExpanded = true});
  } else {
    update({.expandedKey = key});
  }
}

// Passes on the server from the last load, and uses the cache if it has been filled since.
toolkit::Future<void> ServersCubit::retry() { return load(state().selected); }

}  // namespace kelbo::app
