/*
 * Checks how a service registry creates, hands out, replaces and tears down its services. The test
 * services append to gEvents or bump counters in their constructors and destructors, and the tests
 * compare these records with what they expect. Some services call back into the registry through
 * gRegistry while they are being built or destroyed, so that pointer has to name the live registry
 * until teardown is over.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim_service_manager.h"
#include "test_support.h"

namespace tessaly {
namespace {

// Each test works on a registry of its own; the services find it through this pointer.
ServiceManager* gRegistry = nullptr;
std::vector<std::string> gEvents;
int gConstructed = 0;

struct Counted : IService {
  Counted() { ++gConstructed; }
  ~Counted() override { gEvents.push_back("~Counted"); }
};

struct Leaf : IService {
  Leaf() { gEvents.push_back("Leaf"); }
  ~Leaf() override { gEvents.push_back("~Leaf"); }
};

// Fetches Leaf while its own construction is still running, so Leaf is complete before NeedsLeaf
// is.
struct NeedsLeaf : IService {
  NeedsLeaf() {
    gRegistry->getService<Leaf>();
    gEvents.push_back("NeedsLeaf");
  }
  ~NeedsLeaf() override { gEvents.push_back("~NeedsLeaf"); }
};

// Fetches Leaf in its destructor, after Leaf was torn down.
struct LateUser : IService {
  ~LateUser() override {
    gEvents.push_back("~LateUser");
    gRegistry->getService<Leaf>();
  }
};

struct First : IService {};

bool gKeepRecreating = false;
int gCircularDestroyed = 0;
struct PingB;
struct PingA : IService {
  ~PingA() override;
};
struct PingB : IService {
  ~PingB() override {
    ++gCircularDestroyed;
    if (gKeepRecreating) gRegistry->getService<PingA>();
  }
};
// Defined after PingB because getService needs the complete type to build one.
PingA::~PingA() {
  ++gCircularDestroyed;
  if (gKeepRecreating) gRegistry->getService<PingB>();
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gEvents.clear();
    gConstructed = 0;
    registry_ = std::make_unique<ServiceManager>();
    gRegistry = registry_.get();
  }
  void TearDown() override {
    // reset() empties registry_ before it deletes the registry, so destructors that run now can
    // reach it only through gRegistry; that is why gRegistry is cleared last.
    registry_.reset();
    gRegistry = nullptr;
  }
  std::unique_ptr<ServiceManager> registry_;
};

TEST_F(ServiceManagerTest, CreatesOnFirstUseAndReturnsTheSameObject) {
  EXPECT_FALSE(registry_->hasService<Counted>());
  auto first = registry_->getService<Counted>();
  auto second = registry_->getService<Counted>();
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(gConstructed, 1);
  EXPECT_TRUE(registry_->hasService<Counted>());
}

TEST_F(ServiceManagerTest, HasServiceNeverCreates) {
  EXPECT_FALSE(registry_->hasService<Counted>());
  EXPECT_FALSE(registry_->hasService<Counted>());
  EXPECT_EQ(gConstructed, 0);
}

TEST_F(ServiceManagerTest, DependencyIsRegisteredFirstAndDestroyedLast) {
  registry_->getService<NeedsLeaf>();
  registry_->cleanup();
  EXPECT_EQ(gEvents, (std::vector<std::string>{"Leaf", "NeedsLeaf", "~NeedsLeaf", "~Leaf"}));
}

TEST_F(ServiceManagerTest, ServiceRecreatedDuringTeardownIsDestroyedLast) {
  registry_->getService<Leaf>();
  registry_->getService<First>();
  registry_->getService<LateUser>();
  registry_->cleanup();
  // LateUser goes first, re-creates nothing yet (Leaf still there); then First, then Leaf.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"Leaf", "~LateUser", "~Leaf"}));

  // Now the other way round: the destructor runs after Leaf is gone and brings it back.
  gEvents.clear();
  registry_ = std::make_unique<ServiceManager>();
  gRegistry = registry_.get();
  registry_->getService<LateUser>();
  registry_->getService<Leaf>();
  registry_->cleanup();
  // LateUser was registered first, so Leaf is destroyed before it. Its destructor then finds no
  // Leaf and builds a second one, which the same cleanup() must also destroy: hence the closing
  // Leaf, ~Leaf.
  EXPECT_EQ(gEvents, (std::vector<std::string>{"Leaf", "~Leaf", "~LateUser", "Leaf", "~Leaf"}));
  EXPECT_FALSE(registry_->hasService<Leaf>());
}

TEST_F(ServiceManagerTest, CircularRecreationStopsWithAnError) {
  registry_->getService<PingA>();
  registry_->getService<PingB>();
  gKeepRecreating = true;
  gCircularDestroyed = 0;
  test::StderrCapture capture;
  // PingB goes first and still finds PingA. PingA then brings PingB back, and from there each
  // destructor builds the other until cleanup() gives up.
  registry_->cleanup();
  std::string err = capture.take();
  // SetUp does not reset this flag. Left on, it would let a service still registered in TearDown
  // bring its partner back.
  gKeepRecreating = false;
  EXPECT_EQ(gCircularDestroyed, 999999);
  EXPECT_NE(err.find("[E]"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed to destroy all the services. Circular dependency detected.\n"), std::string::npos)
      << err;
}

TEST_F(ServiceManagerTest, EmptyTeardownLogsNothing) {
  test::StderrCapture capture;
  registry_->cleanup();
  EXPECT_EQ(capture.take(), "");
}

struct Slow : IService {
  Slow() {
    ++constructed;
    // The sleep holds the constructor open so that other threads can ask for Slow before the first
    // one is registered.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Slow() override { ++destroyed; }
  // Atomic because several threads may be in the constructor at once. The counters are not reset,
  // so the test looks at their difference: four built and three destroyed leaves 1.
  static inline std::atomic<int> constructed{0};
  static inline std::atomic<int> destroyed{0};
};

TEST_F(ServiceManagerTest, ConcurrentFirstUseRegistersExactlyOne) {
  std::shared_ptr<Slow> results[4];
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result, this] { result = registry_->getService<Slow>(); });
  }
  for (auto& t : threads) t.join();
  for (auto& result : results) {
    // Four null pointers would also compare equal, so each result must first hold an object.
    ASSERT_TRUE(result);
    EXPECT_EQ(result.get(), results[0].get());
  }
  // Every extra object built by a losing thread is already gone.
  EXPECT_EQ(Slow::constructed.load() - Slow::destroyed.load(), 1);
}

struct Base : IService {};
struct Other : IService {};

TEST_F(ServiceManagerTest, SetServiceReplacesAndCastsBack) {
  auto set = registry_->setService<Base>(std::make_shared<Base>());
  EXPECT_EQ(registry_->getService<Base>().get(), set.get());
  // An object of another type registered under a key reads back as empty.
  registry_->setService<Base>(std::make_shared<Other>());
  EXPECT_EQ(registry_->getService<Base>(), nullptr);
}

}  // namespace
}  // namespace tessaly
