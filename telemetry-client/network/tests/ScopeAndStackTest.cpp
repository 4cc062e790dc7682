// Object scopes, the service stack, forwarding callbacks and the observer
// registry.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "Sarvo/SarvoSecretary/SarvoSecretary.h"
#include "Sarvo/SarvoStack/SarvoStack.h"
#include "Sarvo/SarvoToolkit/ObservableHelper.h"
#include "Sarvo/SarvoToolkit/SarvoForwardingRequestCallbacks.h"
#include "scoped_object/ObjectScope.h"

using namespace orsolo::sarvo;

namespace {

// ---- object scopes ----

struct Journal {
  std::vector<std::string> lines;
};

// Each letter makes a separate type with its own typeid, and so its own entry in the scope.
template <char Name>
class Recorded : public ombrix::ScopedSingletonBase {
 public:
  Recorded(std::shared_ptr<ombrix::ObjectScope> scope, Journal* journal, int* destroyed)
      : scope_(scope), journal_(journal), destroyed_(destroyed) {}
  ~Recorded() override { ++*destroyed_; }
  void teardown() override { note("teardown"); }
  void releaseResources() override { note("release"); }

 private:
  // Writes the letter, the event and whether the scope is valid at that moment, as in "C teardown
  // valid". A scope that is already gone also reads as invalid.
  void note(const char* what) {
    auto scope = scope_.lock();
    journal_->lines.push_back(std::string(1, Name) + " " + what + (scope && scope->isValid() ? " valid" : " invalid"));
  }
  // Weak because the scope owns its singletons: a strong pointer back would form a cycle that
  // keeps both alive until a teardown breaks it.
  std::weak_ptr<ombrix::ObjectScope> scope_;
  Journal* journal_;
  int* destroyed_;
};

// Looks the type up by its typeid and makes it on first use. The static_cast relies on the factory
// storing a T under T's own key. The made counter rises inside the factory, so it counts
// creations, not lookups.
template <class T>
T& getFrom(ombrix::ObjectScope& scope, Journal* journal, int* destroyed, int* made) {
  return static_cast<T&>(scope.getScopedSingleton(typeid(T), [&](std::shared_ptr<ombrix::ObjectScope> s) {
    ++*made;
    return std::shared_ptr<ombrix::ScopedSingletonBase>(std::make_shared<T>(s, journal, destroyed));
  }));
}

TEST(ObjectScope, TearsDownNewestFirstThenReleasesAfterTheFlagIsCleared) {
  auto scope = std::make_shared<ombrix::ObjectScope>();
  Journal journal;
  int destroyed = 0, made = 0;
  auto& a = getFrom<Recorded<'A'>>(*scope, &journal, &destroyed, &made);
  getFrom<Recorded<'B'>>(*scope, &journal, &destroyed, &made);
  getFrom<Recorded<'C'>>(*scope, &journal, &destroyed, &made);
  EXPECT_EQ(&a, &getFrom<Recorded<'A'>>(*scope, &journal, &destroyed, &made));
  EXPECT_EQ(made, 3);
  EXPECT_EQ(scope->singletonCount(), 3u);

  EXPECT_TRUE(scope->isValid());
  scope->teardown();
  EXPECT_FALSE(scope->isValid());
  // Two passes, both newest first: the teardowns see a valid scope, then the flag is cleared, then
  // the releases see an invalid one. No release starts before the last teardown is done.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"C teardown valid", "B teardown valid", "A teardown valid",
                                                     "C release invalid", "B release invalid", "A release invalid"}));
  // Nobody else held them: destroyed by the teardown.
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(scope->singletonCount(), 0u);
}

TEST(ObjectScope, CreationNeedsASharedOwnerAndAFailingFactoryLeavesNothing) {
  Journal journal;
  int destroyed = 0, made = 0;
  // No shared_ptr owns this scope, so it has no shared owner to hand to a factory. The throw comes
  // before the factory runs, which is why made stays 0.
  ombrix::ObjectScope unowned;
  EXPECT_THROW(getFrom<Recorded<'A'>>(unowned, &journal, &destroyed, &made), std::bad_weak_ptr);
  EXPECT_EQ(made, 0);

  auto scope = std::make_shared<ombrix::ObjectScope>();
  EXPECT_THROW(scope->getScopedSingleton(typeid(int),
                                         [](std::shared_ptr<ombrix::ObjectScope>) -> std::shared_ptr<ombrix::ScopedSingletonBase> {
                                           throw std::runtime_error("factory failed");
                                         }),
               std::runtime_error);
  EXPECT_EQ(scope->singletonCount(), 0u);
  // An empty scope still clears its flag.
  scope->teardown();
  EXPECT_FALSE(scope->isValid());
}

// A singleton that, once its scope is invalid, asks the scope for a peer it
// already holds and for a type it never made.
class AsksWhileReleased : public ombrix::ScopedSingletonBase {
 public:
  AsksWhileReleased(std::shared_ptr<ombrix::ObjectScope> scope, Journal* journal, int* destroyed, int* made)
      : scope_(scope), journal_(journal), destroyed_(destroyed), made_(made) {}
  void releaseResources() override {
    auto scope = scope_.lock();
    // A was made earlier and releases run newest first, so A is still held and this lookup
    // succeeds although the scope is invalid.
    getFrom<Recorded<'A'>>(*scope, journal_, destroyed_, made_);
    journal_->lines.push_back("found A");
    try {
      getFrom<Recorded<'Z'>>(*scope, journal_, destroyed_, made_);
      journal_->lines.push_back("made Z");
    } catch (const ombrix::ScopeTornDown&) {
      journal_->lines.push_back("refused Z");
    }
  }

 private:
  std::weak_ptr<ombrix::ObjectScope> scope_;
  Journal* journal_;
  int* destroyed_;
  int* made_;
};

TEST(ObjectScope, ATornDownScopeMakesNothingNew) {
  auto scope = std::make_shared<ombrix::ObjectScope>();
  Journal journal;
  int destroyed = 0, made = 0;
  getFrom<Recorded<'A'>>(*scope, &journal, &destroyed, &made);
  // Calls the scope directly because this constructor takes one argument more than getFrom passes.
  // The factory leaves made alone, so that count covers the Recorded types.
  scope->getScopedSingleton(typeid(AsksWhileReleased), [&](std::shared_ptr<ombrix::ObjectScope> s) {
    return std::shared_ptr<ombrix::ScopedSingletonBase>(
        std::make_shared<AsksWhileReleased>(s, &journal, &destroyed, &made));
  });
  scope->teardown();
  // While the singletons release their resources the scope still answers
  // with what it holds, and makes nothing new.
  EXPECT_EQ(journal.lines, (std::vector<std::string>{"A teardown valid", "found A", "refused Z", "A release invalid"}));
  // A accounts for the single creation and the single destruction; a factory run for Z would have
  // raised made to 2.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(destroyed, 1);

  // Afterwards it holds nothing and makes nothing: no factory runs.
  EXPECT_THROW(getFrom<Recorded<'A'>>(*scope, &journal, &destroyed, &made), ombrix::ScopeTornDown);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(scope->singletonCount(), 0u);
  EXPECT_FALSE(scope->isValid());
}

// ---- service stack ----

class NamedLayer : public SarvoService {
 public:
  explicit NamedLayer(std::shared_ptr<SarvoService> next) : next(std::move(next)) {}
  // Counts the request, then passes it on. Without a next layer the chain ends here: an empty
  // token comes back and the callbacks are dropped uncalled.
  std::unique_ptr<SarvoRequestToken> sendRequest(const SarvoRequest& r, std::shared_ptr<SarvoBodyProvider> b,
                                                 std::unique_ptr<SarvoCallbacks> c,
                                                 std::shared_ptr<veloxa::SequencedExecutor> e) override {
    ++sent;
    return next ? next->sendRequest(r, std::move(b), std::move(c), std::move(e))
                : std::make_unique<SarvoEmptyRequestToken>();
  }
  std::shared_ptr<SarvoService> next;
  int sent = 0;
};

TEST(SarvoStack, BuildsTopToBottomAndGivesTheSecretaryTheSameIdInEveryStack) {
  const std::int32_t secretaryId = SarvoStack::getServiceId<SarvoSecretary>();
  auto bottom = std::make_shared<NamedLayer>(nullptr);
  SarvoStack first;
  // Entries are listed top first but have to be applied from the last one up, since the bottom
  // must be placed while the stack is empty and a service needs something below it. The empty
  // ServiceInfo is skipped, so the secretary links straight to bottom.
  first.buildStack({[&] { return first.service<SarvoSecretary>(); },
                    [] { return SarvoStack::ServiceInfo{0, nullptr}; },  // changes nothing
                    [&] { return first.bottomService(bottom); }});
  auto* secretary = dynamic_cast<SarvoSecretary*>(first.currentTop().get());
  ASSERT_NE(secretary, nullptr);
  EXPECT_EQ(secretary->nextService(), bottom);
  // The bottom service is reached through nextService and is not counted among services.
  ASSERT_EQ(first.services().size(), 1u);
  EXPECT_EQ(first.services()[0].serviceId, secretaryId);

  SarvoStack second;
  second.buildStack({[&] { return second.service<SarvoSecretary>(); }, [&] { return second.bottomService(bottom); }});
  EXPECT_EQ(second.services()[0].serviceId, secretaryId);
  // Ids count on from the ones already taken.
  EXPECT_GT(SarvoStack::getNextServiceID(), secretaryId);

  // A request goes down through the top; reset changes nothing.
  first.reset();
  auto token = first.sendRequest(SarvoRequest("GET", "https://127.0.0.1/"), nullptr, nullptr, nullptr);
  EXPECT_NE(token, nullptr);
  EXPECT_EQ(bottom->sent, 1);
}

TEST(SarvoStackDeathTest, AssemblyOrderIsAFatalCheck) {
  // The threadsafe style runs the test again in a fresh process instead of going on from a bare
  // fork, so threads of the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto bottom = std::make_shared<NamedLayer>(nullptr);
  // The secretary is the last entry and so is placed first, with nothing below it.
  EXPECT_DEATH(
      {
        SarvoStack s;
        s.buildStack({[&] { return s.service<SarvoSecretary>(); }});
      },
      "Check failed: currentTop_ != nullptr Bottom service must be present");
  // The second entry is placed first and sets currentTop_, so the other one finds the stack no
  // longer empty.
  EXPECT_DEATH(
      {
        SarvoStack s;
        s.buildStack({[&] { return s.bottomService(bottom); }, [&] { return s.bottomService(bottom); }});
      },
      "Check failed: currentTop_ == nullptr Bottom service must be at bottom");
}

// ---- forwarding callbacks ----

class CountingCallbacks : public SarvoCallbacks {
 public:
  void onStarted(const SarvoRequest&) override { ++calls; }
  void onUploadProgress(std::int64_t, std::int64_t) override { ++calls; }
  void onResponse(SarvoResponse&&) override { ++calls; }
  // Adds to bytes and not to calls, so body data is checked apart from the other events.
  void onBody(std::unique_ptr<veloxa::IOBuf> b) override { bytes += b->computeChainDataLength(); }
  void onEOM(SarvoSummary&&) override { ++calls; }
  void onError(const SarvoError&, SarvoSummary&&) override { ++calls; }
  void onWillRetry(const SarvoError&, SarvoSummary&&) override { ++calls; }
  int calls = 0;
  std::size_t bytes = 0;
};

TEST(ForwardingCallbacks, PassEverythingOnOrNothingWithoutNext) {
  // With no next the forwarder swallows events: the three calls below must simply return.
  SarvoForwardingRequestCallbacks none(nullptr);
  none.onBody(veloxa::IOBuf::create(10));
  none.onEOM(SarvoSummary());
  none.onError(SarvoError(), SarvoSummary());

  auto next = std::make_shared<CountingCallbacks>();
  std::weak_ptr<CountingCallbacks> watch = next;
  {
    auto a = std::make_unique<SarvoForwardingRequestCallbacks>(next);
    auto b = std::make_unique<SarvoForwardingRequestCallbacks>(next);
    // From here the two forwarders are the sole owners, so watch tells when the last of them lets
    // go.
    next.reset();
    auto buf = veloxa::IOBuf::create(16);
    buf->append(16);
    a->onBody(std::move(buf));
    a->onStarted(SarvoRequest("GET", "https://127.0.0.1/"));
    b->onUploadProgress(1, 2);
    b->onEOM(SarvoSummary());
    a.reset();
    ASSERT_FALSE(watch.expired());  // still held by b
    // The three are onStarted through a, then onUploadProgress and onEOM through b. Passing on the
    // EOM does not make b give up next.
    EXPECT_EQ(watch.lock()->calls, 3);
    EXPECT_EQ(watch.lock()->bytes, 16u);
  }
  EXPECT_TRUE(watch.expired());
}

// ---- observer registry ----

class QueueExecutor : public veloxa::Executor {
 public:
  // With inlineRun set, f runs on the caller's stack, and so inside a publish pass; otherwise it
  // waits for runAll.
  void add(veloxa::Function<void()> f) override {
    if (inlineRun) {
      f();
    } else {
      tasks.push_back(std::move(f));
    }
  }
  bool inlineRun = false;
  // Each task leaves the queue before it runs, so a task may add more, and the loop runs those as
  // well.
  void runAll() {
    while (!tasks.empty()) {
      auto f = std::move(tasks.front());
      tasks.pop_front();
      f();
    }
  }
  std::deque<veloxa::Function<void()>> tasks;
};

struct Listener {
  std::vector<int> seen;
};

TEST(ObservableHelper, DeliversOnEachObserversExecutorAndDropsGoneWeakObservers) {
  using Registry = orsolo::mobile::polyb::executor::ObservableHelper<Listener>;
  Registry registry;
  // No observers: nothing queued, no pass left open.
  registry.publish([](Listener& l) { l.seen.push_back(0); });
  EXPECT_EQ(registry.impl()->enumerationDepth(), 0);

  QueueExecutor e1, e2;
  auto strong = std::make_shared<Listener>();
  auto weakOnly = std::make_shared<Listener>();
  auto gone = std::make_shared<Listener>();
  std::weak_ptr<Listener> strongWatch = strong;
  // The last argument tells how the registry holds the observer: true keeps it alive, false leaves
  // its lifetime to other owners.
  registry.addObserver(&e1, strong, true);
  registry.addObserver(&e2, weakOnly, false);
  registry.addObserver(&e2, gone, false);
  strong.reset();  // the registry holds it
  gone.reset();
  // Still three: a dead weak observer keeps its entry until a pass comes across it.
  EXPECT_EQ(registry.impl()->entryCount(), 3u);

  registry.publish([](Listener& l) { l.seen.push_back(1); });
  EXPECT_EQ(e1.tasks.size(), 1u);
  EXPECT_EQ(e2.tasks.size(), 1u);
  EXPECT_EQ(registry.impl()->entryCount(), 2u);  // the gone observer left with the pass
  EXPECT_EQ(registry.impl()->enumerationDepth(), 0);
  e1.runAll();
  e2.runAll();
  EXPECT_EQ(strongWatch.lock()->seen, std::vector<int>{1});
  EXPECT_EQ(weakOnly->seen, std::vector<int>{1});

  // An observer added while a pass runs waits until the pass ends.
  auto late = std::make_shared<Listener>();
  std::uint32_t lateId = 0;
  // Running inline puts the callback inside the pass, so its addObserver call meets an open
  // enumeration. e2 keeps queueing.
  e1.inlineRun = true;
  registry.publish([&](Listener& l) {
    l.seen.push_back(2);
    // The callback runs once per observer. The guard lets the first run add late; weakOnly's run
    // comes after the pass has ended and must neither add it again nor check the depth.
    if (lateId == 0) {
      lateId = registry.addObserver(&e1, late, true);
      EXPECT_EQ(registry.impl()->enumerationDepth(), 1);
    }
  });
  e1.inlineRun = false;
  e2.runAll();
  EXPECT_TRUE(late->seen.empty());
  registry.publish([](Listener& l) { l.seen.push_back(3); });
  e1.runAll();
  e2.runAll();
  EXPECT_EQ(late->seen, std::vector<int>{3});
  registry.removeObserver(lateId);
  registry.publish([](Listener& l) { l.seen.push_back(4); });
  e1.runAll();
  EXPECT_EQ(late->seen, std::vector<int>{3});
  // e2 is not run after the last publish, so the 4 is still queued for weakOnly and its list ends
  // at 3.
  EXPECT_EQ(weakOnly->seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace
