// Handle values, the registry, destroy observers and weak keys.

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>

#include "om_test_support.h"
#include "sim_format_string.h"
#include "sim_ordered_weak_ptr.h"
#include "sim_space_data.h"
#include "sim_swapchain_data.h"
#include "spatial_anchors/sharing/sim_local_sharing_client.h"

namespace tessaly::test {
namespace {


class HandleRegistryTest : public ObjectModelTest {};

// The addresses are compared, not the counts, so two separate counters that happened to hold equal
// values would still fail here.
TEST(HandleCounters, EveryTypeDrawsFromTheOneCounter) {
  // The types share one counter: its value is the same under every type's name.
  EXPECT_EQ(&(XrHandleData<XrTriangleMeshQV, XrTriangleMeshQVData>::nextObjectId_),
            &(XrHandleData<XrInstance_T*, XrInstanceData>::nextObjectId_));
  EXPECT_EQ(&(XrHandleData<XrSpaceUserQV, XrSpaceUserQVData>::nextObjectId_), &handleCounter());
  // This is a lower bound because tests that ran earlier in the same process may already have
  // drawn values.
  EXPECT_GE(handleCounter().load(), 65536u);
}

TEST_F(HandleRegistryTest, HandleValuesAreUniqueAcrossTypesAndAFailedCreateConsumesOne) {
  // The counter holds the next value to hand out. If it reads 65540, the refused instance uses up
  // 65540 and the second one gets 65541. The exact check below holds only while nothing else draws
  // a value in between.
  const auto counter = handleCounter().load();

  XrResult result = XR_SUCCESS;
  const XrInstance refused = createInstanceHandle({}, XR_MAKE_VERSION(1, 1, 0), result);
  EXPECT_EQ(result, XR_ERROR_API_VERSION_UNSUPPORTED);
  EXPECT_EQ(refused, XR_NULL_HANDLE) << "the out-parameter stays unchanged on failure";

  auto second = createInstance();
  EXPECT_EQ(handleValue(second->getHandle()), counter + 1) << "the refused instance consumed a value";

  auto session = createSession(second);
  EXPECT_GT(handleValue(session->getHandle()), handleValue(second->getHandle()))
      << "a session draws from the same counter as instances";
  EXPECT_EQ(second->displayName(), formatString("XrInstanceData#%u", static_cast<unsigned>(counter + 1)));
  // The session's value names no instance, and the instance's no session.
  auto* registry = ObjectRegistry::getInstance();
  // The raw number is rewrapped as the other handle type. A lookup is made per type, so a number
  // that is live as a session still finds no instance, and the reverse.
  EXPECT_EQ(registry->getPtr(handleFromValue<XrInstance>(handleValue(session->getHandle()))), nullptr);
  EXPECT_EQ(registry->getPtr(handleFromValue<XrSession>(handleValue(second->getHandle()))), nullptr);

  // The handle value is copied first because the next line drops this test's reference to the
  // record, and destroying needs only the value.
  const XrSession destroyed = session->getHandle();
  session.reset();
  ASSERT_EQ(SessionHandles::destroyHandle(destroyed), XR_SUCCESS);
  auto next = createSession(second);
  EXPECT_GT(handleValue(next->getHandle()), handleValue(destroyed)) << "values are never reused";
  EXPECT_EQ(InstanceHandles::destroyHandle(second->getHandle()), XR_SUCCESS);
}

TEST_F(HandleRegistryTest, LookUpOfNullAndDestroyedHandlesIsEmpty) {
  auto* registry = ObjectRegistry::getInstance();
  EXPECT_EQ(registry->getPtr(XrSession(XR_NULL_HANDLE)), nullptr);
  EXPECT_FALSE(registry->isHandleRegistered(XrSession(XR_NULL_HANDLE)));

  // The returned pointer is a temporary that is gone at the end of this statement. The test keeps
  // just the handle value, so the checks that follow rely on the registration and not on a
  // reference held here.
  const XrSession handle = createSession(instance_)->getHandle();
  EXPECT_TRUE(registry->isHandleRegistered(handle));
  ASSERT_EQ(SessionHandles::destroyHandle(handle), XR_SUCCESS);
  EXPECT_EQ(registry->getPtr(handle), nullptr);
  EXPECT_FALSE(registry->isHandleRegistered(handle));

  logs_.clear();
  // Destroying the same handle twice is an error the caller gets back, not a crash. The log was
  // cleared just before, so the single expectation message belongs to this second call.
  EXPECT_EQ(SessionHandles::destroyHandle(handle), XR_ERROR_HANDLE_INVALID);
  EXPECT_EQ(logs_.count("Met Expectation: data == nullptr"), 1);
}

TEST_F(HandleRegistryTest, DestroyingAHandleStillHeldElsewhereReportsTheOtherHolders) {
  auto session = createSession(instance_);
  const XrSession handle = session->getHandle();
  logs_.clear();
  // The message counts 2 other holders, yet the use count is 1 once the call has returned. The
  // count is therefore taken before the teardown removes the session from the instance's list.
  ASSERT_EQ(SessionHandles::destroyHandle(handle), XR_SUCCESS);
  // Held by this test alone: the instance let go of it in the teardown.
  EXPECT_EQ(logs_.count(formatString("OpenXR handle %p is released. But its data is still reference by other %d objects",
                                     static_cast<void*>(handle), 2)),
            1)
      << "this test and the instance's session list hold it when the handle goes";
  EXPECT_EQ(session.use_count(), 1);
  EXPECT_EQ(session->getHandle(), handle) << "the record stays usable by its holders";
}

// Writes one journal line per call and can change the session's observer set from inside the
// callback. It keeps a reference to the journal, so the journal must outlive the observer.
class RecordingObserver : public IDestroyObserver<XrSessionData> {
 public:
  explicit RecordingObserver(std::vector<std::string>& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void onDestroyHandle(const std::shared_ptr<XrSessionData>& session) override {
    auto instance = session->instanceData();
    const auto sessions = instance->getSessions();
    // Teardown takes the session off the instance's list, so finding it there shows that the
    // observer was called before teardown ran.
    const bool stillInInstance = std::find(sessions.begin(), sessions.end(), session) != sessions.end();
    journal_.push_back(name_ + (stillInInstance ? " sees complete record" : " sees torn-down record"));
    // Both calls alter the observer set while it is being worked through. The notification must
    // cope with that: an observer that leaves must not make another one be skipped, and one that
    // joins must not be called in this run.
    if (removeSelf) session->removeDestroyObserver(this);
    if (toAdd) session->addDestroyObserver(toAdd);
  }
  bool removeSelf = false;
  IDestroyObserver<XrSessionData>* toAdd = nullptr;

 private:
  std::vector<std::string>& journal_;
  std::string name_;
};

TEST_F(HandleRegistryTest, ObserversSeeTheCompleteRecordOnceAndLateComersAreNotCalled) {
  std::vector<std::string> journal;
  RecordingObserver selfRemoving(journal, "A");
  RecordingObserver adding(journal, "B");
  RecordingObserver late(journal, "C");
  selfRemoving.removeSelf = true;
  // A removes itself and B adds C, both during the notification. The journal must then hold one
  // line from A and one from B, and none from C, which joined too late.
  adding.toAdd = &late;

  auto session = createSession(instance_);
  session->addDestroyObserver(&selfRemoving);
  session->addDestroyObserver(&adding);
  session->addDestroyObserver(&adding);  // a second insertion changes nothing
  ASSERT_EQ(SessionHandles::destroyHandle(session->getHandle()), XR_SUCCESS);

  // Sorting takes the order of the calls out of the comparison, so the test does not depend on
  // which observer is told first.
  std::sort(journal.begin(), journal.end());
  EXPECT_EQ(journal, (std::vector<std::string>{"A sees complete record", "B sees complete record"}));
  const auto sessions = instance_->getSessions();
  EXPECT_TRUE(std::find(sessions.begin(), sessions.end(), session) == sessions.end()) << "teardown ran after them";
}

template <class D>
class CountingObserver : public IDestroyObserver<D> {
 public:
  // The counter is atomic, so a call may arrive on whichever thread delivers it without a data
  // race.
  void onDestroyHandle(const std::shared_ptr<D>&) override { ++calls; }
  std::atomic<int> calls{0};
};

// Worker threads add and remove destroy observers of a record (and, for a
// session, bind the local sharing client to it, as its tasks do) while the
// test's thread destroys the record's handle. Each observer that was in place
// before the destruction began is told exactly once, none twice, and one the
// destroying thread added and removed again never.
template <class D, class Make, class Destroy, class WorkerExtra>
void stressObserversDuringDestruction(Make make, Destroy destroy, WorkerExtra extra) {
  constexpr int kRounds = 40;
  constexpr int kWorkers = 4;
  for (int round = 0; round < kRounds; ++round) {
    std::shared_ptr<D> record = make();
    // The observers are registered by address. They live in the round's scope and the workers are
    // joined before it ends, so no worker can touch one that is already gone.
    CountingObserver<D> early[kWorkers];
    CountingObserver<D> churning[kWorkers];
    CountingObserver<D> removedAgain;
    std::atomic<int> ready{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        // The early observer is added before the worker reports ready. Once the count reaches 4,
        // all four are in place, which is what allows the exact check of one call each after the
        // destruction.
        record->addDestroyObserver(&early[w]);
        ++ready;
        while (!stop.load()) {
          extra(record);
          // Each pass ends with the observer registered, so the next pass begins with a repeated
          // insertion. Depending on where the destruction falls, the observer is told once or not
          // at all, hence the upper bound below.
          record->addDestroyObserver(&churning[w]);
          record->removeDestroyObserver(&churning[w]);
          record->addDestroyObserver(&churning[w]);
        }
      });
    }
    while (ready.load() < kWorkers) {
      std::this_thread::yield();
    }
    // These pairs run on the destroying thread while the workers change the same set. Each removal
    // has returned before the destruction starts, so this observer must end with 0 calls.
    for (int i = 0; i < 50; ++i) {
      record->addDestroyObserver(&removedAgain);
      record->removeDestroyObserver(&removedAgain);
    }
    EXPECT_EQ(destroy(record), XR_SUCCESS);
    // The workers are stopped only after the destruction has returned, so they keep changing the
    // set all the way through it. The counts are read after the joins, when no worker can still
    // alter the set.
    stop.store(true);
    for (auto& worker : workers) {
      worker.join();
    }
    for (int w = 0; w < kWorkers; ++w) {
      EXPECT_EQ(early[w].calls.load(), 1) << "round " << round << ", worker " << w;
      EXPECT_LE(churning[w].calls.load(), 1) << "round " << round << ", worker " << w;
    }
    EXPECT_EQ(removedAgain.calls.load(), 0) << "round " << round;
  }
}

TEST_F(HandleRegistryTest, ObserversAddedFromOtherThreadsWhileASessionIsDestroyed) {
  // Only the record type is spelled out, as it cannot be deduced. The types of the three callables
  // follow from the lambdas.
  stressObserversDuringDestruction<XrSessionData>(
      [&] { return createSession(instance_); },
      [](const std::shared_ptr<XrSessionData>& session) { return SessionHandles::destroyHandle(session->getHandle()); },
      [](const std::shared_ptr<XrSessionData>& session) { LocalSharingClientService::instance(session); });
}

TEST_F(HandleRegistryTest, ObserversAddedFromOtherThreadsWhileASwapchainIsDestroyed) {
  // One session serves the swapchains of all 40 rounds, so it is destroyed after the stress run
  // has finished.
  auto session = createSession(instance_);
  stressObserversDuringDestruction<XrSwapchainData>(
      [&] {
        XrSwapchainCreateInfo info{XR_TYPE_SWAPCHAIN_CREATE_INFO};
        info.width = info.height = 64;
        info.arraySize = info.faceCount = info.mipCount = info.sampleCount = 1;
        XrSwapchain handle = XR_NULL_HANDLE;
        // An ASSERT macro returns without a value and would not compile in a lambda that returns
        // the record, so a failure is recorded here and the lookup still runs.
        EXPECT_EQ((SwapchainHandles::createHandle(handle, session, &info, false)), XR_SUCCESS);
        return ObjectRegistry::getInstance()->getPtr(handle);
      },
      [](const std::shared_ptr<XrSwapchainData>& swapchain) {
        return SwapchainHandles::destroyHandle(swapchain->getHandle());
      },
      [](const std::shared_ptr<XrSwapchainData>&) {});
  EXPECT_EQ(SessionHandles::destroyHandle(session->getHandle()), XR_SUCCESS);
}

TEST(OrderedWeakPtr, KeysFollowTheRecordAddressAndOutliveIt) {
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  const OrderedWeakPtr<int> a1(a);
  // The braces matter: with parentheses this line would declare a function with a parameter named
  // a instead of creating a key.
  const OrderedWeakPtr<int> a2{std::weak_ptr<int>(a)};
  const OrderedWeakPtr<int> bKey(b);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(std::hash<OrderedWeakPtr<int>>{}(a1), std::hash<OrderedWeakPtr<int>>{}(a2));
  EXPECT_NE(a1, bKey);

  std::unordered_map<OrderedWeakPtr<int>, std::string> table{{a1, "a"}, {bKey, "b"}};
  std::vector<OrderedWeakPtr<int>> sorted{a1, bKey};
  std::sort(sorted.begin(), sorted.end());
  // Which record has the lower address varies from run to run, so the test notes the key that came
  // first instead of assuming it is that of a.
  const auto firstKey = sorted.front().key();

  a.reset();
  b.reset();
  // Expired references made now have key 0 and equal each other...
  const OrderedWeakPtr<int> expired1{std::weak_ptr<int>(a)};
  // This reference never pointed at a record, while the one above lost its record. Both get key 0,
  // so a key made too late cannot tell the two cases apart.
  const OrderedWeakPtr<int> expired2{std::weak_ptr<int>()};
  EXPECT_EQ(expired1.key(), 0u);
  EXPECT_EQ(expired1, expired2);
  // ...while keys taken while the records lived still find and erase their entries.
  EXPECT_EQ(table.erase(a1), 1u);
  const OrderedWeakPtr<int> copy = bKey;
  EXPECT_EQ(table.count(copy), 1u) << "a copy of a key is the same key, even after the record died";
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted.front().key(), firstKey) << "moving dead keys around keeps their order";
}

TEST(FormatString, CutsAt511Characters) {
  const std::string long600(600, 'x');
  const std::string text = formatString("%s", long600.c_str());
  EXPECT_EQ(text.size(), 511u);
  EXPECT_EQ(formatString("%s#%u", "XrSessionData", 65536u), "XrSessionData#65536");
}

// The warning is written when the local registry is destroyed at the end of the inner block, so
// the log capture is declared outside it. Two sessions give one line with the count 2, and the
// prefix count rules out lines for other types.
TEST(HandleManager, TeardownWarnsOncePerTypeWithRecordsLeft) {
  LogCapture logs;
  {
    HandleManager registry;
    XrSession first = XR_NULL_HANDLE;
    XrSession second = XR_NULL_HANDLE;
    ASSERT_TRUE(registry.registerHandle(registry.createHandle(first)));
    auto again = registry.createHandle(second);
    ASSERT_TRUE(registry.registerHandle(again));
    EXPECT_FALSE(registry.registerHandle(again)) << "a handle is registered once";
    logs.clear();
  }
  EXPECT_EQ(logs.count("ObjectRegistry has 2 XrSession(s) still registered"), 1);
  EXPECT_EQ(logs.countPrefix("ObjectRegistry has"), 1);
}

TEST_F(HandleRegistryTest, ThreadsCreateLookUpAndDestroyHandlesAtOnce) {
  auto session = createSession(instance_);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 150;
  // The threads only count their failures, and the total is checked once after the joins. A
  // complete run makes 8 times 150, or 1200, spaces.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto* registry = ObjectRegistry::getInstance();
      for (int i = 0; i < kPerThread; ++i) {
        XrSpace space = XR_NULL_HANDLE;
        if (SpaceHandles::createHandle(space, session, XR_REFERENCE_SPACE_TYPE_STAGE, XrPosefImpl::identity()) !=
            XR_SUCCESS) {
          ++failures;
          continue;
        }
        // The space must be found both by lookup and in the full listing. The listing's total size
        // is not checked here because other threads add and remove spaces meanwhile.
        if (!registry->getPtr(space) || registry->getXrSpaces().count(space) != 1) {
          ++failures;
        }
        if (SpaceHandles::destroyHandle(space) != XR_SUCCESS) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ObjectRegistry::getInstance()->getXrSpaces().size(), 0u);
}

}  // namespace
}  // namespace tessaly::test
