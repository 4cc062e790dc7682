/*
 * Tests the pieces around task executors: ownership tokens, inline execution, blocking guards,
 * execution observers and the registry of worker thread ids. Small local executors and observers
 * record the calls they receive, and the tests compare those records with the expected counts or
 * order. Scopes matter throughout, since tokens and guards do part of their work in destructors
 * and the checks after a closing brace look at that effect.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/Executor.h>
#include <veloxa/executors/ExecutionObserver.h>
#include <veloxa/executors/InlineExecutor.h>
#include <veloxa/executors/WorkerProvider.h>

using namespace std::chrono_literals;

namespace {

// Counts tokens when asked to.
class CountingExecutor : public veloxa::Executor {
 public:
  explicit CountingExecutor(bool counts) : counts_(counts) {}
  // Runs the task on the caller's stack before returning, so nothing is ever queued.
  void add(veloxa::Function<void()> task) override { task(); }
  int acquires = 0, releases = 0;

 protected:
  // The result decides what the token becomes: true makes it own a count that it must release,
  // false makes it a dummy that releases nothing.
  bool keepAliveAcquire() noexcept override {
    ++acquires;
    return counts_;
  }
  void keepAliveRelease() noexcept override { ++releases; }

 private:
  bool counts_;
};

TEST(KeepAlive, TokensOwnACountOnlyWhenTheExecutorCounts) {
  {
    veloxa::Executor::KeepAlive<> empty(static_cast<veloxa::Executor*>(nullptr));
    EXPECT_FALSE(empty);
    // An empty token stores neither a pointer nor flag bits, and resetting it is harmless.
    EXPECT_EQ(empty.word(), 0u);
    empty.reset();
  }
  struct Case {
    bool counts;
    int releasesAfter;
    bool dummy;
  };
  // With counting on, one acquire is paired with one release; with counting off, acquire is still
  // called once but no release follows.
  for (Case c : {Case{true, 1, false}, Case{false, 0, true}}) {
    CountingExecutor ex(c.counts);
    {
      veloxa::Executor::KeepAlive<> k(&ex);
      EXPECT_TRUE(k);
      EXPECT_EQ(k.isDummy(), c.dummy);
      EXPECT_EQ(k.get(), &ex);
      // Moving hands the count over without another acquire and leaves the source empty, so the
      // executor sees one release in total.
      auto moved = std::move(k);
      EXPECT_FALSE(k);
      EXPECT_EQ(ex.releases, 0);
    }
    EXPECT_EQ(ex.acquires, 1);
    EXPECT_EQ(ex.releases, c.releasesAfter);
  }
  CountingExecutor ex(true);
  {
    veloxa::Executor::KeepAlive<> a(&ex);
    veloxa::Executor::KeepAlive<> copy = a;  // a copy acquires again
    auto alias = veloxa::Executor::KeepAlive<>::alias(&ex);
    EXPECT_TRUE(alias.isAlias());
    // The original and its copy account for both acquires; the alias takes none.
    EXPECT_EQ(ex.acquires, 2);
  }
  // Three tokens were destroyed but only two owned a count, so the alias released nothing.
  EXPECT_EQ(ex.releases, 2);
}

TEST(Executor, DefaultsInlineExecutorAndTheCatchAllLog) {
  CountingExecutor ex(false);
  EXPECT_EQ(ex.getNumPriorities(), 1);
  try {
    // The base class supports a single priority, and its default version throws instead of
    // dropping the priority.
    ex.addWithPriority([] {}, 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "addWithPriority() is not implemented for this Executor");
  }
  auto* first = &veloxa::InlineExecutor::instance();
  std::vector<veloxa::InlineExecutor*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&, i] { seen[i] = &veloxa::InlineExecutor::instance(); });
  }
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, first);
  int ran = 0;
  first->add([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  // The task runs inside add, so its exception reaches the caller directly.
  EXPECT_THROW(first->add([] { throw std::logic_error("x"); }), std::logic_error);
  try {
    // The logging helper works on the exception being handled, so it has to be called from within
    // a catch block.
    throw std::runtime_error("boom");
  } catch (...) {
    veloxa::Executor::invokeCatchingExnsLog("Probe");  // logs, never throws
  }
}

TEST(ExecutorBlockingGuard, PushAndPop) {
  using G = veloxa::ExecutorBlockingGuard;
  EXPECT_FALSE(G::current().forbid);
  CountingExecutor outerEx(false), innerEx(false);
  {
    // Guards form a per-thread stack: constructing one makes it current, and destroying it brings
    // back the one before.
    G outer(G::TrackTag{}, &outerEx, "outer");
    EXPECT_TRUE(G::current().forbid);
    EXPECT_FALSE(G::current().allowTerminationOnBlocking);
    {
      G inner(G::TrackTag{}, &innerEx, "");  // an empty name keeps the outer one
      EXPECT_EQ(G::current().name, "outer");
      // Only the name is inherited from the outer guard; the executor is the inner guard's own.
      EXPECT_EQ(G::current().executor, &innerEx);
      G prohibit(G::ProhibitTag{}, nullptr, "prohibit");
      EXPECT_TRUE(G::current().allowTerminationOnBlocking);
      EXPECT_EQ(G::current().name, "prohibit");
    }
    EXPECT_EQ(G::current().executor, &outerEx);
  }
  EXPECT_FALSE(G::current().forbid);
  EXPECT_EQ(G::current().previous, nullptr);
}

TEST(ExecutorBlockingGuardDeathTest, OutOfOrderDestructionTerminates) {
  using G = veloxa::ExecutorBlockingGuard;
  EXPECT_DEATH(
      {
        auto* a = new G(G::TrackTag{}, nullptr, "a");
        G b(G::TrackTag{}, nullptr, "b");
        delete a;
      },
      "dtor mismatch");
}

TEST(ExecutionObserver, StartingAndStoppedFrontToBack) {
  // Writes entries such as a+7:2, made of the name, + for start or - for stop, the id and the
  // numeric callback type.
  struct Rec : veloxa::ExecutionObserver {
    Rec(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(log) {}
    void starting(std::uintptr_t id, CallbackType t) noexcept override {
      log.push_back(name + "+" + std::to_string(id) + ":" + std::to_string(int(t)));
    }
    void stopped(std::uintptr_t id, CallbackType t) noexcept override {
      log.push_back(name + "-" + std::to_string(id) + ":" + std::to_string(int(t)));
    }
    std::string name;
    std::vector<std::string>& log;
  };
  std::vector<std::string> log;
  Rec a("a", log), b("b", log), c("c", log);
  veloxa::ExecutionObserver::List list;
  list.push_back(a);
  list.push_back(b);
  list.push_back(c);
  list.erase(b);
  {
    // Construction notifies the observers of the start and leaving the scope notifies them of the
    // stop, both with id 7.
    veloxa::ExecutionObserverScopeGuard g(&list, 7,
                                          veloxa::ExecutionObserver::CallbackType::NotificationQueue);
  }
  // b was erased and hears nothing. Stops run in list order as well, not reversed as nested scopes
  // would suggest.
  EXPECT_EQ(log, (std::vector<std::string>{"a+7:2", "c+7:2", "a-7:2", "c-7:2"}));
}

TEST(ThreadIdWorkerProvider, RemoveTidWaitsForEarlierKeepAlives) {
  veloxa::ThreadIdWorkerProvider p;
  p.addTid(11);
  p.addTid(12);
  // The result carries a guard that keeps the listed thread ids from being removed while it is
  // held.
  auto ids = p.collectThreadIds();
  // Sorted because the test relies on no particular order of the ids.
  std::sort(ids.threadIds.begin(), ids.threadIds.end());
  EXPECT_EQ(ids.threadIds, (std::vector<std::int32_t>{11, 12}));
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    p.removeTid(11);
    removed = true;
  });
  // Gives the remover time to reach its wait; the flag must still be false afterwards.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(removed.load());  // blocked by the keep-alive
  // Releasing the guard lets removeTid finish. Joining before this point would deadlock.
  ids.guard.reset();
  remover.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(p.collectThreadIds().threadIds, (std::vector<std::int32_t>{12}));
  EXPECT_EQ(veloxa::QueueObserverFactory::make("pool", 3, &p), nullptr);
  EXPECT_EQ(veloxa::QueueObserverFactory::make("", 1), nullptr);
}

}  // namespace
