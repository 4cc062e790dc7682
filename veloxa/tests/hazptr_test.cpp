/*
 * Checks when hazard-pointer reclamation really deletes objects, by watching static counters that
 * constructors raise and destructors lower. A test retires objects into a domain or a cohort, then
 * compares the counter before and after the event that should free them: a count threshold, an
 * elapsed period, cleanup() or the end of the cohort. Several tests build a local domain so that
 * leftovers from elsewhere cannot shift their numbers; the others share the default domain and
 * drain it with cleanup(). A holder and the retirement it guards against must use the same domain.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <veloxa/synchronization/Hazptr.h>

namespace {

struct Node : veloxa::hazptr_obj_base<Node> {
  // Shared by the tests in this process, so they record a base value first and compare against
  // that instead of zero.
  static inline std::atomic<int> alive{0};
  explicit Node(int v = 0) : value(v) { ++alive; }
  ~Node() { --alive; }
  int value;
};

TEST(Hazptr, AProtectedObjectSurvivesUntilItsProtectionEnds) {
  veloxa::hazptr_domain domain;
  int base = Node::alive;
  std::atomic<Node*> src{new Node(5)};
  // Declared after the domain, so the holder is destroyed before the domain it belongs to.
  auto h = veloxa::make_hazard_pointer(domain);
  Node* p = h.protect(src);
  // Unlinking comes before retiring: once src is null, no new reader can reach the node, and h is
  // the one protection left.
  src.store(nullptr);
  p->retire({}, domain);
  for (int i = 0; i < 3; ++i) {
    domain.cleanup();
    ASSERT_EQ(Node::alive.load(), base + 1);
    EXPECT_EQ(p->value, 5);
  }
  // Ending the protection frees nothing by itself; the cleanup() that follows finds the node
  // unprotected and deletes it.
  h.reset_protection();
  domain.cleanup();
  EXPECT_EQ(Node::alive.load(), base);
}

TEST(Hazptr, BulkReclamationAtTheCountThreshold) {
  struct Case {
    int records;
    int threshold;
  };
  // The expected thresholds fit the larger of 1000 and twice the record count: 499 records give
  // 998, so 1000 applies, while 800 give 1600.
  for (Case c : {Case{1, 1000}, Case{499, 1000}, Case{800, 1600}}) {
    veloxa::hazptr_domain domain;
    {
      std::vector<veloxa::hazptr_holder> holders;
      // The holders must be alive together, or a later one could reuse an earlier one's record.
      // After the scope ends the records still count, which the next assertion relies on.
      for (int i = 0; i < c.records; ++i) holders.emplace_back(domain);
    }
    ASSERT_EQ(int(domain.recordCount()), c.records);
    EXPECT_EQ(domain.threshold(), c.threshold);
    int base = Node::alive;
    // Stops one short of the threshold. With 1 record, 999 nodes stay alive and the 1000th
    // retirement frees the whole batch on the spot, without cleanup().
    for (int i = 1; i < c.threshold; ++i) (new Node(i))->retire({}, domain);
    EXPECT_EQ(Node::alive.load(), base + c.threshold - 1) << c.records;
    (new Node())->retire({}, domain);
    EXPECT_EQ(Node::alive.load(), base) << c.records;
  }
}

TEST(Hazptr, TimeDrivenReclamationAfterThePeriod) {
  veloxa::hazptr_domain domain;
  domain.setReclamationPeriodForTesting(std::chrono::milliseconds(1));
  int base = Node::alive;
  (new Node())->retire({}, domain);
  // Sleeping 5 ms outlasts the 1 ms period, so the next retirement is what triggers reclamation,
  // far below the count threshold.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (new Node())->retire({}, domain);  // due: both go
  EXPECT_EQ(Node::alive.load(), base);
}

// A cohort member: deleted by its reclaim function.
struct Member : veloxa::hazptr_obj_base<Member> {
  static inline std::atomic<int> alive{0};
  explicit Member(veloxa::hazptr_obj_cohort& c) {
    ++alive;
    // The tag must be set before retire(), which is called without arguments and so has no other
    // way to learn the cohort.
    set_cohort_tag(&c);
  }
  ~Member() { --alive; }
};

TEST(Hazptr, ACohortHandsOverAtTwentyAndReclaimsAllWhenItGoes) {
  {
    veloxa::hazptr_obj_cohort cohort;
    for (int i = 0; i < 19; ++i) (new Member(cohort))->retire();
    EXPECT_EQ(cohort.countForTesting(), 19);
    EXPECT_EQ(Member::alive.load(), 19);
  }
  EXPECT_EQ(Member::alive.load(), 0);  // fewer than 20: all reclaimed by the cohort

  {
    veloxa::hazptr_obj_cohort cohort;
    for (int i = 0; i < 20; ++i) (new Member(cohort))->retire();
    EXPECT_EQ(cohort.countForTesting(), 0);  // handed to the domain
    veloxa::default_hazptr_domain().cleanup();
    // The domain hands unprotected objects back; the next push reclaims them.
    (new Member(cohort))->retire();
    // The 20 members handed over earlier are gone; the one just pushed remains.
    EXPECT_EQ(Member::alive.load(), 1);
    // One protected member stays alive through the cohort's hand-overs.
    std::atomic<Member*> src{new Member(cohort)};
    auto h = veloxa::make_hazard_pointer();
    Member* p = h.protect(src);
    p->retire();
    // The cohort already holds one member and p, so these 18 bring it to 20 and trigger the
    // hand-over. cleanup() can give back 19 of them, and the next push deletes those, leaving p
    // and the new member.
    for (int i = 0; i < 18; ++i) (new Member(cohort))->retire();
    veloxa::default_hazptr_domain().cleanup();
    (new Member(cohort))->retire();
    EXPECT_EQ(Member::alive.load(), 2);  // the protected one and the last one
    // Without this, p would still be protected when the cohort starts to go.
    h.reset_protection();
  }
  EXPECT_EQ(Member::alive.load(), 0);
}

// Threads retiring into one cohort at once, each push racing the hand-over
// of a batch of twenty to the domain: every member is reclaimed exactly once,
// and no push or hand-over waits for ever on another's half-done push.
TEST(Hazptr, ACohortTakesEveryMemberRetiredOnManyThreadsAtOnce) {
  {
    veloxa::hazptr_obj_cohort cohort;
    std::vector<std::thread> threads;
    // 8 threads times 20000 members make 160000, or 8000 full batches.
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&cohort] {
        for (int i = 0; i < 20000; ++i) (new Member(cohort))->retire();
      });
    }
    // The threads hold a reference to the cohort, so they must finish before it leaves scope.
    for (auto& thread : threads) thread.join();
  }
  veloxa::default_hazptr_domain().cleanup();
  EXPECT_EQ(Member::alive.load(), 0);
}

// Reclaiming a Chain retires the object it points at as a child.
struct Chain : veloxa::hazptr_obj {
  static inline std::atomic<int> alive{0};
  Chain* successor = nullptr;
  Chain() {
    ++alive;
    // Set here because a child enters the list without passing through retire_with, which would
    // otherwise supply the function.
    set_reclaim(&reclaimFn);
  }
  ~Chain() { --alive; }
  static void reclaimFn(veloxa::hazptr_obj* o, veloxa::hazptr_obj_list& children) {
    auto* c = static_cast<Chain*>(o);
    if (c->successor) {
      // The child was never retired, so its link is cleared by hand before it joins the list.
      c->successor->set_next(nullptr);
      children.push(c->successor);
    }
    delete c;
  }
  void retireIn(veloxa::hazptr_domain& d) { retire_with(&reclaimFn, d); }
};

// One cleanup() has to drain three generations, although the second object is listed only when the
// first is reclaimed, and the third only when the second is.
TEST(Hazptr, ChildrenAreReclaimedLater) {
  veloxa::hazptr_domain domain;
  auto* a = new Chain();
  a->successor = new Chain();
  a->successor->successor = new Chain();
  a->retireIn(domain);
  domain.cleanup();
  EXPECT_EQ(Chain::alive.load(), 0);
}

// Reclaiming the first of these retires a thousand more into the default
// domain, from inside the reclamation.
struct Reentrant : veloxa::hazptr_obj {
  static inline std::atomic<int> alive{0};
  // Counts nested reclaimFn calls per thread; maxDepth keeps the highest value seen.
  static inline thread_local int depth = 0;
  static inline int maxDepth = 0;
  static inline bool spawned = false;
  Reentrant() { ++alive; }
  ~Reentrant() { --alive; }
  static void reclaimFn(veloxa::hazptr_obj* o, veloxa::hazptr_obj_list&) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    if (!spawned) {
      // Set before the loop, so a reclamation that runs during the loop cannot spawn another 2000.
      spawned = true;
      for (int i = 0; i < 2000; ++i) (new Reentrant())->retireIn();
    }
    delete static_cast<Reentrant*>(o);
    --depth;
  }
  void retireIn() { retire_with(&reclaimFn, veloxa::default_hazptr_domain()); }
};

TEST(Hazptr, ReentrantReclamationDoesNotRecurse) {
  ASSERT_TRUE(FLAGS_veloxa_hazptr_use_executor);
  auto& d = veloxa::default_hazptr_domain();
  // Drains what earlier tests left, so the count towards the threshold starts from this test's
  // objects.
  d.cleanup();
  int threshold = d.threshold();
  for (int i = 0; i < threshold; ++i) (new Reentrant())->retireIn();
  // Checked before the final cleanup(), so reaching the threshold alone must have started the
  // reclamation.
  EXPECT_TRUE(Reentrant::spawned);
  EXPECT_EQ(Reentrant::maxDepth, 1);
  d.cleanup();
  EXPECT_EQ(Reentrant::alive.load(), 0);
}

TEST(Hazptr, ReadersAndRetirersOnManyThreads) {
  std::atomic<Node*> shared{new Node(0)};
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  // The node already in shared is counted, so it is subtracted; the test ends with that node gone
  // too.
  int base = Node::alive - 1;
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto h = veloxa::make_hazard_pointer();
        Node* p = h.protect(shared);
        // Stored values run from 0 to 5000, so a negative one means the reader saw memory that is
        // no longer a live node.
        if (p->value < 0) ++bad;
      }
    });
  }
  for (int i = 1; i <= 5000; ++i) {
    // exchange() hands each old node to this thread once, so no node is retired twice.
    Node* old = shared.exchange(new Node(i));
    old->retire();
  }
  stop = true;
  for (auto& t : readers) t.join();
  shared.exchange(nullptr)->retire();
  veloxa::default_hazptr_domain().cleanup();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Node::alive.load(), base);
}

TEST(HazptrDeathTest, DoubleRetirementIsFatal) {
  veloxa::hazptr_domain domain;
  std::atomic<Node*> src{new Node()};
  auto h = veloxa::make_hazard_pointer(domain);
  Node* n = h.protect(src);
  n->retire({}, domain);
  // h still protects n, so the first retirement cannot have freed it and the second call reaches
  // the check on a live object.
  EXPECT_DEATH(n->retire({}, domain), "next_ == this");
}

}  // namespace
