/*
 * Tests per-thread storage (ThreadLocal, ThreadLocalPtr, SingletonThreadLocal), then the request
 * context, process-wide unique ids and the thread side of the fiber Baton. Several tests share one
 * pattern: workers store a value, raise a ready counter and block in a Gate, so the main thread
 * can inspect, destroy or fork while they are still alive. What happens at thread exit is checked
 * after join(), when the exit has finished. Tracked keeps its counts in statics shared by the
 * tests, so those that read the disposal counts call Tracked::reset() first.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/SingletonThreadLocal.h>
#include <veloxa/ThreadLocal.h>
#include <veloxa/concurrency/ProcessLocalUniqueId.h>
#include <veloxa/fibers/Baton.h>
#include <veloxa/io/async/Request.h>
#include <veloxa/system/ThreadId.h>

using namespace std::chrono_literals;
using veloxa::TLPDestructionMode;

namespace {

// Counts its disposals by mode.
struct Tracked {
  static inline std::atomic<int> alive{0};
  static inline std::atomic<int> thisThread{0};
  static inline std::atomic<int> allThreads{0};
  int value = 0;
  Tracked() { ++alive; }
  explicit Tracked(int v) : value(v) { ++alive; }
  ~Tracked() { --alive; }
  // Leaves alive as it is, since objects of other tests may still exist; a test that needs it
  // compares against a count taken beforehand.
  static void reset() { thisThread = allThreads = 0; }
  static void dispose(Tracked* p, TLPDestructionMode mode) {
    (mode == TLPDestructionMode::THIS_THREAD ? thisThread : allThreads)++;
    delete p;
  }
};

// Holds n threads at a gate until released.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    // The predicate lets a thread that arrives after open() pass at once, and guards against
    // spurious wakeups. A gate never closes again.
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A tag of its own gives these variables a separate StaticMeta, so variables in other tests do not
// move the id counter read here.
struct IsolatedTag {};

TEST(ThreadLocal, ObjectsAreDisposedWhenTheirThreadExits) {
  Tracked::reset();
  veloxa::ThreadLocalPtr<Tracked> tlp;
  std::thread([&] {
    tlp.reset(new Tracked(7), &Tracked::dispose);
    EXPECT_EQ(tlp->value, 7);
  }).join();
  EXPECT_EQ(Tracked::thisThread.load(), 1);
  EXPECT_EQ(Tracked::allThreads.load(), 0);
  EXPECT_EQ(tlp.get(), nullptr);  // this thread never had one

  // ThreadLocal creates lazily, once per thread, and disposes at exit.
  int before = Tracked::alive;
  {
    veloxa::ThreadLocal<Tracked> tl;
    std::thread([&] {
      Tracked* a = tl.get();
      EXPECT_EQ(tl.get(), a);
      EXPECT_EQ(Tracked::alive.load(), before + 1);
    }).join();
    EXPECT_EQ(Tracked::alive.load(), before);
  }
}

TEST(ThreadLocal, AccessAllThreadsSeesExactlyTheLiveThreads) {
  veloxa::ThreadLocal<int> tl;
  *tl = 100;
  constexpr int kThreads = 4;
  Gate gate;
  std::atomic<int> ready{0};
  std::mutex idsMutex;
  // Starts with the main thread's id, because that thread holds a value too (100).
  std::set<std::uint64_t> ids{veloxa::getOSThreadID()};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      *tl = i;
      {
        std::lock_guard<std::mutex> g(idsMutex);
        ids.insert(veloxa::getOSThreadID());
      }
      ++ready;
      gate.wait();
    });
  }
  while (ready < kThreads) std::this_thread::sleep_for(1ms);
  {
    // A multiset, so that a thread visited twice would show up as an extra element instead of
    // being merged.
    std::multiset<int> values;
    std::set<std::uint64_t> seen;
    auto acc = tl.accessAllThreads();
    for (auto it = acc.begin(); it != acc.end(); ++it) {
      values.insert(*it);
      seen.insert(it.getThreadId());
    }
    EXPECT_EQ(values, (std::multiset<int>{0, 1, 2, 3, 100}));
    EXPECT_EQ(seen, ids);
  }
  gate.open();
  for (auto& t : threads) t.join();
  int count = 0;
  // The workers have been joined and their elements went with them, which leaves the main thread's
  // 100.
  for (int v : tl.accessAllThreads()) {
    EXPECT_EQ(v, 100);
    ++count;
  }
  EXPECT_EQ(count, 1);
}

TEST(ThreadLocal, DestroyWhileThreeThreadsHoldObjectsThenTheIdIsReused) {
  Tracked::reset();
  Gate gate;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::uint32_t firstId;
  {
    veloxa::ThreadLocalPtr<Tracked, IsolatedTag> tlp;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        tlp.reset(new Tracked(i), &Tracked::dispose);
        ++ready;
        gate.wait();
      });
    }
    while (ready < 3) std::this_thread::sleep_for(1ms);
    auto& meta = veloxa::threadlocal_detail::StaticMeta<IsolatedTag, void>::instance();
    // The counter holds the next id to hand out, so one less is the latest one given. It is read
    // after all three workers have stored an object, when tlp must already have its id.
    firstId = meta.nextFreshId_.load() - 1;
  }
  // The three objects went with the variable, while their threads live on.
  EXPECT_EQ(Tracked::allThreads.load(), 3);
  EXPECT_EQ(Tracked::thisThread.load(), 0);
  veloxa::ThreadLocalPtr<Tracked, IsolatedTag> next;
  // Storing an object makes next use its id before the counter is read again; an unchanged counter
  // then means the id of tlp was taken over.
  next.reset(new Tracked(9), &Tracked::dispose);
  auto& meta = veloxa::threadlocal_detail::StaticMeta<IsolatedTag, void>::instance();
  EXPECT_EQ(meta.nextFreshId_.load() - 1, firstId);  // no fresh id taken
  gate.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(Tracked::thisThread.load(), 0);  // nothing left to dispose at exit
  next.reset();
}

struct GrowthTag {};
TEST(ThreadLocal, ElementArraysGrowBySmallOrBigSteps) {
  auto& meta = veloxa::threadlocal_detail::StaticMeta<GrowthTag, void>::instance();
  // A new thread starts with no element array, so the capacity seen below comes from the first
  // growth alone.
  std::thread([&] {
    veloxa::ThreadLocal<int, GrowthTag> first;
    *first = 1;
    auto* te = meta.threadEntry();
    EXPECT_EQ(te->elementsCapacity.load(), 6u);  // (1 + 5) x 1.1
  }).join();
  struct Case {
    std::uint32_t id, nextFresh;
    std::size_t capacity;
  };
  // For id 20 the small step is (20 + 5) x 1.1 = 27.5, cut to 27. It stays 27 with a next fresh id
  // of 30, although that is larger, and becomes 42 once the next fresh id is 42. For id 1 the two
  // results are 6 and 10 in the same way.
  for (Case c : {Case{20, 42, 42}, Case{20, 30, 27}, Case{1, 2, 6}, Case{1, 10, 10}}) {
    EXPECT_EQ(veloxa::threadlocal_detail::StaticMetaBase::capacityFor(c.id, c.nextFresh),
              c.capacity)
        << c.id << " " << c.nextFresh;
  }
}

struct ChainTag {};
TEST(ThreadLocal, ADisposalThatCreatesAnotherThreadLocalIsDisposedInALaterPass) {
  // Static, so that the deleter below can name it without a capture.
  static veloxa::ThreadLocalPtr<Tracked, ChainTag> second;
  Tracked::reset();
  veloxa::ThreadLocalPtr<Tracked, ChainTag> first;
  std::thread([&] {
    first.reset(new Tracked(1), [](Tracked* p, TLPDestructionMode mode) {
      Tracked::dispose(p, mode);
      // Created while the thread exits.
      second.reset(new Tracked(2), &Tracked::dispose);
    });
  }).join();
  // One disposal for first, and one for the object its deleter stored in second while the thread
  // was already exiting.
  EXPECT_EQ(Tracked::thisThread.load(), 2);
}

TEST(ThreadLocal, AfterForkTheChildsSetsHoldOnlyTheForkingThread) {
  veloxa::ThreadLocal<int> tl;
  *tl = -1;
  Gate gate;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      *tl = i;
      ++ready;
      gate.wait();
    });
  }
  while (ready < 3) std::this_thread::sleep_for(1ms);
  // All three workers have set their values and not yet passed the gate, so the parent has four
  // elements at this moment. The child process contains just the thread that called fork().
  pid_t pid = ::fork();
  // The child reports through its exit status, because a failed expectation in its copy of the
  // test state would not reach the parent. It leaves by _exit() so that it neither returns into
  // the test runner nor runs static destructors.
  if (pid == 0) {
    int count = 0, value = 0;
    for (int v : tl.accessAllThreads()) {
      ++count;
      value = v;
    }
    // A thread-local still works in the child.
    veloxa::ThreadLocal<int> fresh;
    *fresh = 5;
    ::_exit(count == 1 && value == -1 && *fresh == 5 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  int count = 0;
  // The stored values are -1, 0, 1 and 2, so the condition holds for each and count becomes 4.
  for (int v : tl.accessAllThreads()) count += v >= -1 ? 1 : 0;
  EXPECT_EQ(count, 4);  // the parent keeps all of them
  gate.open();
  for (auto& t : threads) t.join();
}

struct DyingTag {};
struct DyingProbe {
  static inline std::atomic<int> made{0};
  DyingProbe() { ++made; }
};
TEST(SingletonThreadLocal, OnePerThreadAndNotCachedWhileTheThreadExits) {
  using STL = veloxa::SingletonThreadLocal<DyingProbe, DyingTag>;
  DyingProbe* mine = &STL::get();
  EXPECT_EQ(&STL::get(), mine);
  DyingProbe* other = nullptr;
  std::atomic<bool> exitSawObject{false};
  veloxa::ThreadLocalPtr<int, DyingTag> hook;
  std::thread([&] {
    other = &STL::get();
    // The deleter serves as a hook into thread exit: it runs while the thread's locals are being
    // disposed, when a cached pointer to the singleton could already be stale.
    hook.reset(new int(0), [&](int* p, TLPDestructionMode) {
      delete p;
      EXPECT_TRUE(veloxa::detail::thread_is_dying());
      // Still answers the thread's object, made again if it was disposed.
      DyingProbe& a = STL::get();
      // Two calls in a row must agree even now. The flag is set here and checked after join(),
      // which also proves that the hook ran.
      exitSawObject = (&a == &STL::get());
    });
    EXPECT_FALSE(veloxa::detail::thread_is_dying());
  }).join();
  // The other thread has ended, so its pointer is compared but not dereferenced. mine is still
  // alive, so its address cannot have been reused.
  EXPECT_NE(other, mine);
  EXPECT_TRUE(exitSawObject.load());
  EXPECT_FALSE(veloxa::detail::thread_is_dying());
}

TEST(RequestContext, SetContextAndTheSaverGuard) {
  using veloxa::RequestContext;
  // Empty over empty: the given pointer comes back, root id stays 0.
  EXPECT_EQ(RequestContext::setContext(std::shared_ptr<RequestContext>()), nullptr);
  EXPECT_EQ(RequestContext::getStaticContext().rootId, 0);

  auto a = std::make_shared<RequestContext>(11);
  auto b = std::make_shared<RequestContext>(22);
  {
    veloxa::RequestContextSaverScopeGuard guard(a);
    EXPECT_EQ(RequestContext::saveContext(), a);
    EXPECT_EQ(RequestContext::getStaticContext().rootId, 11);
    {
      // Without an argument the guard changes nothing on entry but still restores a at the end of
      // the block, even though b was installed behind its back.
      veloxa::RequestContextSaverScopeGuard inner;
      RequestContext::setContext(b);  // installed without a guard of its own
      EXPECT_EQ(RequestContext::getStaticContext().rootId, 22);
    }
    EXPECT_EQ(RequestContext::saveContext(), a);
    // Setting the current one again answers it and changes nothing.
    EXPECT_EQ(RequestContext::setContext(a), a);
  }
  EXPECT_EQ(RequestContext::saveContext(), nullptr);
  EXPECT_EQ(RequestContext::getStaticContext().rootId, 0);
  // Back to the local pointer alone: neither the guards nor the thread's current context kept a
  // reference.
  EXPECT_EQ(a.use_count(), 1);

  // Per thread.
  RequestContext::setContext(a);
  std::thread([] { EXPECT_EQ(RequestContext::saveContext(), nullptr); }).join();
  // Clears the context so that later tests on this thread start without one.
  RequestContext::setContext(nullptr);
}

TEST(ProcessLocalUniqueId, UniqueAcrossThreadsNeverZeroAndBlocksOf65536) {
  // 70000 is more than one block of 65536, so every thread has to fetch at least a second block.
  constexpr int kThreads = 4, kPerThread = 70000;
  // Sized before the threads start; each thread appends to its own inner vector, so no lock is
  // needed.
  std::vector<std::vector<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kPerThread; ++k) got[i].push_back(veloxa::processLocalUniqueId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& v : got) {
    for (std::size_t k = 1; k < v.size(); ++k) {
      // Within a block ids rise by one; a new block starts at a multiple of 65536.
      if (v[k] != v[k - 1] + 1) {
        EXPECT_EQ(v[k] % 65536, 0u);
      }
    }
    all.insert(v.begin(), v.end());
  }
  EXPECT_EQ(all.size(), std::size_t(kThreads) * kPerThread);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(FiberBaton, ThreadPath) {
  using veloxa::fibers::Baton;
  // No fiber manager runs on this thread, so the waits below block the thread itself.
  EXPECT_EQ(veloxa::fibers::FiberManager::getCurrentFiberManager(), nullptr);
  {
    Baton b;  // posted before the wait
    b.post();
    b.post();
    // A second post() is harmless, and wait() does not use up the post: the baton is still ready
    // afterwards.
    b.wait();
    EXPECT_TRUE(b.ready());
  }
  {
    Baton b;
    std::thread poster([&] {
      // The delay makes it likely that wait() blocks first, but the result is the same in either
      // order.
      std::this_thread::sleep_for(20ms);
      b.post();
    });
    b.wait();
    poster.join();
    EXPECT_TRUE(b.ready());
  }
  {
    Baton b;  // timed out, then posted: stays posted
    EXPECT_FALSE(b.try_wait_for(10ms));
    // The timeout leaves the waiting state in place, and a post() arriving after it must still be
    // seen by the next wait.
    EXPECT_EQ(b.stateForTesting(), Baton::THREAD_WAITING);
    b.post();
    EXPECT_TRUE(b.try_wait_for(10ms));
    // Takes the post back, so the following wait times out again.
    b.reset();
    EXPECT_FALSE(b.try_wait_for(1ms));
  }
  {
    Baton b;  // a second thread waiting is refused
    std::thread first([&] { b.wait(); });
    while (b.stateForTesting() != Baton::THREAD_WAITING) std::this_thread::yield();
    // The refusal must not disturb the first waiter, which stays blocked until the post() below
    // releases it.
    try {
      b.wait();
      ADD_FAILURE() << "second waiter accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Other thread is already waiting on this baton");
    }
    b.post();
    first.join();
  }
  {
    struct Count : Baton::Waiter {
      int posts = 0;
      void post() override { ++posts; }
    };
    Baton b;
    Count w;
    b.setWaiter(w);
    // Refused even for the same waiter. The single post counted below shows that the first
    // registration survived the throw.
    EXPECT_THROW(b.setWaiter(w), std::logic_error);
    b.post();
    EXPECT_EQ(w.posts, 1);
    Count late;  // on a posted baton: posted at once
    b.setWaiter(late);
    EXPECT_EQ(late.posts, 1);
  }
}

}  // namespace
