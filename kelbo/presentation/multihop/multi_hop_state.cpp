/*
 * Works out, from the fields of one state value, which countries can still extend the chain and
 * whether a live tunnel carries another chain than the one shown. Nothing is cached: copyWith
 * makes the next value and each query recomputes from it. Published pairs are matched by
 * upper-cased country code, chain membership by server equality.
 */
#include "kelbo/presentation/multihop/multi_hop_state.h"

#include <algorithm>

#include "kelbo/tunnel_client/vpn2.h"

namespace kelbo::app {

namespace {

std::string upper(const std::string& s) { return tunnel_client::upperAscii(s); }

// Lists of different length compare unequal without reading past the shorter one, and the same
// pairs in another order count as different.
bool sameChains(const std::vector<VpnChain>& a, const std::vector<VpnChain>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.entry == y.entry && x.exit == y.exit;
  });
}

}  // namespace

MultiHopState MultiHopState::copyWith(const Changes& c) const {
  MultiHopState next = *this;
  // An absent field keeps the old value, while a present but empty vector clears the list.
  if (c.servers) next.servers = *c.servers;
  if (c.chains) next.chains = *c.chains;
  if (c.chain) next.chain = *c.chain;
  if (c.dialledChain) next.dialledChain = *c.dialledChain;
  if (c.status) next.status = *c.status;
  return next;
}

std::optional<VpnServer> MultiHopState::hop1() const {
  if (chain.empty()) return std::nullopt;
  return chain[0];
}

std::optional<VpnServer> MultiHopState::hop2() const {
  if (chain.size() != 2) return std::nullopt;
  return chain[1];
}

std::vector<std::string> MultiHopState::chainKeys() const {
  std::vector<std::string> keys;
  keys.reserve(chain.size());
  for (const auto& s : chain) keys.push_back(s.key());
  return keys;
}

bool MultiHopState::isSelected(const VpnServer& server) const {
  return std::find(chain.begin(), chain.end(), server) != chain.end();
}

bool MultiHopState::isSelectable(const VpnServer& server) const {
  // With no published pairs every server passes, even beside a full chain. A chosen one passes so
  // that a tap can remove it.
  if (chains.empty() || isSelected(server)) return true;
  const std::string code = upper(server.countryCode());
  if (chain.empty()) {
    return std::any_of(chains.begin(), chains.end(),
                       [&](const VpnChain& c) { return upper(c.entry.countryCode()) == code; });
  }
  if (chain.size() == 1) {
    // With DE chosen and the pairs DE-NL and FR-SE, NL passes and SE does not.
    const std::string entry = upper(chain[0].countryCode());
    return std::any_of(chains.begin(), chains.end(), [&](const VpnChain& c) {
      return upper(c.entry.countryCode()) == entry && upper(c.exit.countryCode()) == code;
    });
  }
  return false;
}

bool MultiHopState::isSwitch() const {
  const bool live =
      status == VpnConnectionState::connected || status == VpnConnectionState::connecting;
  return live && isComplete() && !isChainDialled();
}

bool MultiHopState::operator==(const MultiHopState& o) const {
  return servers == o.servers && sameChains(chains, o.chains) && chain == o.chain &&
         dialledChain == o.dialledChain && status == o.status;
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

}  // namespace kelbo::app
