// A listenable that tells its listeners that something changed, synchronously and in the order
// they were added. Listeners read the new state from the notifier itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace kelbo::toolkit {

class ChangeNotifier {
 public:
  using ListenerId = std::uint64_t;

  ChangeNotifier() = default;
  virtual ~ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;

  ListenerId addListener(std::function<void()> listener) {
    const ListenerId id = next_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
  }
  void removeListener(ListenerId id) {
    std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
  }
  bool hasListeners() const { return !listeners_.empty(); }

 protected:
  void notifyListeners() {
    // A listener may add or remove listeners: run over a copy, skipping removed ones.
    const auto snapshot = listeners_;
    for (const auto& [id, fn] : snapshot) {
      const bool present = std::any_of(listeners_.begin(), listeners_.end(),
                                       [id = id](const auto& l) { return l.first == id; });
      if (present) fn();
    }
  }

 private:
  ListenerId next_ = 1;
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
};

}  // namespace kelbo::toolkit
