/*
 * Exercises singleton vaults, read-mostly shared pointers and core-cached shared pointers. The
 * singleton tests each use a vault tag of their own, so shutting down one vault leaves the
 * singletons of the other tests alone. Namespace-scope Singleton objects register their type
 * during static initialization, and the tests then reach the instances through static calls on the
 * same type, tag and vault. Creators, constructors and teardown functions leave traces in globals,
 * which the tests compare with the expected order or count.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/Singleton.h>
#include <veloxa/concurrency/CoreCachedSharedPtr.h>
#include <veloxa/concurrency/ReadMostlySharedPtr.h>

using namespace std::chrono_literals;

namespace {

// Filled in the order in which constructors and teardown functions run. The test clears it before
// each phase, so a comparison sees that phase alone.
std::vector<std::string> events;

// Order test: A's creator uses B.
struct OrderVault {};
struct B {
  B() { events.push_back("make B"); }
};
struct A {
  A() { events.push_back("make A"); }
};
veloxa::Singleton<B, veloxa::detail::DefaultTag, OrderVault> singletonB(
    [] { return new B(); }, [](B* b) {
      events.push_back("tear B");
      delete b;
    });
// Fetching B inside A's creator makes B complete first, whichever of the two is asked for. The
// local reference ends with the creator, so A does not keep B alive when the vault is destroyed.
veloxa::Singleton<A, veloxa::detail::DefaultTag, OrderVault> singletonA(
    [] {
      auto b = veloxa::Singleton<B, veloxa::detail::DefaultTag, OrderVault>::try_get();
      EXPECT_NE(b, nullptr);
      return new A();
    },
    [](A* a) {
      // B still lives while A goes.
      EXPECT_NE((veloxa::Singleton<B, veloxa::detail::DefaultTag, OrderVault>::try_get()), nullptr);
      events.push_back("tear A");
      delete a;
    });

TEST(SingletonVault, CreationOrderReverseDestructionAndReenable) {
  using SA = veloxa::Singleton<A, veloxa::detail::DefaultTag, OrderVault>;
  auto* vault = veloxa::SingletonVault::singleton<OrderVault>();
  // Both registrations come from the namespace-scope objects above; no instance has to exist for
  // them to count.
  EXPECT_EQ(vault->registeredSingletonCount(), 2u);
  vault->registrationComplete();
  events.clear();
  EXPECT_NE(SA::try_get(), nullptr);
  EXPECT_NE(SA::try_get_fast().get(), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"make B", "make A"}));
  EXPECT_EQ(vault->creationOrderNames().size(), 2u);
  // Index 0 is the oldest creation, so B comes before A although only A was requested.
  EXPECT_NE(vault->creationOrderNames()[0].find("B"), std::string::npos);

  events.clear();
  vault->destroyInstances();
  EXPECT_EQ(events, (std::vector<std::string>{"tear A", "tear B"}));
  EXPECT_EQ(vault->livingSingletonCount(), 0u);
  auto log = vault->shutdownLog();
  // Two entries for each of the two singletons, one before and one after its teardown. ASSERT
  // stops the test here if the size is wrong, as the lines below index into the log.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find(" Destroying "), std::string::npos);
  EXPECT_NE(log[1].find(" destroyed."), std::string::npos);
  // Quiescing: nothing is created; a second destroyInstances does nothing.
  EXPECT_EQ(SA::try_get(), nullptr);
  vault->destroyInstances();
  EXPECT_EQ(events.size(), 2u);
  // Registration cannot be completed on a vault that has been shut down; it has to be reenabled
  // first.
  EXPECT_THROW(vault->registrationComplete(), std::logic_error);

  vault->reenableInstances();
  // The first call has already left the quiescing state, so a second one is a logic error.
  EXPECT_THROW(vault->reenableInstances(), std::logic_error);
  events.clear();
  // Registrations outlive the shutdown: the same creators run again and give the same order.
  EXPECT_NE(SA::try_get(), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"make B", "make A"}));
}

struct ManyVault {};
std::atomic<int> slowMade{0};
struct Slow {
  // The sleep keeps the first creation running long enough for the other threads to arrive in the
  // middle of it.
  Slow() {
    ++slowMade;
    std::this_thread::sleep_for(20ms);
  }
};
veloxa::Singleton<Slow, veloxa::detail::DefaultTag, ManyVault> singletonSlow;

TEST(Singleton, ManyThreadsCreateOnce) {
  using S = veloxa::Singleton<Slow, veloxa::detail::DefaultTag, ManyVault>;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock and
  // nothing reallocates.
  std::vector<Slow*> seen(6);
  for (int i = 0; i < 6; ++i) threads.emplace_back([&, i] { seen[i] = S::try_get().get(); });
  // The joins order the writes to seen before the reads below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(slowMade.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(S::get_weak().lock().get(), seen[0]);
}

struct LeakVault {};
struct Leaky {
  int value = 3;
};
std::atomic<int> leakyTorn{0};
// A nullptr creator asks for default construction, which leaves room for a custom teardown that
// counts its calls.
veloxa::Singleton<Leaky, veloxa::detail::DefaultTag, LeakVault> singletonLeaky(
    nullptr, [](Leaky* l) {
      ++leakyTorn;
      delete l;
    });

TEST(SingletonVault, ALivingReferenceAtDestroyInstancesIsReportedAndLeaked) {
  using L = veloxa::Singleton<Leaky, veloxa::detail::DefaultTag, LeakVault>;
  auto* vault = veloxa::SingletonVault::singleton<LeakVault>();
  // Shortens the time destroyInstances waits for held to go away. The setting is static and takes
  // no vault, so the end of the test sets a long wait again for later tests.
  veloxa::SingletonVault::setLeakWaitForTesting(50ms);
  auto held = L::try_get();
  testing::internal::CaptureStderr();
  vault->destroyInstances();
  std::string err = testing::internal::GetCapturedStderr();
  // The expected text stops at 0x because the address differs from run to run.
  EXPECT_NE(err.find("Singleton of type " + veloxa::detail::TypeDescriptor(
                                                 typeid(Leaky), typeid(veloxa::detail::DefaultTag))
                                                 .name() +
                     " has a living reference at destroyInstances time; beware! Raw pointer is 0x"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(". It is very likely that some other singleton is holding a shared_ptr to it. "
                     "This singleton will be leaked (even if a shared_ptr to it is eventually "
                     "released).Make sure dependencies between these singletons are properly "
                     "defined."),
            std::string::npos)
      << err;
  // With a reference still out, the vault gives up on the instance and does not run its teardown.
  EXPECT_EQ(leakyTorn.load(), 0);
  EXPECT_EQ(held->value, 3);  // still usable
  testing::internal::CaptureStderr();
  // Dropping the last reference logs the release but still skips the teardown, so the count stays
  // 0 below.
  held.reset();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Singleton (anonymous namespace)::Leaky was released.\nStacktrace:\n(not "
                     "available)"),
            std::string::npos)
      << err;
  EXPECT_EQ(leakyTorn.load(), 0);
  veloxa::SingletonVault::setLeakWaitForTesting(5000ms);
}

struct ExitLeakVault {};
struct ExitLeaky {};
using ExitLeakySingleton = veloxa::Singleton<ExitLeaky, veloxa::detail::DefaultTag, ExitLeakVault>;
ExitLeakySingleton singletonExitLeaky;

TEST(SingletonVaultDeathTest, LeaksAreListedAgainAtExit) {
  // Runs in the child process of the death test, so neither the exit nor the short wait touches
  // the parent.
  auto leakAndExit = [] {
    veloxa::SingletonVault::setLeakWaitForTesting(10ms);
    // Static, so the reference lasts beyond destroyInstances and the instance counts as leaked.
    static auto held = ExitLeakySingleton::try_get();
    veloxa::SingletonVault::singleton<ExitLeakVault>()->destroyInstances();
    std::exit(0);
  };
  EXPECT_EXIT(leakAndExit(),
      testing::ExitedWithCode(0),
      "Singletons of the following types had living references after destroyInstances was "
      "finished:\n\t\\(anonymous namespace\\)::ExitLeaky\nbeware! It is very likely that those "
      "singleton instances are leaked.");
}

struct CircularVault {};
struct Circular {};
// The creator asks for the very singleton it is creating. Registering it is harmless; the cycle is
// met only at the first try_get, inside the death test.
veloxa::Singleton<Circular, veloxa::detail::DefaultTag, CircularVault> singletonCircular([] {
  veloxa::Singleton<Circular, veloxa::detail::DefaultTag, CircularVault>::try_get();
  return new Circular();
});

struct UnregisteredVault {};
struct Unregistered {};

TEST(SingletonDeathTest, MisuseTerminates) {
  EXPECT_DEATH(
      (veloxa::Singleton<Circular, veloxa::detail::DefaultTag, CircularVault>::try_get()),
      "circular singleton dependency: \\(anonymous namespace\\)::Circular");
  // Goes to the holder directly, because constructing a Singleton object is what would register
  // the type.
  EXPECT_DEATH((veloxa::detail::SingletonHolder<Unregistered>::singleton<
                    veloxa::detail::DefaultTag, UnregisteredVault>()
                    .try_get()),
               "Creating instance for unregistered singleton: \\(anonymous "
               "namespace\\)::Unregistered");
  struct DoubleVault {};
  using Twice = veloxa::Singleton<Leaky, veloxa::detail::DefaultTag, DoubleVault>;
  // Both registrations happen in the child process, and the second constructor is the one expected
  // to die.
  auto registerTwice = [] {
    Twice first;
    Twice second;
  };
  EXPECT_DEATH(registerTwice(),
      "Double registration of singletons of the same underlying type; check for multiple "
      "definitions of type veloxa::Singleton<\\(anonymous namespace\\)::Leaky>");
}

TEST(Singleton, NullCreatorAndTagNames) {
  struct NullVault {};
  try {
    // An empty CreateFunc is not the same as nullptr: nullptr selects default construction, while
    // an empty function makes the constructor throw.
    veloxa::Singleton<Leaky, veloxa::detail::DefaultTag, NullVault> s{
        veloxa::Singleton<Leaky, veloxa::detail::DefaultTag, NullVault>::CreateFunc()};
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(),
                 "nullptr_t should be passed if you want (anonymous namespace)::Leaky to be "
                 "default constructed");
  }
  struct MyTag {};
  // The default tag is left out of the name; other tags follow the type after a slash.
  EXPECT_EQ(veloxa::detail::TypeDescriptor(typeid(int), typeid(veloxa::detail::DefaultTag)).name(),
            "int");
  EXPECT_EQ(veloxa::detail::TypeDescriptor(typeid(int), typeid(MyTag)).name(),
            "int/(anonymous namespace)::Singleton_NullCreatorAndTagNames_Test::TestBody()::MyTag");
}

TEST(ReadMostlySharedPtr, CountsStayExactAcrossTheSwitchToGlobal) {
  struct Obj {
    // Points to a flag outside the object, so the test can read it after the destructor has run.
    std::atomic<bool>* gone;
    ~Obj() { *gone = true; }
  };
  std::atomic<bool> gone{false};
  veloxa::ReadMostlyMainPtr<Obj> main(std::shared_ptr<Obj>(new Obj{&gone}));
  veloxa::ReadMostlyWeakPtr<Obj> weak(main);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::vector<veloxa::ReadMostlySharedPtr<Obj>> kept(4);
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, i] {
      while (!stop) {
        auto p = weak.lock();
        // Each reader has its own slot. When lock fails, the last successful copy stays there.
        if (p) kept[i] = p;
      }
    });
  }
  // Gives the readers time to lock at least once; with no kept copy the object would die at the
  // reset.
  std::this_thread::sleep_for(20ms);
  main.reset();  // switches to global counts while readers copy
  // Set only after the reset, so the readers keep copying throughout the switch.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(gone.load());  // the kept copies still own it
  // Drops the last owners, so the destructor has run by the next line.
  kept.clear();
  EXPECT_TRUE(gone.load());
  EXPECT_FALSE(weak.lock());
}

TEST(CoreCachedSharedPtr, SlotsShareOneObject) {
  auto p = std::make_shared<int>(5);
  veloxa::CoreCachedSharedPtr<int> cached(p);
  veloxa::CoreCachedWeakPtr<int> weak(cached);
  std::size_t n = veloxa::CoreCachedSharedPtr<int>::numSlots();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 64u);
  EXPECT_EQ((veloxa::CoreCachedSharedPtr<int, 1>::numSlots()), 1u);
  EXPECT_EQ(cached.get().get(), p.get());
  EXPECT_EQ(weak.lock().get(), p.get());
  // One reference for each slot plus p itself: 8 slots give 9.
  EXPECT_EQ(p.use_count(), long(n) + 1);
  cached.reset();
  EXPECT_EQ(p.use_count(), 1);
  // The int still lives through p, yet lock fails: the weak pointer follows the cached slots, not
  // p.
  EXPECT_EQ(weak.lock(), nullptr);
}

}  // namespace
