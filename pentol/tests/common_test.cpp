/*
 * Checks the JSON value, the task queue and the memory asset at their edges: null or mismatched
 * values, stopping a queue from outside and inside its worker, and refused input. The queue tests
 * hold the worker at an atomic flag, so that tasks are known to be waiting behind the running one
 * before it goes on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pentol/src/common/asset.h"
#include "pentol/src/common/json_val.h"
#include "pentol/src/common/task_queue.h"
#include "vk_test_device.h"

namespace {

using vexa::pentol::Asset;
using vexa::pentol::TaskQueue;
using vexa::pentol::json::JsonVal;
using pentol_test::toJson;

TEST(JsonVal, MemberAccessTurnsNullIntoObjectAndInsertsNull) {
  JsonVal value;
  // The first access turns the null root into an object holding a null "device"; the second does
  // the same to that member. Only "features" is left null.
  JsonVal& member = value["device"]["features"];
  EXPECT_TRUE(member.isNull());
  EXPECT_EQ(toJson(value), nlohmann::json::parse(R"({"device": {"features": null}})"));
}

TEST(JsonVal, MemberAccessOnOtherTypesAnswersTheValueItself) {
  // Each value is copied out of the list, whose elements are const, because the non-const member
  // access is the one under test.
  for (JsonVal value : {JsonVal(true), JsonVal(5), JsonVal(2.5), JsonVal("text"),
                        JsonVal(JsonVal::ArrayType{JsonVal(1)})}) {
    const JsonVal before = value;
    JsonVal& answered = value["key"];
    EXPECT_EQ(&answered, &value);
    EXPECT_EQ(value, before);
  }
}

TEST(JsonVal, ContainsDoesNotInsert) {
  JsonVal value(JsonVal::ObjectType{{"a", JsonVal(true)}});
  EXPECT_TRUE(value.contains("a"));
  EXPECT_FALSE(value.contains("b"));
  EXPECT_EQ(value.asObject().size(), 1u);
  EXPECT_FALSE(JsonVal().contains("a"));
  EXPECT_TRUE(JsonVal().isNull());
}

TEST(JsonVal, AssignTakesOverAndLeavesSourceNull) {
  JsonVal target("old");
  JsonVal source(JsonVal::ArrayType{JsonVal("x"), JsonVal(1)});
  target.assign(std::move(source));
  EXPECT_TRUE(source.isNull());
  ASSERT_TRUE(target.isArray());
  EXPECT_EQ(target.asArray().size(), 2u);

  // Taking over one's own member keeps the member's payload.
  JsonVal outer(JsonVal::ObjectType{{"inner", JsonVal("kept")}});
  // The argument lives inside the target, so assign must take the payload out before it drops the
  // old object, or "kept" would be destroyed along with it.
  outer.assign(std::move(outer["inner"]));
  EXPECT_EQ(outer, JsonVal("kept"));
}

TEST(JsonVal, BooleanAssignmentReplacesAnyPayload) {
  JsonVal value(JsonVal::ObjectType{{"a", JsonVal(1)}});
  value = true;
  EXPECT_EQ(value.type(), JsonVal::Boolean);
  EXPECT_TRUE(value.asBool());
  EXPECT_TRUE(value.asObject().empty());
}

TEST(TaskQueue, StopFromAnotherThreadRunsQueuedTasksInOrder) {
  auto queue = std::make_shared<TaskQueue>();
  queue->start(queue);
  std::vector<int> ran;
  std::atomic<bool> release{false};
  // Keeps the worker busy so that the five tasks below pile up behind it; the releaser opens the
  // gate about 20 ms later, normally while stop() is already waiting.
  queue->add([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 5; ++i) {
    queue->add([&ran, i] { ran.push_back(i); });
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  queue->stop();
  releaser.join();
  // Reading the vector without a lock relies on stop() having waited for the worker to finish.
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
  queue->add([&ran] { ran.push_back(99); });  // dropped: stopped
  queue->stop();                               // second stop does nothing
  EXPECT_EQ(ran.size(), 5u);
}

TEST(TaskQueue, StopFromInsideATaskDrainsInlineAndDropsLaterTasks) {
  auto queue = std::make_shared<TaskQueue>();
  queue->start(queue);
  std::vector<int> ran;
  std::atomic<bool> done{false};
  std::atomic<bool> go{false};
  queue->add([&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This runs on the worker itself, which cannot wait for its own end, so stop() runs the two
    // queued tasks here before returning. That gives 1, 2 and then 100.
    queue->stop();
    ran.push_back(100);  // after the inline drain
    queue->add([&ran] { ran.push_back(200); });
    done = true;
  });
  queue->add([&ran] { ran.push_back(1); });
  queue->add([&ran] { ran.push_back(2); });
  go = true;
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queue.reset();
  // Leaves time for the task that adds 200 to show up if it was wrongly kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 100}));
}

TEST(TaskQueue, StartTwiceKeepsOneWorker) {
  auto queue = std::make_shared<TaskQueue>();
  queue->start(queue);
  queue->start(queue);
  std::atomic<int> concurrent{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 20; ++i) {
    queue->add([&] {
      int now = ++concurrent;
      most = std::max(most.load(), now);
      // With a second worker these sleeps would overlap and push the count to 2.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --concurrent;
    });
  }
  queue->stop();
  EXPECT_EQ(most, 1);
}

TEST(Asset, WrapsMemoryAndRefusesNullOrEmpty) {
  static const unsigned char bytes[] = {1, 2, 3};
  auto asset = Asset::createFromMemory(bytes, sizeof bytes);
  ASSERT_TRUE(asset);
  // The same address shows that the bytes are not copied, so they must outlive the asset.
  EXPECT_EQ(asset->buffer(), bytes);
  EXPECT_EQ(asset->length(), 3u);

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Asset::createFromMemory(nullptr, 3));
  EXPECT_FALSE(Asset::createFromMemory(bytes, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: unable to create asset from null pointer\n"
            "ERROR: unable to create asset from empty buffer\n");
}

}  // namespace
