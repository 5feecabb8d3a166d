/*
 * Turns a flat server list into country groups ordered for display, and supplies the text folding
 * that both this sort and the list's search rely on. Grouping goes through a map from upper-cased
 * code to servers, with a separate list remembering the order in which codes first appeared. Each
 * group's folded name is then computed once and used as its sort key.
 */
#include "kelbo/presentation/servers/country_group.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

namespace kelbo::app {

namespace {

// Changes ASCII letters only and ignores the locale, so a code gives the same key on any system.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(g_ascii_toupper(c));
  return out;
}

}  // namespace

std::string foldCase(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Not UTF-8: lower what is ASCII and leave the rest as it is.
    std::string out(text);
    for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
    return out;
  }
  // Validation with an explicit length rejects NUL bytes, so copying the result as a C string cuts
  // nothing off.
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

std::string trimSpace(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\r\f\v");
    return std::string(text.substr(first, last - first + 1));
  }
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) {
    begin = g_utf8_next_char(begin);
  }
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    // Stepping back by whole characters keeps a multi-byte space from being split.
    if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

CountryGroup::CountryGroup(std::vector<VpnServer> servers) : servers_(std::move(servers)) {
  if (servers_.empty()) throw std::invalid_argument("a country group needs a server");
  // Read from the member, since the parameter has already been moved from.
  name_ = servers_.front().name();
  iso_ = servers_.front().countryCode();
}

std::string CountryGroup::key() const { return upper(iso_); }

std::vector<CountryGroup> CountryGroup::groupAll(const std::vector<VpnServer>& servers) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<VpnServer>> byKey;
  for (const VpnServer& s : servers) {
    std::string key = upper(s.countryCode());
    auto [it, inserted] = byKey.try_emplace(key);
    if (inserted) order.push_back(key);
    it->second.push_back(s);
  }
  std::vector<CountryGroup> groups;
  groups.reserve(order.size());
  for (const std::string& key : order) groups.emplace_back(std::move(byKey[key]));
  std::vector<std::pair<std::string, CountryGroup>> keyed;
  keyed.reserve(groups.size());
  for (auto& g : groups) keyed.emplace_back(foldCase(g.name()), std::move(g));
  // Stable, so groups whose folded names are equal keep the order in which their codes first
  // appeared.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CountryGroup> sorted;
  sorted.reserve(keyed.size());
  for (auto& [_, g] : keyed) sorted.push_back(std::move(g));
  return sorted;
}

}  // namespace kelbo::app
