/*
 * Keeps the choice of a two-hop VPN chain and turns it into tunnel actions. onInit() comes first:
 * it follows the tunnel's status, then fills the server grid from the cache or by a fetch and
 * restores the saved chain. Two chains are kept apart in state and on disk: the one picked,
 * written on every change by setChain(), and the one last dialled, written by connect() after the
 * dial. New states go out through update(), and the longer coroutines hold a reference to the
 * cubit so that it outlives their waits.
 */
#include "kelbo/presentation/multihop/multi_hop_cubit.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>

#include "kelbo/core/logger/crash_log.h"
#include "kelbo/core/platform/platform_facades.h"
#include "kelbo/core/prefs/preferences_data_source.h"
#include "kelbo/data/services/kill_switch_service.h"
#include "kelbo/domain/vpn/vpn_repository.h"
#include "kelbo/toolkit/log_text.h"
#include "kelbo/toolkit/loop.h"
#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::app {

namespace {

void log(const std::string& line) { core::CrashLog::write(line); }

std::string upper(const std::string& s) { return tunnel_client::upperAscii(s); }

// Connecting counts as live, so a tap during a connection attempt can stop it just as it stops a
// finished one.
bool live(VpnConnectionState s) {
  return s == VpnConnectionState::connected || s == VpnConnectionState::connecting;
}

// A generator of its own for each pick, seeded from the system's entropy.
std::mt19937 freshGenerator() {
  std::random_device device;
  // seed_seq spreads these four words over the generator's whole 624-word state.
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937(seed);
}

}  // namespace

MultiHopCubit::MultiHopCubit(std::shared_ptr<VpnRepository> repository,
                             std::shared_ptr<KillSwitchService> killSwitch,
                             std::shared_ptr<PreferencesDataSource> preferences,
                             std::shared_ptr<AnalyticsService> analytics)
    : Cubit(MultiHopState{}),
      repository_(std::move(repository)),
      killSwitch_(std::move(killSwitch)),
      preferences_(std::move(preferences)),
      analytics_(std::move(analytics)) {}

MultiHopCubit::~MultiHopCubit() = default;

// Drops the change once the cubit is closed, so a late answer from the repository can't emit.
// Fields not named in changes keep their values.
void MultiHopCubit::update(const MultiHopState::Changes& changes) {
  if (isClosed()) return;
  emit(state().copyWith(changes));
}

toolkit::Future<void> MultiHopCubit::onInit() {
  auto self = this->self<MultiHopCubit>();
  // The cubit owns the subscription, so a strong pointer in its listener would form a cycle and
  // keep the cubit alive.
  std::weak_ptr<MultiHopCubit> weak = self;
  stateSubscription_ = repository_->observeState().listen([weak](const VpnConnectionState& s) {
    if (auto c = weak.lock()) c->update({.status = s});
  });
  // Read after subscribing, so a change of status that follows this snapshot still reaches the
  // listener.
  const VpnConnectionState current = repository_->lastState();
  std::vector<std::string> dialled = resolveDialledChain();
  log("T4R-128: Multi Hop seeding tunnel state=" + std::string(name(current)) +
      " dialled=" + listText(dialled));
  update({.dialledChain = std::move(dialled), .status = current});
  // Its answer arrives through the subscription.
  toolkit::unawaited(repository_->syncState());

  // A cached list is used as it stands and no fetch follows. restoreChain() gets the full list
  // rather than the grid, so a saved server that the grid leaves out can still be found.
  const std::vector<VpnServer>& cached = repository_->cachedServers();
  if (!cached.empty()) {
    update({.servers = grid(cached), .chains = repository_->chains()});
    restoreChain(cached);
    co_return;
  }
  co_await load();
}

// A failure is only logged: nothing is rethrown, and the servers and chains in the state stay as
// they were.
toolkit::Future<void> MultiHopCubit::load() {
  auto self = this->self<MultiHopCubit>();
  try {
    std::vector<VpnServer> all = co_await repository_->fetchServers();
    // The page may have closed during the fetch, and then neither the state nor the saved chain
    // matters any more.
    if (isClosed()) co_return;
    const auto& pairs = repository_->chains();
    log("T4R-174: Multi Hop offers " + (pairs.empty()
                                            ? std::string("any two countries (no pairs published)")
                                            : std::to_string(pairs.size()) + " pair(s)"));
    update({.servers = grid(all), .chains = pairs});
    restoreChain(all);
  } catch (...) {
    log("Multi Hop load failed: " + toolkit::describeError(std::current_exception()));
  }
}

// Trusts the stored chain only if its last hop is the server the app has selected now. With a
// stored chain of a|1, b|2 and selected host b with id 2, the keys match and the chain is
// returned; with host c and id 3 the result is empty. A missing host or id never matches.
std::vector<std::string> MultiHopCubit::resolveDialledChain() const {
  std::vector<std::string> stored = preferences_->multiHopDialledChain();
  if (stored.empty()) return {};
  const auto host = preferences_->selectedServerHost();
  const auto id = preferences_->selectedServerId();
  std::optional<std::string> current;
  // Has to keep the form of the stored keys, host, bar and id, or no chain would ever be
  // recognised.
  if (host && id) current = *host + "|" + std::to_string(*id);
  if (current && stored.back() == *current) return stored;
  log("T4R-128: last Multi Hop exit " + stored.back() + " is not the server the app is on (" +
      current.value_or("none") + ") — the live tunnel is not this chain");
  return {};
}

// A chain already in the state wins over the saved one. Restoring is all or nothing: if one of two
// keys is no longer in the list, the chain starts empty, and the saved keys stay on disk until the
// next setChain().
void MultiHopCubit::restoreChain(const std::vector<VpnServer>& all) {
  if (isClosed() || !state().chain.empty()) return;
  const std::vector<std::string> stored = preferences_->multiHopChain();
  if (stored.empty()) return;
  std::vector<VpnServer> found;
  for (const std::string& key : stored) {
    auto it =
        std::find_if(all.begin(), all.end(), [&](const VpnServer& s) { return s.key() == key; });
    if (it != all.end()) found.push_back(*it);
  }
  // A chain has two hops at most: a longer stored list is not one this tab wrote.
  if (found.size() == stored.size() && stored.size() <= 2) {
    log("T4R-128: Multi Hop chain restored from disk: " + listText(stored));
    update({.chain = std::move(found)});
    return;
  }
  log("T4R-128: saved Multi Hop chain " + listText(stored) +
      " no longer resolves against the server list (" + std::to_string(found.size()) + "/" +
      std::to_string(stored.size()) + ") — starting empty");
}

// Takes the first server of each country in list order, up to kGridSize. With pairs published,
// countries in none of them are left out; without pairs every country qualifies. For DE, de, FR,
// US and the single pair DE to FR, the grid is the first DE and FR.
std::vector<VpnServer> MultiHopCubit::grid(const std::vector<VpnServer>& all) const {
  const auto& pairs = repository_->chains();
  std::set<std::string> paired;
  for (const auto& c : pairs) {
    // Codes are compared in upper case throughout, so de and DE count as one country.
    paired.insert(upper(c.entry.countryCode()));
    paired.insert(upper(c.exit.countryCode()));
  }
  std::set<std::string> seen;
  std::vector<VpnServer> out;
  for (const VpnServer& s : all) {
    if (out.size() == kGridSize) break;
    const std::string code = upper(s.countryCode());
    if (!pairs.empty() && !paired.contains(code)) continue;
    if (!seen.insert(code).second) continue;
    out.push_back(s);
  }
  return out;
}

// The keys are read back from the state just updated. The write isn't awaited and its outcome is
// ignored, so a failed write leaves the choice in place for this session.
void MultiHopCubit::setChain(std::vector<VpnServer> chain) {
  update({.chain = std::move(chain)});
  preferences_->setMultiHopChain(state().chainKeys()).ignore();
}

void MultiHopCubit::toggleServer(const VpnServer& server) {
  const MultiHopState& s = state();
  // Tested before the size, since a full chain must still let go of a hop. A third server is
  // ignored rather than replacing one.
  if (s.isSelected(server)) {
    removeHop(server);
    return;
  }
  if (s.chain.size() >= 2) return;
  if (s.isSelectable(server)) {
    std::vector<VpnServer> next = s.chain;
    next.push_back(server);
    setChain(std::move(next));
    return;
  }
  log("T4R-174: Multi Hop " + server.countryCode() + " ignored — no published pair with " +
      (s.hop1() ? s.hop1()->countryCode() : std::string("any entry")));
}

void MultiHopCubit::removeHop(const VpnServer& server) {
  std::vector<VpnServer> next = state().chain;
  // Taking the first hop off A, B leaves B at the front, so the former exit becomes the entry. A
  // server not in the chain changes nothing, though the chain is saved again.
  std::erase(next, server);
  setChain(std::move(next));
}

// Picks a random chain. With published pairs it draws from those whose two countries are both in
// the grid, and uses the grid's servers rather than the pair's own. With pairs DE to FR and DE to
// US and a grid of DE and FR, only the first is a candidate.
void MultiHopCubit::aiShuffle() {
  const MultiHopState& s = state();
  if (!s.chains.empty()) {
    std::map<std::string, VpnServer> byCode;
    for (const auto& g : s.servers) byCode.try_emplace(upper(g.countryCode()), g);
    std::vector<std::vector<VpnServer>> candidates;
    for (const auto& pair : s.chains) {
      auto entry = byCode.find(upper(pair.entry.countryCode()));
      auto exit = byCode.find(upper(pair.exit.countryCode()));
      if (entry == byCode.end() || exit == byCode.end()) continue;
      candidates.push_back({entry->second, exit->second});
    }
    // Needed before the draw: size minus one would wrap round to a huge index on an empty list.
    // The current chain stays.
    if (candidates.empty()) return;
    std::mt19937 random = freshGenerator();
    std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
    setChain(candidates[pick(random)]);
    return;
  }
  // Any two will do when no pairs are published. The grid has one server per country, so the two
  // hops always differ in country.
  if (s.servers.size() >= 2) {
    std::vector<VpnServer> shuffled = s.servers;
    std::mt19937 random = freshGenerator();
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    setChain({shuffled[0], shuffled[1]});
  }
}

toolkit::Future<void> MultiHopCubit::disconnectForUser() {
  // The kill switch has to finish its step before the tunnel goes down. If it throws, disconnect()
  // isn't reached and the error goes to connect(), which logs it.
  co_await killSwitch_->beforeUserDisconnect();
  // Awaited by name: g++ 12 destroys temporaries of a co_await expression twice.
  auto stopping = repository_->disconnect(std::string("user"));
  co_await stopping;
}

toolkit::Future<void> MultiHopCubit::connect() {
  auto self = this->self<MultiHopCubit>();
  // Read once, before any wait, because the status and the chain can change while the old tunnel
  // comes down.
  const bool isSwitch = state().isSwitch();
  log("T4R-128: Multi Hop connect tapped (status=" + std::string(name(state().status)) +
      " chain=" + listText(state().chainKeys()) + " dialled=" + listText(state().dialledChain) +
      " switch=" + toolkit::boolText(isSwitch) + ")");
  // A further tap during a dial ends here, so two dials never overlap.
  if (dialInFlight_) {
    log("T4R-128: Multi Hop tap ignored — a dial is already in flight");
    co_return;
  }
  // With a live tunnel and no switch asked for, the tap means disconnect. A switch goes on below:
  // disconnect first, then dial.
  if (live(state().status) && !isSwitch) {
    try {
      co_await disconnectForUser();
    } catch (...) {
      log("Multi Hop disconnect failed: " + toolkit::describeError(std::current_exception()));
    }
    co_return;
  }
  if (!state().isComplete()) co_return;

  // Cleared by hand on each way out from here. An added co_return that forgets it would block all
  // later taps.
  dialInFlight_ = true;
  try {
    if (isSwitch) {
      co_await disconnectForUser();
      if (isClosed()) {
        dialInFlight_ = false;
        co_return;
      }
      log("T4R-128: previous chain torn down, now dialling " + listText(state().chainKeys()));
    }
    // Read only now, after a possible teardown, so a hop swapped in the meantime is the one that
    // gets dialled.
    const auto entry = state().hop1();
    const auto exit = state().hop2();
    // The user may have taken a hop off while the old tunnel came down.
    if (!entry || !exit) throw std::runtime_error("the chain is no longer complete");
    auto dialling = repository_->connectChain(*entry, *exit);
    co_await dialling;
    if (isClosed()) {
      dialInFlight_ = false;
      co_return;
    }
    const std::vector<std::string> keys = state().chainKeys();
    const base::Status stored = co_await preferences_->setMultiHopDialledChain(keys);
    // Turns a failed write into an exception, so it ends in the same log line as a failed dial.
    if (!stored) throw std::runtime_error(stored.error().message());
    if (isClosed()) {
      dialInFlight_ = false;
      co_return;
    }
    // Both parameters start out empty, so the event has the same two keys even if a hop was taken
    // off meanwhile.
    EventParameters hops{{"hop1", std::string()}, {"hop2", std::string()}};
    if (const auto hop1 = state().hop1()) hops["hop1"] = hop1->name();
    if (const auto hop2 = state().hop2()) hops["hop2"] = hop2->name();
    auto logged = analytics_->logEvent("MultiHop_Connect", hops);
    co_await logged;
    update({.dialledChain = keys});
  } catch (...) {
    log("Multi Hop connect failed: " + toolkit::describeError(std::current_exception()));
  }
  dialInFlight_ = false;
}

// Stops the status updates before the base class closes. Coroutines still waiting then find
// isClosed() true and leave.
toolkit::Future<void> MultiHopCubit::close() {
  stateSubscription_.cancel();
  return Cubit::close();
}

}  // namespace kelbo::app
