// Queue submission, sync points, time bases, recording and frame slots, on a
// real device, with timeline semaphores and with their fence emulation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vulkan_commands.h"
#include "pentol/src/rhi/vulkan/vulkan_queue.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace std::chrono_literals;
using vexa::pentol::rhi::Commands;
using vexa::pentol::rhi::CommandRecorder;
using vexa::pentol::rhi::SyncPoint;
using vexa::pentol::rhi::vulkan::DeviceDispatch;
using vexa::pentol::rhi::vulkan::TimeBase;
using vexa::pentol::rhi::vulkan::TimePoint;
using vexa::pentol::rhi::vulkan::VulkanCommands;
using vexa::pentol::rhi::vulkan::VulkanQueue;
using vexa::pentol::rhi::vulkan::VulkanSyncPoint;

// The cast is unchecked, so pass only sync points made by the Vulkan backend. Zero means the point
// has nothing to wait for. In timeline mode a finished wait also resets the value to zero, so read
// it before waiting.
std::uint64_t valueOf(const SyncPoint& point) {
  return static_cast<const VulkanSyncPoint&>(point).point.value.load();
}


// The parameter picks the mode: true for timeline semaphores, false for fence emulation. SetUp
// builds a new device for each test and mode, so the value counter starts at zero and tests may
// expect absolute values such as 1 or 18.
class Submission : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = GetParam()});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    // Without this check a device that ignored the requested mode would let both runs exercise the
    // same path and still pass.
    ASSERT_EQ(rhi().queues().front()->timeBase().emulated(), !GetParam());
  }

  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }
  VulkanQueue& queue() { return *rhi().queues().front(); }

  // Null and 0 mean no caller buffer, so the work goes into a command buffer of the RHI's own. The
  // returned point already holds its value, though nothing reaches the queue until a flush.
  std::unique_ptr<SyncPoint> recordEmpty() {
    return rhi().recordCommands([](Commands*) {}, nullptr, 0);
  }

  std::unique_ptr<Gpu> gpu_;
};

TEST_P(Submission, ThreeBatchesOneFlushAdvanceTheValuesInOrder) {
  const std::uint64_t before = queue().submitted();
  auto first = recordEmpty();
  auto second = recordEmpty();
  auto third = recordEmpty();
  EXPECT_EQ(valueOf(*first), before + 1);
  EXPECT_EQ(valueOf(*second), before + 2);
  EXPECT_EQ(valueOf(*third), before + 3);
  EXPECT_EQ(queue().submitted(), before);  // nothing submitted yet

  auto flushed = rhi().flush();
  EXPECT_EQ(valueOf(*flushed), before + 3);
  EXPECT_EQ(queue().submitted(), before + 3);
  EXPECT_EQ(valueOf(*rhi().lastSubmission()), before + 3);

  // Waiting on the second point before the first shows that points may be waited on in any order,
  // even though one flush submitted them together.
  second->wait();
  first->wait();
  third->wait();
  flushed->wait();
  flushed->wait();  // a second wait returns at once
  if (GetParam()) {
    EXPECT_EQ(valueOf(*flushed), 0u);  // timeline waits clear what they waited for
  }
}

TEST_P(Submission, FlushWithNothingPendingSubmitsNothing) {
  auto fresh = rhi().flush();
  EXPECT_EQ(valueOf(*fresh), 0u);
  fresh->wait();
  rhi().lastSubmission()->wait();

  // Dropping the returned sync point does not cancel the recording: the flush below still submits
  // it as value 1. The second flush has nothing new and hands back that same value, not an empty
  // point.
  recordEmpty();
  auto once = rhi().flush();
  auto again = rhi().flush();
  EXPECT_EQ(valueOf(*once), 1u);
  EXPECT_EQ(valueOf(*again), 1u);
  again->wait();
}

TEST_P(Submission, AWaitOnANotYetFlushedValueCompletesAfterAFlushFromAnotherThread) {
  std::shared_ptr<SyncPoint> pending = recordEmpty();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    pending->wait();
    done = true;
  });
  // The sleep gives the waiter time to enter wait(). The check below cannot fail spuriously on a
  // slow machine, because nothing has been flushed yet and a late waiter also leaves done false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  rhi().flush();
  waiter.join();
  EXPECT_TRUE(done);
}

TEST_P(Submission, TwoThreadsRecordAtOnceOnRecordersOfTheirOwn) {
  // Each thread stops here after beginRecording, so neither recorder can be returned and handed to
  // the other thread. Without the barrier one thread could finish first and both might share a
  // single recorder.
  std::barrier bothOpen(2);
  std::mutex lock;
  std::set<CommandRecorder*> recorders;
  std::set<std::uint64_t> values;
  auto work = [&] {
    CommandRecorder* recorder = rhi().beginRecording(nullptr, 0);
    ASSERT_NE(recorder, nullptr);
    bothOpen.arrive_and_wait();  // both recordings are open now
    auto point = recorder->record([](Commands* commands) {
      EXPECT_NE(VulkanCommands::from(commands)->commandBuffer, VK_NULL_HANDLE);
    });
    // The guard lives to the end of the lambda, so endRecording also runs under it and the two
    // recordings close one after the other.
    std::lock_guard<std::mutex> guard(lock);
    recorders.insert(recorder);
    values.insert(valueOf(*point));
    rhi().endRecording(recorder);
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(recorders.size(), 2u);
  // Which thread gets 1 and which gets 2 depends on timing; comparing sets ignores that order but
  // still catches a duplicate or skipped value.
  EXPECT_EQ(values, (std::set<std::uint64_t>{1, 2}));
  EXPECT_EQ(rhi().recorderCount(), 2u);
  rhi().flush()->wait();

  // Recorders are reused: one more recording makes no third recorder.
  recordEmpty();
  EXPECT_EQ(rhi().recorderCount(), 2u);
  rhi().advanceFrame();
}

TEST_P(Submission, ARecorderWithoutRecordSubmitsNothing) {
  rhi().endRecording(nullptr);  // ignored
  CommandRecorder* recorder = rhi().beginRecording(nullptr, 0);
  ASSERT_NE(recorder, nullptr);
  rhi().endRecording(recorder);
  // A value is taken by record(), not by beginRecording(), so opening and closing a recorder
  // leaves the flush with an empty point.
  EXPECT_EQ(valueOf(*rhi().flush()), 0u);
  EXPECT_EQ(queue().submitted(), 0u);
}

TEST_P(Submission, AnExternalRecordingOnlyRecordsIntoTheCallersBuffer) {
  const TestDevice& device = *gpu_->device;
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = device.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateCommandPool(device.device, &poolInfo, nullptr, &pool), VK_SUCCESS);
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = pool;
  allocInfo.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer own = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateCommandBuffers(device.device, &allocInfo, &own), VK_SUCCESS);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(own, &begin);

  // Native handles are passed as an array of untyped pointers with a count. The buffer must
  // already be in the recording state, hence the begin call above.
  void* native[] = {own};
  VkCommandBuffer seen = VK_NULL_HANDLE;
  auto point = rhi().recordCommands(
      [&](Commands* commands) { seen = VulkanCommands::from(commands)->commandBuffer; }, native, 1);
  EXPECT_EQ(seen, own);
  // The caller keeps responsibility for submitting its own buffer, so the recording takes no queue
  // value and the flush below finds nothing pending.
  EXPECT_EQ(valueOf(*point), 0u);
  point->wait();  // empty: returns at once
  EXPECT_EQ(valueOf(*rhi().flush()), 0u);

  vkEndCommandBuffer(own);
  // Destroying the pool also frees the buffer allocated from it. No wait is needed first, because
  // the buffer was never submitted.
  vkDestroyCommandPool(device.device, pool, nullptr);
}

TEST_P(Submission, FramesRecycleTheirCommandBuffersAfterTheGpuIsDone) {
  for (int frame = 0; frame < 6; ++frame) {
    for (int i = 0; i < 3; ++i) {
      recordEmpty();
    }
    EXPECT_EQ(rhi().advanceFrame(), 0.0);  // no GPU timing on this device
  }
  EXPECT_EQ(rhi().gpuUtilization(), 0.0);
  // Six frames of three recordings make 18 values. The test never calls flush, so advanceFrame
  // itself has to submit what is pending.
  EXPECT_EQ(queue().submitted(), 18u);
  rhi().lastSubmission()->wait();
}

INSTANTIATE_TEST_SUITE_P(TimelineAndEmulated, Submission, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Timeline" : "Emulated";
                         });

TEST(GpuTiming, FramesAreTimedAndTheTimestampPoolGrowsAfterOverflow) {
  testing::internal::CaptureStdout();
  auto gpu = makeGpu({.hostQueryReset = true});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gpu->rhi);
  auto& rhi = *gpu->rhi;
  ASSERT_TRUE(rhi.timestamps());

  // Frame slot 0: nine recordings on one recorder; the ninth finds no query.
  testing::internal::CaptureStdout();
  // Each recording uses a pair of timestamps, so eight recordings use 16 queries. The ninth gets
  // neither its start nor its end, which gives the two warnings expected below.
  for (int i = 0; i < 9; ++i) {
    rhi.recordCommands([](Commands*) {}, nullptr, 0);
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "WARNING: GPU Timestamps buffer exceeded\n"
                 "WARNING: GPU Timestamps buffer exceeded\n");

  rhi.advanceFrame();                        // to slot 1: nothing recorded there
  const double busy = rhi.advanceFrame();    // back to slot 0: its eight pairs are read
  // Zero is accepted because empty command buffers may take no measurable time.
  EXPECT_GE(busy, 0.0);
  EXPECT_GE(rhi.gpuUtilization(), 0.0);
  EXPECT_LE(rhi.gpuUtilization(), 1.0);

  testing::internal::CaptureStdout();
  // The pool does not grow at the moment of overflow, but at the next recording made in the same
  // slot once its results have been read. Here it doubles from 16 to 32 queries.
  rhi.recordCommands([](Commands*) {}, nullptr, 0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "WARNING: Trying to resize GPU timestamps buffer to 32\n");
  rhi.advanceFrame();
  rhi.advanceFrame();
}

// --- The fence emulation, with a device whose fence waits are controlled ---

struct FenceWaits {
  std::mutex lock;
  std::condition_variable changed;
  // Number of threads currently inside controlledWait. Tests watch it through the condition
  // variable to know when waiters have arrived or left.
  int inside = 0;
  // Used only while block is set: each permit lets one waiter return, and that waiter consumes it.
  int permits = 0;
  int calls = 0;
  std::vector<std::pair<VkFence, int>> resets;  // fence, waiters inside at the time
  PFN_vkResetFences realReset = nullptr;
  bool block = false;
};
// Vulkan entry points carry no user pointer, so the replacements reach the fixture's state through
// this global. It must be set before the time base is created and stay set until the time base is
// destroyed.
FenceWaits* gFenceWaits = nullptr;

// Reports success without touching the real fence, so fences count as complete though no queue
// ever signals them. With block set, the caller is held until a test grants a permit.
VKAPI_ATTR VkResult VKAPI_CALL controlledWait(VkDevice, uint32_t, const VkFence*, VkBool32,
                                              uint64_t) {
  std::unique_lock<std::mutex> lock(gFenceWaits->lock);
  ++gFenceWaits->calls;
  ++gFenceWaits->inside;
  gFenceWaits->changed.notify_all();
  if (gFenceWaits->block) {
    // The predicate is checked and the permit taken under the same lock, so notify_all may wake
    // several waiters but one permit releases just one.
    gFenceWaits->changed.wait(lock, [] { return gFenceWaits->permits > 0; });
    --gFenceWaits->permits;
  }
  --gFenceWaits->inside;
  gFenceWaits->changed.notify_all();
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL recordedReset(VkDevice device, uint32_t count, const VkFence* fences) {
  {
    std::lock_guard<std::mutex> lock(gFenceWaits->lock);
    // Notes how many threads are inside a wait at the moment of the reset, which lets a test prove
    // that no fence was reset under a waiter.
    gFenceWaits->resets.emplace_back(fences[0], gFenceWaits->inside);
  }
  return gFenceWaits->realReset(device, count, fences);
}

class FenceEmulation : public testing::Test {
 protected:
  void SetUp() override {
    device_ = TestDevice::create({});
    ASSERT_TRUE(device_);
    ASSERT_TRUE(vexa::pentol::rhi::vulkan::loadCoreEntryPoints(table_, device_->instance,
                                                               device_->device));
    // The real function must be saved before its table entry is replaced, or recordedReset would
    // call itself. Both replacements go in before the time base is created from this table.
    waits_.realReset = table_.vkResetFences;
    table_.vkWaitForFences = &controlledWait;
    table_.vkResetFences = &recordedReset;
    gFenceWaits = &waits_;
    testing::internal::CaptureStdout();
    base_ = std::make_unique<TimeBase>(TimeBase::create(table_, device_->device, false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "WARNING: timeline semaphore creation failed. using emulation fallback\n");
    ASSERT_TRUE(base_->emulated());
  }
  void TearDown() override {
    base_.reset();
    gFenceWaits = nullptr;
  }

  // A submission covering values up to `value`.
  VkFence submit(std::uint64_t value) {
    // Nothing is sent to a queue. The fence is merely registered under the highest value it
    // covers, which is enough since controlledWait decides when it completes.
    VkFence fence = base_->submissionFence();
    base_->fenceSubmitted(fence, value);
    return fence;
  }

  void waitFor(std::uint64_t value) {
    TimePoint reference;
    base_->wait(reference, value);
  }

  std::unique_ptr<TestDevice> device_;
  DeviceDispatch table_;
  FenceWaits waits_;
  std::unique_ptr<TimeBase> base_;
};

TEST_F(FenceEmulation, OneFenceCoversEveryValueOfItsSubmission) {
  submit(4);
  VkFence covering = submit(7);  // a submission of the values 5 to 7
  ASSERT_NE(covering, VK_NULL_HANDLE);
  waitFor(0);
  EXPECT_EQ(waits_.calls, 0);
  // No fence is keyed 6, so the wait uses the one keyed 7, the first that covers it. Its
  // completion also proves the values up to 7 complete, so the later waits for 5, 7 and 2 make no
  // fence call.
  waitFor(6);
  EXPECT_EQ(waits_.calls, 1);  // waited on the fence keyed 7
  waitFor(5);
  waitFor(7);
  waitFor(2);
  EXPECT_EQ(waits_.calls, 1);  // everything up to 7 is known complete
  // The completed fences are reused, the last freed first.
  EXPECT_EQ(submit(8), covering);
}

TEST_F(FenceEmulation, AFenceIsNotRecycledWhileAnotherThreadStillWaitsOnIt) {
  // Set before the threads start, so both waiters are sure to be held inside controlledWait.
  waits_.block = true;
  VkFence first = submit(1);
  ASSERT_NE(first, VK_NULL_HANDLE);
  std::thread a([&] { waitFor(1); });
  std::thread b([&] { waitFor(1); });
  {
    std::unique_lock<std::mutex> lock(waits_.lock);
    waits_.changed.wait(lock, [&] { return waits_.inside == 2; });
    waits_.permits = 1;  // one waiter returns and marks the fence complete
    waits_.changed.notify_all();
    // One waiter gone and no permit left means the other is still held and cannot slip out during
    // the checks that follow.
    waits_.changed.wait(lock, [&] { return waits_.inside == 1 && waits_.permits == 0; });
  }
  // The other waiter is still inside its wait on `first`.
  std::this_thread::sleep_for(20ms);
  // Value 1 is known complete by now, but its fence still has a waiter. Completion alone must not
  // free a fence, so this submission needs a different one.
  VkFence second = submit(2);
  EXPECT_NE(second, first);
  {
    std::lock_guard<std::mutex> lock(waits_.lock);
    waits_.permits = 1;
    waits_.changed.notify_all();
  }
  a.join();
  b.join();
  // Now that nobody waits on it, the fence is reused, and reset only then.
  EXPECT_EQ(submit(3), first);
  for (const auto& [fence, inside] : waits_.resets) {
    EXPECT_EQ(inside, 0);
  }
  // The single reset belongs to the reuse of the first fence for value 3. The second fence was
  // newly made and never reused.
  EXPECT_EQ(waits_.resets.size(), 1u);
}

TEST_F(FenceEmulation, AWaitForAValueNotYetRegisteredWaitsForItsFence) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    waitFor(3);
    done = true;
  });
  std::this_thread::sleep_for(30ms);
  // Registering 2 may wake the waiter, but it has to go back to waiting. Fence waits return at
  // once in this test, so if 2 were wrongly taken as covering 3, done would be set by the check
  // below.
  submit(2);  // does not cover 3
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(done);
  submit(5);  // covers 3
  waiter.join();
  EXPECT_TRUE(done);
}

// --- A failed submission ends the process ---

VKAPI_ATTR VkResult VKAPI_CALL lostDeviceSubmit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence) {
  // This error code has the numeric value -4, which the death test looks for in the message.
  return VK_ERROR_DEVICE_LOST;
}

// Runs in the death test's child process and is expected not to return, so it has no cleanup.
void submitOnALostDevice() {
  // Flushing first keeps output already buffered from ending up in the redirected stream. The
  // redirect is needed because EXPECT_DEATH matches its pattern against standard error only.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);  // the message goes to standard output
  auto device = TestDevice::create({});
  DeviceDispatch table;
  vexa::pentol::rhi::vulkan::loadCoreEntryPoints(table, device->instance, device->device);
  // Replaced after loading, which would otherwise overwrite it, and before the queue is created
  // from the table.
  table.vkQueueSubmit = &lostDeviceSubmit;
  auto queue = VulkanQueue::create(table, device->device, device->queue, device->family, false);

  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.queueFamilyIndex = device->family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(device->device, &poolInfo, nullptr, &pool);
  VkCommandBufferAllocateInfo allocInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocInfo.commandPool = pool;
  allocInfo.commandBufferCount = 1;
  VkCommandBuffer buffer = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device->device, &allocInfo, &buffer);
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  vkBeginCommandBuffer(buffer, &begin);
  vkEndCommandBuffer(buffer);
  queue->batch({buffer}, {}, {});
  queue->flush();
}

TEST(SubmissionDeathTest, AFailedQueueSubmitEndsTheProcess) {
  // This style starts the test binary afresh for the child instead of continuing from a plain
  // fork, which would copy only the calling thread and could leave locks held by a driver's
  // threads stuck.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(submitOnALostDevice(), "ERROR: vkQueueSubmit failed with -4");
}

}  // namespace
