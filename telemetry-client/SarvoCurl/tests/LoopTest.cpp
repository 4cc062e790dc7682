#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SarvoCurl/CurlMultiPerformLoop.h"
#include "SarvoCurl/SarvoCurlService.h"
#include "TestSupport.h"

using ombrix::detail::CurlMultiPerformLoop;
using namespace orsolo::sarvo;
using namespace sarvo_test;

namespace {
CURL* refusedHandle() {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, "http://127.0.0.1:1/");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  return h;
}
}  // namespace

namespace {
// Counts hand-overs and runs each handed task at once, on the caller.
class CountingExecutor : public veloxa::SequencedExecutor {
 public:
  void add(veloxa::Function<void()> f) override {
    ++handOvers;
    try {
      f();
    } catch (const std::exception& e) {
      escaped.push_back(e.what());
    }
  }
  int handOvers = 0;
  std::vector<std::string> escaped;
};
}  // namespace

// Tasks posted on a loop thread reach each executor as one hand-over per
// flush, in posting order; a task that throws does not keep the later ones of
// its group from running, and its exception still reaches the executor.
TEST(MultiPerformLoop, BatchedTasksKeepTheirOrderPerExecutor) {
  using ombrix::detail::ExecutorBatch;
  struct Case {
    const char* name;
    std::vector<int> targets;  // executor of each posted task
    int throwAt;               // index of the task that throws, or -1
    std::vector<int> handOvers;
  };
  const std::vector<Case> cases = {
      {"one executor", {0, 0, 0, 0}, -1, {1, 0}},
      {"two executors interleaved", {0, 1, 0, 1, 1}, -1, {1, 1}},
      {"single task", {1}, -1, {0, 1}},
      {"throwing task in the middle", {0, 0, 0}, 1, {1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e0 = std::make_shared<CountingExecutor>();
    auto e1 = std::make_shared<CountingExecutor>();
    std::shared_ptr<veloxa::SequencedExecutor> executors[2] = {e0, e1};
    std::vector<int> ran[2];
    // Without a batch on the thread, a post is a hand-over of its own.
    EXPECT_EQ(ExecutorBatch::current(), nullptr);
    ExecutorBatch::post(executors[0], [] {});
    EXPECT_EQ(e0->handOvers, 1);
    e0->handOvers = 0;
    std::thread loopThread([&] {
      ExecutorBatch batch;
      for (int i = 0; i < int(c.targets.size()); ++i) {
        int target = c.targets[i];
        ExecutorBatch::post(executors[target], [&ran, target, i, &c] {
          if (i == c.throwAt) throw std::runtime_error("task failed");
          ran[target].push_back(i);
        });
      }
      EXPECT_EQ(e0->handOvers + e1->handOvers, 0);  // nothing handed over before the flush
      batch.flush();
    });
    loopThread.join();
    EXPECT_EQ(e0->handOvers, c.handOvers[0]);
    EXPECT_EQ(e1->handOvers, c.handOvers[1]);
    for (int target = 0; target < 2; ++target) {
      std::vector<int> expected;
      for (int i = 0; i < int(c.targets.size()); ++i) {
        if (c.targets[i] == target && i != c.throwAt) expected.push_back(i);
      }
      EXPECT_EQ(ran[target], expected);
    }
    EXPECT_EQ(e0->escaped.size() + e1->escaped.size(), c.throwAt >= 0 ? 1u : 0u);
  }
}

TEST(MultiPerformLoop, IdleFlushCancelAndPerformAfterTeardown) {
  CurlMultiPerformLoop loop;
  EXPECT_TRUE(loop.flush().isReady());
  CURL* h = refusedHandle();
  auto f = loop.perform(h);
  f.wait(std::chrono::seconds(30));
  ASSERT_TRUE(f.isReady());
  EXPECT_EQ(f.value(), CURLE_COULDNT_CONNECT);
  loop.cancel(h);  // already ended: nothing changes
  EXPECT_TRUE(loop.flush().isReady());
  loop.teardown();
  loop.teardown();
  auto late = loop.perform(h);
  ASSERT_TRUE(late.isReady());
  EXPECT_EQ(late.value(), CURLE_ABORTED_BY_CALLBACK);
  loop.cancel(h);
  curl_easy_cleanup(h);
}

// perform and cancel from several threads while the loop is torn down: every
// future completes with a value, none is left broken or pending.
TEST(MultiPerformLoop, PerformRacingTeardownCompletesEveryFuture) {
  for (int round = 0; round < 5; ++round) {
    auto loop = std::make_shared<CurlMultiPerformLoop>();
    std::vector<std::thread> threads;
    std::vector<std::vector<std::pair<CURL*, veloxa::SemiFuture<CURLcode>>>> results(4);
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 40; ++i) {
          CURL* h = refusedHandle();
          results[t].emplace_back(h, loop->perform(h));
          if (i % 3 == 0) loop->cancel(h);
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    loop->teardown();
    for (auto& th : threads) th.join();
    for (auto& list : results) {
      for (auto& [h, f] : list) {
        f.wait(std::chrono::seconds(30));
        ASSERT_TRUE(f.isReady());
        ASSERT_TRUE(f.hasValue());
        curl_easy_cleanup(h);
      }
    }
  }
}

TEST(CurlService, SendRacingTeardownEndsEveryRequestOnce) {
  auto executor = std::make_shared<ThreadExecutor>();
  auto service = std::make_shared<ombrix::SarvoCurlService>("", executor);
  std::vector<std::shared_ptr<Record>> records(4 * 30);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        auto r = std::make_shared<Record>();
        records[t * 30 + i] = r;
        service->sendRequest(SarvoRequest("GET", "http://127.0.0.1:1/"), nullptr,
                             std::make_unique<RecordingCallbacks>(r), executor);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  service->teardown();
  for (auto& th : threads) th.join();
  for (auto& r : records) {
    ASSERT_TRUE(r->waitFinal(30));
  }
  executor->drain();
  for (auto& r : records) {
    std::lock_guard<std::mutex> l(r->m);
    EXPECT_EQ(r->finals, 1);
    EXPECT_TRUE(r->error.errorCode == SarvoErrorCode::Cancel || r->error.errorCode == SarvoErrorCode::FatalError ||
                (r->error.errorCode == SarvoErrorCode::TransientError && r->error.analytics.code == 7))
        << r->error.description();
  }
  service.reset();
  for (int i = 0; i < 500 && executor.use_count() > 1; ++i) {
    executor->drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
