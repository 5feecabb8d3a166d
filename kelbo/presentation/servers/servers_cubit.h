// The server list's state holder: the catalog's countries as sorted groups, the search text,
// the one expanded group and the server the list was opened with. It never dials; the screen
// decides what a tap returns.
//
// Own it through std::shared_ptr; close() it when the route leaves.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"
#include "kelbo/presentation/servers/country_group.h"
#include "kelbo/toolkit/cubit.h"
#include "kelbo/toolkit/future.h"

namespace kelbo::app {

class VpnRepository;

struct ServersState {
  bool loading = true;
  bool failed = false;
  std::vector<CountryGroup> groups;
  std::string query;  // exactly as typed
  std::optional<std::string> expandedKey;
  std::optional<VpnServer> selected;

  struct Changes {
    std::optional<bool> loading{};
    std::optional<bool> failed{};
    std::optional<std::vector<CountryGroup>> groups{};
    std::optional<std::string> query{};
    std::optional<std::string> expandedKey{};
    bool clearExpanded = false;  // wins over expandedKey
    std::optional<std::optional<VpnServer>> selected{};
  };
  ServersState copyWith(const Changes& changes) const;

  // The groups to show: all of them for a blank query, else those whose lower-cased name
  // holds the trimmed, lower-cased query. Codes and server names are not searched.
  std::vector<CountryGroup> matching() const;

  bool operator==(const ServersState&) const = default;
};

class ServersCubit : public toolkit::Cubit<ServersState> {
 public:
  explicit ServersCubit(std::shared_ptr<VpnRepository> repository);

  // Shows the repository's servers, fetching them when none are cached. Never fails: a failed
  // fetch becomes the failed state.
  toolkit::Future<void> load(std::optional<VpnServer> selected);
  void setQuery(std::string query);
  void toggleExpand(const std::string& key);
  toolkit::Future<void> retry();

 private:
  void update(const ServersState::Changes& changes);

  std::shared_ptr<VpnRepository> repository_;
};

}  // namespace kelbo::app
