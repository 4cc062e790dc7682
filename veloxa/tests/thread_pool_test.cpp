/*
 * Tests a thread pool's life cycle: starting threads on demand, joining or stopping, idle
 * shrinking, task expiry, observers and the process-wide lists of pools. Many tests hold a worker
 * on a gate, a shared future released later, so that the tasks behind it stay queued while the
 * test arranges its case. States that settle a little later are polled instead of assumed, and
 * thread names are read from /proc.
 */
#include <veloxa/executors/CPUThreadPoolExecutor.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <mutex>
#include <vector>

#include <veloxa/futures/Future.h>
#include <veloxa/system/ThreadId.h>

namespace veloxa {
namespace {

using namespace std::chrono_literals;

bool threadNamed(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  bool found = false;
  // If the directory cannot be opened, the loop ends at once and the answer is false.
  while (dirent* e = dir ? readdir(dir) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    found = found || line == name;
  }
  if (dir) closedir(dir);
  return found;
}

// Polls for about ten seconds and then asks once more for the answer. The predicate is thus called
// again after it first held, so it should be free of side effects and stay true.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

TEST(CPUThreadPool, NamedThreadStartsWithTheFirstTask) {
  CPUThreadPoolExecutor pool(1, std::make_shared<NamedThreadFactory>("SarvoCurl"));
  // Building the pool must not start a thread yet.
  EXPECT_FALSE(threadNamed("SarvoCurl0"));
  std::promise<void> ran;
  pool.add([&] { ran.set_value(); });
  // Once the task has run, its thread surely exists, so the name check below needs no polling.
  ran.get_future().wait();
  EXPECT_TRUE(threadNamed("SarvoCurl0"));
  pool.join();
  // The join has returned once the kernel cleared the thread's id; the
  // kernel takes the ended thread out of /proc/self/task a moment later (on
  // two cores of a busy machine up to one join in 150 still finds it there).
  // A thread the join left running stays.
  EXPECT_TRUE(eventually([] { return !threadNamed("SarvoCurl0"); }));
}

TEST(CPUThreadPool, JoinRunsQueuedTasksAndStopDropsThem) {
  for (bool isJoin : {true, false}) {
    SCOPED_TRACE(isJoin ? "join" : "stop");
    // With a single worker held at the gate, the ten counting tasks cannot start early.
    CPUThreadPoolExecutor pool(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    std::atomic<int> ran{0};
    pool.add([&] {
      started.set_value();
      gate.wait();
    });
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) pool.add([&] { ran.fetch_add(1); });
    // Both endings wait for the worker, which still sits at the gate, so the call needs a thread
    // of its own; made here, it would deadlock.
    std::thread ender([&] { isJoin ? pool.join() : pool.stop(); });
    // The gate opens once the ending is under way: its stop marker joins
    // the ten waiting tasks only after the join or stop mode is set.
    EXPECT_TRUE(eventually([&] { return pool.getPendingTaskCount() == 11; }));
    release.set_value();
    ender.join();
    EXPECT_EQ(ran.load(), isJoin ? 10 : 0);
    EXPECT_EQ(pool.numActiveThreads(), 0u);
  }
}

TEST(CPUThreadPool, IdleThreadsLeaveAfterTheTimeout) {
  auto saved = FLAGS_threadtimeout_ms;
  // The flag is changed just around the constructor, so the pool has to pick up the 50 ms there
  // and later pools see the saved value again.
  FLAGS_threadtimeout_ms = 50;
  CPUThreadPoolExecutor pool(std::make_pair(4, 0), std::make_shared<NamedThreadFactory>("Idle"));
  FLAGS_threadtimeout_ms = saved;
  std::atomic<int> started{0};
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    pool.add([&] {
      started.fetch_add(1);
      gate.wait();
    });
  }
  // Each gated task occupies one worker, so four started tasks prove four threads. Without the
  // gate one worker could have run several.
  ASSERT_TRUE(eventually([&] { return started.load() == 4; }));
  EXPECT_EQ(pool.numActiveThreads(), 4u);
  release.set_value();
  // Down to the one thread that never times out.
  EXPECT_TRUE(eventually([&] { return pool.numActiveThreads() == 1; }));
  std::atomic<bool> after{false};
  // A pool that has shrunk must still accept and run new work.
  pool.add([&] { after = true; });
  pool.join();
  EXPECT_TRUE(after.load());
}

TEST(CPUThreadPool, ExpiredTasksAreSkippedAndThrowingTasksDoNotStopThePool) {
  CPUThreadPoolExecutor pool(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.add([&] { gate.wait(); });
  std::atomic<int> expiredRan{0}, expireCallbacks{0}, freshRan{0}, afterThrow{0};
  // Waits behind the gate for about 20 ms with a limit of 1 ms, so its body must be skipped and
  // its callback run instead.
  pool.add([&] { expiredRan++; }, 1ms, [&] { expireCallbacks++; });
  // A limit of zero means no expiry. Its callback shares the counter with the task above, so a
  // final count of 1 also shows that this one did not expire.
  pool.add([&] { freshRan++; }, std::chrono::milliseconds(0), [&] { expireCallbacks++; });
  pool.add([] { throw std::runtime_error("task failed"); });
  // Runs only if the worker loop survives the exception thrown just before it.
  pool.add([&] { afterThrow++; });
  std::this_thread::sleep_for(20ms);
  release.set_value();
  pool.join();
  EXPECT_EQ(expiredRan.load(), 0);
  EXPECT_EQ(expireCallbacks.load(), 1);
  EXPECT_EQ(freshRan.load(), 1);
  EXPECT_EQ(afterThrow.load(), 1);
}

TEST(CPUThreadPool, RunsContinuationsFromManyProducers) {
  CPUThreadPoolExecutor pool(4);
  std::vector<std::thread> producers;
  std::atomic<int> sum{0};
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        Promise<int> p;
        // The continuation is attached before the value is set, so it cannot run until setValue
        // below hands it to the pool.
        auto f = p.getSemiFuture().via(&pool).thenValue([&](int v) { sum.fetch_add(v); });
        p.setValue(1);
        // Waiting in every round means that all 4 × 250 additions are done once the producers are
        // joined.
        f.wait(10s);
        ASSERT_TRUE(f.isReady());
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(sum.load(), 1000);
}

// Records what a thread observer is told, as (event, thread id) pairs.
struct RecordingObserver : ThreadPoolExecutor::Observer {
  // Notifications can come from different threads, and the test reads the list as well.
  std::mutex m;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  void note(const char* what, const ThreadPoolExecutor::ThreadPtr& t) {
    std::lock_guard<std::mutex> lock(m);
    seen.emplace_back(what, t->id);
  }
  void noteThreadStart(const ThreadPoolExecutor::ThreadPtr& t) override { note("start", t); }
  void noteThreadStop(const ThreadPoolExecutor::ThreadPtr& t) override { note("stop", t); }
  void noteExistingThread(const ThreadPoolExecutor::ThreadPtr& t) override { note("existing", t); }
  void noteRemainingThread(const ThreadPoolExecutor::ThreadPtr& t) override { note("remaining", t); }
  // Takes the lock itself, so it must not be called while the caller holds m, which is not
  // recursive.
  std::size_t count(const std::string& what) {
    std::lock_guard<std::mutex> lock(m);
    std::size_t n = 0;
    for (auto& e : seen) n += e.first == what;
    return n;
  }
};

TEST(CPUThreadPool, ThreadObserversSeeExistingNewAndRemainingThreads) {
  CPUThreadPoolExecutor pool(3, std::make_shared<NamedThreadFactory>("Observed"));
  std::promise<void> first;
  pool.add([&] { first.set_value(); });
  first.get_future().wait();
  ASSERT_EQ(pool.numActiveThreads(), 1u);
  auto observer = std::make_shared<RecordingObserver>();
  pool.addObserver(observer);
  // Told of the running thread, then the pool grows to its limit.
  EXPECT_EQ(pool.numActiveThreads(), 3u);
  {
    std::lock_guard<std::mutex> lock(observer->m);
    ASSERT_EQ(observer->seen.size(), 3u);
    EXPECT_EQ(observer->seen[0].first, "existing");
    EXPECT_EQ(observer->seen[1].first, "start");
    EXPECT_EQ(observer->seen[2].first, "start");
    // The second new thread must carry the larger id, so ids grow in order of creation.
    EXPECT_LT(observer->seen[1].second, observer->seen[2].second);
  }
  pool.removeObserver(observer);
  // Removing an observer tells it about each thread that is still running, here all three.
  EXPECT_EQ(observer->count("remaining"), 3u);
  // Shrinking stops and joins the surplus before returning.
  auto second = std::make_shared<RecordingObserver>();
  pool.addObserver(second);
  pool.setNumThreads(1);
  EXPECT_EQ(pool.numActiveThreads(), 1u);
  pool.join();
  // Shrinking from three threads to one accounts for two stops and the join for the third.
  EXPECT_EQ(second->count("stop"), 3u);
}

TEST(CPUThreadPool, TaskObserversFollowEveryTask) {
  struct Recorder : ThreadPoolExecutor::TaskLifecycleObserver {
    // Plain pointers to objects declared outside the pool's scope: the pool owns this recorder and
    // deletes it, but the log has to outlive both.
    std::mutex* m;
    std::vector<std::string>* log;
    void add(std::string s) {
      std::lock_guard<std::mutex> lock(*m);
      log->push_back(std::move(s));
    }
    void taskQueued(const ThreadPoolExecutor::QueuedTaskInfo& i) noexcept override {
      add("queued " + std::to_string(i.taskId));
    }
    void taskTaken(const ThreadPoolExecutor::TakenTaskInfo& i) noexcept override {
      add("taken " + std::to_string(i.taskId));
    }
    void taskFinished(const ThreadPoolExecutor::FinishedTaskInfo& i) noexcept override {
      // An expired task with a run time gets a suffix that spoils the match. For "expired 7 with
      // run time" the id parsed below is "7 with run time", so the event drops out of the list for
      // task 7 and the comparison fails.
      add(std::string(i.expired ? "expired " : "finished ") + std::to_string(i.taskId) +
          (i.expired && i.runTime.count() != 0 ? " with run time" : ""));
    }
  };
  std::mutex m;
  std::vector<std::string> log;
  {
    CPUThreadPoolExecutor pool(1);
    auto r = std::make_unique<Recorder>();
    r->m = &m;
    r->log = &log;
    pool.addTaskLifecycleObserver(std::move(r));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    pool.add([&] { gate.wait(); });
    // Queued behind the gate for longer than its 1 ms limit, so it must be reported as expired.
    pool.add([] {}, 1ms, nullptr);
    std::this_thread::sleep_for(10ms);
    release.set_value();
    pool.join();
  }  // the pool deletes its task observers
  ASSERT_EQ(log.size(), 6u);
  // Per task: queued, taken, then finished (or expired with no run time).
  auto idOf = [](const std::string& s) { return s.substr(s.find(' ') + 1); };
  // The test queues its tasks one after the other, so the first id belongs to the gated task and
  // the second to the one that expires.
  std::vector<std::string> ids;
  for (auto& e : log) {
    if (e.rfind("queued ", 0) == 0) ids.push_back(idOf(e));
  }
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
  // Selects one task's events in log order, so it does not matter how the two tasks' events are
  // interleaved.
  auto eventsOf = [&](const std::string& id) {
    std::vector<std::string> out;
    for (auto& e : log) {
      if (idOf(e) == id) out.push_back(e.substr(0, e.find(' ')));
    }
    return out;
  };
  EXPECT_EQ(eventsOf(ids[0]), (std::vector<std::string>{"queued", "taken", "finished"}));
  EXPECT_EQ(eventsOf(ids[1]), (std::vector<std::string>{"queued", "taken", "expired"}));
}

TEST(CPUThreadPool, PoolListRegistryThreadIdsAndBlockingPolicy) {
  using Blocking = CPUThreadPoolExecutor::Options::Blocking;
  for (Blocking policy : {Blocking::allow, Blocking::prohibit}) {
    auto pool = std::make_unique<CPUThreadPoolExecutor>(1, std::make_shared<NamedThreadFactory>("Listed"),
                                                        CPUThreadPoolExecutor::Options(policy));
    std::uint64_t workerTid = 0;
    bool forbid = false;
    std::string guardName;
    std::promise<void> ran;
    // The worker fills plain variables; setting the promise afterwards and waiting on it here
    // makes them safe to read.
    pool->add([&] {
      workerTid = getOSThreadID();
      forbid = ExecutorBlockingGuard::current().allowTerminationOnBlocking;
      guardName = std::string(ExecutorBlockingGuard::current().name);
      ran.set_value();
    });
    ran.get_future().wait();
    EXPECT_EQ(forbid, policy == Blocking::prohibit);
    EXPECT_EQ(guardName, "Listed");
    auto ids = pool->getThreadIdCollector()->collectThreadIds();
    ASSERT_EQ(ids.threadIds.size(), 1u);
    EXPECT_EQ(static_cast<std::uint64_t>(ids.threadIds[0]), workerTid);
    ids.guard.reset();
    // Looks for the worker's thread id because the recorded name is the same for both pools and
    // identifies neither.
    auto listed = [&] {
      for (auto& info : debugger_detail::GlobalThreadPoolList::instance().snapshot()) {
        if (info.name == "veloxa::ThreadPoolExecutor" && info.osThreadIds.size() == 1 &&
            info.osThreadIds[0] == workerTid) {
          return true;
        }
      }
      return false;
    };
    auto registered = [&] {
      auto& all = getSyncVecThreadPoolExecutors();
      // The lock keeps the list from changing during the search.
      std::lock_guard<SharedMutex> lock(all.mutex);
      return std::find(all.pools.begin(), all.pools.end(), pool.get()) != all.pools.end();
    };
    EXPECT_TRUE(listed());
    EXPECT_TRUE(registered());
    EXPECT_EQ(debugger_detail::GlobalThreadPoolList::debug, &debugger_detail::GlobalThreadPoolList::instance());
    // Kept only to compare addresses after the pool is gone and never dereferenced. The registered
    // lambda would not do there, because pool.get() is null after the reset and would not be found
    // in any case.
    ThreadPoolExecutor* raw = pool.get();
    pool.reset();
    EXPECT_FALSE(listed());
    auto& all = getSyncVecThreadPoolExecutors();
    std::lock_guard<SharedMutex> lock(all.mutex);
    EXPECT_EQ(std::find(all.pools.begin(), all.pools.end(), raw), all.pools.end());
  }
}

}  // namespace
}  // namespace veloxa
