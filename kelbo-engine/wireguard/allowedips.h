// Cryptokey routing: which peer owns an inner address. A binary trie per address family;
// the longest prefix wins.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kelbo-engine/base/error.h"

namespace kelbo::wireguard {

struct Prefix {
  int family = 0;  // 4 or 6
  std::array<uint8_t, 16> addr{};
  int bits = 0;

  // "192.0.2.0/24", "2001:db8::/32"; a bare address means a host prefix. Bits beyond the
  // prefix are cleared.
  static base::Result<Prefix> Parse(const std::string& text);
  std::string ToString() const;
  bool operator==(const Prefix&) const = default;
};

// Not thread-safe on its own: the device guards it with a shared_mutex.
template <class Owner>
class AllowedIps {
 public:
  void Insert(const Prefix& p, Owner* owner);
  // Removes every prefix of `owner`.
  void RemoveOwner(const Owner* owner);
  Owner* Lookup(int family, const uint8_t* addr) const;
  // Prefixes of `owner` in trie order (IPv4 first).
  std::vector<Prefix> PrefixesOf(const Owner* owner) const;
  void Clear() {
    root4_.reset();
    root6_.reset();
  }

 private:
  struct Node {
    std::unique_ptr<Node> child[2];
    Owner* owner = nullptr;
  };
  static bool Bit(const uint8_t* addr, int i) { return (addr[i / 8] >> (7 - i % 8)) & 1; }
  // Drops empty nodes under n; true when n itself became empty.
  static bool Prune(std::unique_ptr<Node>& n, const Owner* owner);
  static void Collect(const Node* n, int family, std::array<uint8_t, 16>& addr, int depth,
                      const Owner* owner, std::vector<Prefix>& out);

  std::unique_ptr<Node> root4_, root6_;
};

template <class Owner>
void AllowedIps<Owner>::Insert(const Prefix& p, Owner* owner) {
  auto* root = p.family == 4 ? &root4_ : &root6_;
  if (!*root) *root = std::make_unique<Node>();
  Node* n = root->get();
  for (int i = 0; i < p.bits; ++i) {
    auto& c = n->child[Bit(p.addr.data(), i)];
    if (!c) c = std::make_unique<Node>();
    n = c.get();
  }
  n->owner = owner;
}

template <class Owner>
bool AllowedIps<Owner>::Prune(std::unique_ptr<Node>& n, const Owner* owner) {
  if (!n) return true;
  if (n->owner == owner) n->owner = nullptr;
  for (auto& c : n->child) {
    if (Prune(c, owner)) c.reset();
  }
  return !n->owner && !n->child[0] && !n->child[1];
}

template <class Owner>
void AllowedIps<Owner>::RemoveOwner(const Owner* owner) {
  if (Prune(root4_, owner)) root4_.reset();
  if (Prune(root6_, owner)) root6_.reset();
}

template <class Owner>
Owner* AllowedIps<Owner>::Lookup(int family, const uint8_t* addr) const {
  const Node* n = family == 4 ? root4_.get() : root6_.get();
  const int max = family == 4 ? 32 : 128;
  Owner* best = nullptr;
  for (int i = 0; n; ++i) {
    if (n->owner) best = n->owner;
    if (i == max) break;
    n = n->child[Bit(addr, i)].get();
  }
  return best;
}

template <class Owner>
void AllowedIps<Owner>::Collect(const Node* n, int family, std::array<uint8_t, 16>& addr, int depth,
                                const Owner* owner, std::vector<Prefix>& out) {
  if (!n) return;
  if (n->owner == owner) {
    Prefix p;
    p.family = family;
    p.addr = addr;
    p.bits = depth;
    out.push_back(p);
  }
  for (int b = 0; b < 2; ++b) {
    if (!n->child[b]) continue;
    if (b) addr[depth / 8] |= static_cast<uint8_t>(0x80 >> (depth % 8));
    Collect(n->child[b].get(), family, addr, depth + 1, owner, out);
    if (b) addr[depth / 8] &= static_cast<uint8_t>(~(0x80 >> (depth % 8)));
  }
}

template <class Owner>
std::vector<Prefix> AllowedIps<Owner>::PrefixesOf(const Owner* owner) const {
  std::vector<Prefix> out;
  std::array<uint8_t, 16> addr{};
  Collect(root4_.get(), 4, addr, 0, owner, out);
  addr.fill(0);
  Collect(root6_.get(), 6, addr, 0, owner, out);
  return out;
}

}  // namespace kelbo::wireguard
