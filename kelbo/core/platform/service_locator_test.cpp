/*
 * Exercises the process-wide getIt handle with small local types: the three registration kinds,
 * refused duplicates, missing types, builders that fail or nest, and reset. The cases share one
 * locator, so the fixture's TearDown empties it after each; without that, a type registered in one
 * case would be refused in the next.
 */
#include "kelbo/core/platform/service_locator.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace kelbo::app {
namespace {

struct Counter {
  int value = 0;
};
struct Repository {
  virtual ~Repository() = default;
  virtual int id() const = 0;
};
struct RepositoryImpl : Repository {
  int id() const override { return 42; }
};
struct Screen {};
struct Broken {};
struct Loop {};

class LocatorTest : public ::testing::Test {
 protected:
  void TearDown() override { getIt.reset(); }
};

TEST_F(LocatorTest, KindsOfRegistration) {
  int built = 0;
  auto counter = std::make_shared<Counter>();
  EXPECT_TRUE(getIt.registerSingleton<Counter>(counter));
  // The lambda's shared_ptr<RepositoryImpl> becomes a shared_ptr<Repository> inside std::function
  // before the type is erased, so get<Repository> casts back to the type that was stored.
  EXPECT_TRUE(getIt.registerLazySingleton<Repository>([&] {
    ++built;
    return std::make_shared<RepositoryImpl>();
  }));
  EXPECT_TRUE(getIt.registerFactory<Screen>([] { return std::make_shared<Screen>(); }));

  EXPECT_EQ(getIt.get<Counter>(), counter);
  EXPECT_EQ(built, 0) << "a lazy singleton is made at its first lookup";
  EXPECT_FALSE(getIt.isBuilt<Repository>());
  // The count goes from 0 to 1 here and stays at 1 for the second lookup, which returns the stored
  // instance.
  auto a = getIt.get<Repository>();
  auto b = getIt.get<Repository>();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->id(), 42);
  EXPECT_EQ(built, 1);
  EXPECT_TRUE(getIt.isBuilt<Repository>());
  EXPECT_NE(getIt.get<Screen>(), getIt.get<Screen>())
      << "a factory makes a new instance per lookup";

  EXPECT_EQ(getIt.registrationOrder(),
            (std::vector<std::string>{"kelbo::app::(anonymous namespace)::Counter",
                                      "kelbo::app::(anonymous namespace)::Repository",
                                      "kelbo::app::(anonymous namespace)::Screen"}));
}

TEST_F(LocatorTest, RegisteringTwiceKeepsTheFirst) {
  auto first = std::make_shared<Counter>();
  EXPECT_TRUE(getIt.registerSingleton<Counter>(first));
  EXPECT_FALSE(getIt.registerSingleton<Counter>(std::make_shared<Counter>()));
  // The type alone is the key, so a different kind of registration for Counter is refused too.
  EXPECT_FALSE(getIt.registerFactory<Counter>([] { return std::make_shared<Counter>(); }));
  EXPECT_EQ(getIt.get<Counter>(), first);
}

TEST_F(LocatorTest, UnregisteredLookupIsAnError) {
  EXPECT_FALSE(getIt.isRegistered<Counter>());
  EXPECT_THROW(getIt.get<Counter>(), ServiceNotRegistered);
}

TEST_F(LocatorTest, BuilderFailureReachesTheCallerAndIsRetried) {
  int attempts = 0;
  getIt.registerLazySingleton<Broken>([&]() -> std::shared_ptr<Broken> {
    if (++attempts == 1) throw std::runtime_error("not yet");
    return std::make_shared<Broken>();
  });
  // The first lookup raises attempts to 1 and passes on the builder's own error; the later one
  // runs the builder again and brings it to 2.
  EXPECT_THROW(getIt.get<Broken>(), std::runtime_error);
  EXPECT_FALSE(getIt.isBuilt<Broken>());
  EXPECT_NE(getIt.get<Broken>(), nullptr);
  EXPECT_EQ(attempts, 2);
}

TEST_F(LocatorTest, BuildersMayLookUpOthersButNotThemselves) {
  getIt.registerLazySingleton<Counter>([] { return std::make_shared<Counter>(Counter{7}); });
  getIt.registerFactory<Screen>([] {
    EXPECT_EQ(getIt.get<Counter>()->value, 7);
    return std::make_shared<Screen>();
  });
  EXPECT_NE(getIt.get<Screen>(), nullptr);
  // The outer lookup marks Loop as building; the nested one sees the mark and throws, and the
  // error passes back out through the outer lookup.
  getIt.registerLazySingleton<Loop>([] { return getIt.get<Loop>(); });
  EXPECT_THROW(getIt.get<Loop>(), ServiceNotRegistered);
}

TEST_F(LocatorTest, ResetForgetsEverything) {
  getIt.registerSingleton<Counter>(std::make_shared<Counter>());
  getIt.reset();
  EXPECT_FALSE(getIt.isRegistered<Counter>());
  EXPECT_TRUE(getIt.registrationOrder().empty());
}

}  // namespace
}  // namespace kelbo::app
