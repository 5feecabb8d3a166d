/*
 * Stores one type-erased entry per registered type and turns lookups into instances.
 * ServiceLocator's templates pass a typeid and shared_ptr<void> in and cast the result back.
 * Builders run in the middle of lookup and may call the locator again, so lookup guards its state
 * around them.
 */
#include "kelbo/core/platform/service_locator.h"

#include <cxxabi.h>

#include <cstdlib>

namespace kelbo::app {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Keeps the locator alive to the very end of the process without a destructor running.
union NeverDestroyed {
  NeverDestroyed() : locator() {}
  // A union member is not destroyed implicitly, so this empty body leaves locator alive.
  ~NeverDestroyed() {}
  ServiceLocator locator;
};

}  // namespace

ServiceLocator& GetIt::instance() const {
  static NeverDestroyed holder;
  return holder.locator;
}

bool ServiceLocator::add(const std::type_info& type, Kind kind, std::shared_ptr<void> instance,
                         Builder builder) {
  auto [it, inserted] = entries_.try_emplace(
      std::type_index(type), Entry{kind, std::move(instance), std::move(builder), false});
  if (!inserted) return false;
  order_.push_back(std::type_index(type));
  return true;
}

std::shared_ptr<void> ServiceLocator::lookup(const std::type_info& type) {
  const std::type_index key(type);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    throw ServiceNotRegistered("getIt: " + Demangle(type.name()) + " is not registered");
  }
  Entry& entry = it->second;
  switch (entry.kind) {
    case Kind::kSingleton:
      return entry.instance;
    case Kind::kFactory: {
      Builder builder = entry.builder;  // the builder may register further types
      return builder();
    }
    case Kind::kLazySingleton:
      break;
  }
  if (entry.instance) return entry.instance;
  if (entry.building) {
    throw ServiceNotRegistered("getIt: " + Demangle(type.name()) + " depends on itself");
  }
  // Marks the build in progress, so a lazy builder that asks for its own type, directly or through
  // others, meets the throw above instead of recursing without end.
  entry.building = true;
  Builder builder = entry.builder;
  std::shared_ptr<void> made;
  try {
    made = builder();
  } catch (...) {
    // Clears the mark so the next lookup can run the builder again; the key is searched afresh
    // because a reset inside the builder would leave entry dangling.
    if (auto again = entries_.find(key); again != entries_.end()) again->second.building = false;
    throw;
  }
  // std::map keeps entries in place, but a builder may have reset the locator.
  auto again = entries_.find(key);
  // With the entry gone, the caller still gets its instance but nothing is stored.
  if (again == entries_.end()) return made;
  again->second.building = false;
  again->second.instance = made;
  return made;
}

std::vector<std::string> ServiceLocator::registrationOrder() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& t : order_) out.push_back(Demangle(t.name()));
  return out;
}

void ServiceLocator::reset() {
  entries_.clear();
  order_.clear();
}

}  // namespace kelbo::app
