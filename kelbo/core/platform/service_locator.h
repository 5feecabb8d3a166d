// getIt: the application's one service locator. Services are registered and looked up by type.
//
//   getIt.registerLazySingleton<PreferencesDataSource>([] {
//     return std::make_shared<PreferencesDataSource>(getIt.get<PreferenceStore>());
//   });
//   getIt.registerFactory<HomeCubit>([] { return std::make_shared<HomeCubit>(...); });
//   auto prefs = getIt.get<PreferencesDataSource>();     // the same instance every time
//   auto cubit = getIt.get<HomeCubit>();                 // a new instance every time
//   if (getIt.isRegistered<AppLocaleCubit>()) ...
//
// Kinds: a singleton is an instance handed over at registration; a lazy singleton is built by
// its builder at the first lookup and shared from then on; a factory's builder runs at every
// lookup. Looking up a type that is not registered is a programming error and throws
// ServiceNotRegistered; code that may run before the set-up asks isRegistered first. A
// builder's exception reaches the code that made the lookup, and the lazy singleton stays
// unbuilt. Everything runs on the UI loop: the locator takes no locks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace kelbo::app {

class ServiceNotRegistered : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ServiceLocator {
 public:
  enum class Kind { kSingleton, kLazySingleton, kFactory };

  // Each returns false and changes nothing when the type is already registered.
  template <class T>
  bool registerSingleton(std::shared_ptr<T> instance) {
    return add(typeid(T), Kind::kSingleton, std::move(instance), nullptr);
  }
  template <class T>
  bool registerLazySingleton(std::function<std::shared_ptr<T>()> builder) {
    return add(typeid(T), Kind::kLazySingleton, nullptr, Erase(std::move(builder)));
  }
  template <class T>
  bool registerFactory(std::function<std::shared_ptr<T>()> builder) {
    return add(typeid(T), Kind::kFactory, nullptr, Erase(std::move(builder)));
  }

  template <class T>
  bool isRegistered() const {
    return entries_.contains(std::type_index(typeid(T)));
  }

  template <class T>
  std::shared_ptr<T> get() {
    return std::static_pointer_cast<T>(lookup(typeid(T)));
  }

  // Whether a lazy singleton has been built yet (false for the other kinds and unknown types).
  template <class T>
  bool isBuilt() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    return it != entries_.end() && it->second.kind == Kind::kLazySingleton &&
           it->second.instance != nullptr;
  }

  // Registered types in registration order (demangled names), for diagnostics and tests.
  std::vector<std::string> registrationOrder() const;

  // Forgets every registration and instance. Tests only: the application never resets.
  void reset();

 private:
  using Builder = std::function<std::shared_ptr<void>()>;
  struct Entry {
    Kind kind;
    std::shared_ptr<void> instance;
    Builder builder;
    bool building = false;
  };

  template <class T>
  static Builder Erase(std::function<std::shared_ptr<T>()> builder) {
    return [b = std::move(builder)]() -> std::shared_ptr<void> { return b(); };
  }

  bool add(const std::type_info& type, Kind kind, std::shared_ptr<void> instance, Builder builder);
  std::shared_ptr<void> lookup(const std::type_info& type);

  std::map<std::type_index, Entry> entries_;
  std::vector<std::type_index> order_;
};

// The process's locator. A constant handle, so it can be used from any point of start-up; the
// locator itself is never destroyed, since services may still be referenced while the process
// exits.
class GetIt {
 public:
  constexpr GetIt() = default;
  ServiceLocator& instance() const;

  template <class T>
  bool registerSingleton(std::shared_ptr<T> instance) const {
    return this->instance().registerSingleton<T>(std::move(instance));
  }
  template <class T>
  bool registerLazySingleton(std::function<std::shared_ptr<T>()> builder) const {
    return instance().registerLazySingleton<T>(std::move(builder));
  }
  template <class T>
  bool registerFactory(std::function<std::shared_ptr<T>()> builder) const {
    return instance().registerFactory<T>(std::move(builder));
  }
  template <class T>
  bool isRegistered() const {
    return instance().isRegistered<T>();
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return instance().get<T>();
  }
  template <class T>
  bool isBuilt() const {
    return instance().isBuilt<T>();
  }
  std::vector<std::string> registrationOrder() const { return instance().registrationOrder(); }
  void reset() const { instance().reset(); }
};

inline constexpr GetIt getIt{};

}  // namespace kelbo::app
