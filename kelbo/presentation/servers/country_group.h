// The server list's unit: the servers of one country, shown as one card. The repository makes
// one server per country today, but nothing here relies on that.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kelbo/domain/vpn/vpn_models.h"

namespace kelbo::app {

class CountryGroup {
 public:
  // `servers` must not be empty: name and code are taken from the first one.
  explicit CountryGroup(std::vector<VpnServer> servers);

  // Groups by upper-case ISO code (servers keep their order within a group) and sorts the
  // groups by their lower-cased names, code unit by code unit.
  static std::vector<CountryGroup> groupAll(const std::vector<VpnServer>& servers);

  const std::string& name() const { return name_; }
  const std::string& iso() const { return iso_; }
  const std::vector<VpnServer>& servers() const { return servers_; }
  // The upper-case ISO code: what expansion is keyed by.
  std::string key() const;
  bool hasMultiple() const { return servers_.size() > 1; }
  const VpnServer& first() const { return servers_.front(); }

  bool operator==(const CountryGroup&) const = default;

 private:
  std::string name_;
  std::string iso_;
  std::vector<VpnServer> servers_;
};

// Lower case as the search and the sort see it (Unicode-aware).
std::string foldCase(std::string_view text);
// Without leading and trailing white space (Unicode-aware).
std::string trimSpace(std::string_view text);

}  // namespace kelbo::app
