// Objects released while the GPU may still use them, checked by the Khronos
// validation layer: every Vulkan object is destroyed, and none too early.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using Usage = GpuMemoryBarrier::Usage;
constexpr std::uint64_t kEnd = Buffer::Region::kEnd;

// Joins the messages into one string, so that a failed comparison with the empty string prints
// them all.
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Runs each test with timeline semaphores and without them, since the way the library learns that
// a batch has completed differs between the two. Validation is on in both cases, and a test ends
// by expecting finish() to return no messages.
class DeferredDestruction : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = GetParam(), .validation = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->device) << "no Vulkan device";
    ASSERT_TRUE(gpu_->rhi);
  }

  // Tears the device object down (which drains the deferred destructions)
  // and the device (where the layer reports any object left alive).
  std::vector<std::string> finish() {
    // The device object goes first, because its remaining destructions need a live VkDevice.
    gpu_->rhi.reset();
    // The TestDevice is kept until the function returns, so the messages raised during
    // vkDestroyDevice can still be collected from it.
    std::unique_ptr<TestDevice> device = std::move(gpu_->device);
    TestDevice* raw = device.get();
    vkDestroyDevice(raw->device, nullptr);
    // The handle is dead after the call above and must not be found by the TestDevice's own
    // cleanup.
    raw->device = VK_NULL_HANDLE;
    return raw->validationErrors();
  }

  vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }
  std::unique_ptr<Gpu> gpu_;
};

TEST_P(DeferredDestruction, ResourcesReleasedBeforeTheirBatchIsSubmittedOutliveIt) {
  Buffer::Usage host;
  host.hostAccess = true;
  Image::Usage imageUsage;
  imageUsage.sampled = imageUsage.transfer = true;
  for (int frame = 0; frame < 3; ++frame) {
    auto image = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 32, 32, 0, 1, 1, 1}, imageUsage,
                                   nullptr);
    // 32 by 32 texels of 4 bytes each make 4096 bytes, exactly one copy of the image.
    auto staging = rhi().createBuffer(32 * 32 * 4, host);
    auto target = rhi().createBuffer(32 * 32 * 4, host);
    // Only cleared and moved between layouts: those uses count as well.
    auto cleared = rhi().createImage({ImageFormat::D24_UNORM_S8_UINT, 32, 32, 0, 1, 1, 1},
                                     imageUsage, nullptr);
    ASSERT_TRUE(image && staging && target && cleared);
    image->setDebugName("released image");
    staging->setDebugName("released staging buffer");
    BufferImageCopyRange range;
    range.image.width = range.image.height = 32;
    rhi().recordCommands(
        [&](Commands* commands) {
          rhi().beginDebugMarker(commands, "frame");
          ClearValues value{};
          image->clear(commands, value);
          cleared->clear(commands, value);
          cleared->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                                  Usage::transferSrc, false});
          image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                                Usage::transferSrc, false});
          image->copyToBuffer(commands, staging, &range, 1);
          // Orders the image copy's writes before the next copy reads the same buffer.
          staging->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferDst,
                                                  Usage::transferSrc, true},
                                       {0, kEnd});
          staging->copyTo(commands, target, {0, kEnd}, 0);
          target->fill(commands, 7, {0, 64});
          rhi().endDebugMarker(commands);
        },
        nullptr, 0);
    // Released while the batch that uses them is not even submitted.
    image.reset();
    staging.reset();
    target.reset();
    cleared.reset();
    // Gives the destruction worker time to act while the batch is still unsubmitted, so that a
    // premature destroy would happen here and be reported by the layer.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    rhi().advanceFrame();
  }
  rhi().flush()->wait();
  EXPECT_EQ(joined(finish()), "");
}

TEST_P(DeferredDestruction, ResourcesReleasedWhileInFlightOutliveTheirBatch) {
  Buffer::Usage host;
  host.hostAccess = true;
  // Eight copies of 1 MiB each make it likely that the GPU is still busy when the buffers are
  // released.
  auto source = rhi().createBuffer(1 << 20, host);
  auto target = rhi().createBuffer(1 << 20, host);
  ASSERT_TRUE(source && target);
  std::vector<std::shared_ptr<SyncPoint>> points;
  for (int i = 0; i < 8; ++i) {
    points.push_back(rhi().recordCommands(
        [&](Commands* commands) { source->copyTo(commands, target, {0, kEnd}, 0); }, nullptr, 0));
  }
  // Submits without waiting, unlike the other tests, so the releases below fall while the batch
  // may be running.
  rhi().flush();
  source.reset();  // the copies may still be running
  target.reset();
  for (auto& point : points) point->wait();
  rhi().advanceFrame();
  rhi().advanceFrame();
  EXPECT_EQ(joined(finish()), "");
}

// The image and its memory are made here with plain Vulkan calls and only lent to the library. The
// wrapper is used, released and drained like any other image, yet the handle has to remain valid
// until this test destroys it.
TEST_P(DeferredDestruction, AnImportedImageIsNeverDestroyedByTheLibrary) {
  const TestDevice& device = *gpu_->device;
  VkImageCreateInfo create{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  create.imageType = VK_IMAGE_TYPE_2D;
  create.format = VK_FORMAT_R8G8B8A8_UNORM;
  create.extent = {16, 16, 1};
  create.mipLevels = 1;
  create.arrayLayers = 1;
  create.samples = VK_SAMPLE_COUNT_1_BIT;
  create.tiling = VK_IMAGE_TILING_OPTIMAL;
  create.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  VkImage own = VK_NULL_HANDLE;
  ASSERT_EQ(vkCreateImage(device.device, &create, nullptr, &own), VK_SUCCESS);
  VkMemoryRequirements requirements;
  vkGetImageMemoryRequirements(device.device, own, &requirements);
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = requirements.size;
  alloc.memoryTypeIndex = 0;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateMemory(device.device, &alloc, nullptr, &memory), VK_SUCCESS);
  vkBindImageMemory(device.device, own, memory, 0);

  Image::Usage usage;
  usage.sampled = usage.transfer = true;
  // Vulkan cannot report a handle's properties, so the layout repeats the format and the 16 by 16
  // size given at creation.
  auto imported = rhi().importImage({ImageFormat::R8G8B8A8_UNORM, 16, 16, 0, 1, 1, 1}, usage,
                                    reinterpret_cast<void*>(own));
  ASSERT_TRUE(imported);
  EXPECT_EQ(std::static_pointer_cast<vulkan::VulkanImage>(imported)->handle(), own);
  rhi().recordCommands(
      [&](Commands* commands) { imported->clear(commands, ClearValues{}); }, nullptr, 0);
  // Dropped between recording and submission, so the release takes the deferred path, which must
  // let go of the wrapper without destroying the handle.
  imported.reset();
  rhi().flush()->wait();
  rhi().advanceFrame();
  // Done before finish() because the image and memory must be freed while the VkDevice still
  // exists; the reset inside finish() then has nothing left to do.
  gpu_->rhi.reset();  // drains every deferred destruction

  // Still ours: destroying it now is no double destruction.
  vkDestroyImage(device.device, own, nullptr);
  vkFreeMemory(device.device, memory, nullptr);
  EXPECT_EQ(joined(finish()), "");
}

// When destroy calls happen, seen through the device object's own entry points.
struct DestroyLog {
  // Guards the counter and both lists, as submissions come from the test thread and destructions
  // from the worker. The remaining fields are set before the hooks go in and are only read
  // afterwards.
  std::mutex lock;
  int submits = 0;
  // This list and the next grow together: the same index in both describes the same vkDestroyImage
  // call.
  std::vector<int> submitsBeforeDestroy;
  std::vector<std::uint64_t> timelineAtDestroy;
  PFN_vkQueueSubmit realSubmit = nullptr;
  PFN_vkDestroyImage realDestroyImage = nullptr;
  VkSemaphore timeline = VK_NULL_HANDLE;
};
// Vulkan entry points carry no user data, so the hooks reach the log through this pointer. It must
// be set for as long as they are installed.
DestroyLog* gDestroyLog = nullptr;

// Counts the submission before handing it to the queue: the batch can
// complete, and the destruction worker destroy its image, before the real
// call returns to a thread that was preempted meanwhile.
VKAPI_ATTR VkResult VKAPI_CALL loggedSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* infos,
                                            VkFence fence) {
  {
    std::lock_guard<std::mutex> lock(gDestroyLog->lock);
    ++gDestroyLog->submits;
  }
  return gDestroyLog->realSubmit(queue, count, infos, fence);
}

VKAPI_ATTR void VKAPI_CALL loggedDestroyImage(VkDevice device, VkImage image,
                                              const VkAllocationCallbacks* allocator) {
  std::uint64_t value = 0;
  // With emulated semaphores there is no timeline to read, and the recorded value stays 0.
  if (gDestroyLog->timeline != VK_NULL_HANDLE) {
    vkGetSemaphoreCounterValue(device, gDestroyLog->timeline, &value);
  }
  {
    std::lock_guard<std::mutex> lock(gDestroyLog->lock);
    gDestroyLog->submitsBeforeDestroy.push_back(gDestroyLog->submits);
    gDestroyLog->timelineAtDestroy.push_back(value);
  }
  gDestroyLog->realDestroyImage(device, image, allocator);
}

TEST_P(DeferredDestruction, AnImageOnlyClearedIsDestroyedAfterItsBatchCompletes) {
  DestroyLog log;
  auto& table = const_cast<vulkan::DeviceDispatch&>(rhi().vk());
  // The real entry points must be saved before the table is changed, or the hooks would end up
  // calling themselves.
  log.realSubmit = table.vkQueueSubmit;
  log.realDestroyImage = table.vkDestroyImage;
  log.timeline = rhi().queues().front()->timeBase().semaphore();
  gDestroyLog = &log;
  table.vkQueueSubmit = &loggedSubmit;
  table.vkDestroyImage = &loggedDestroyImage;

  Image::Usage usage;
  usage.sampled = usage.transfer = true;
  auto image = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 64, 64, 0, 1, 1, 1}, usage, nullptr);
  // Serves as the control: it shows that the worker is running and that an image without recorded
  // work need not wait for a submission.
  auto unused = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 1, 1, 1}, usage, nullptr);
  ASSERT_TRUE(image && unused);
  auto point = rhi().recordCommands(
      [&](Commands* commands) {
        image->clear(commands, ClearValues{});
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                              Usage::transferSrc, false});
      },
      nullptr, 0);
  unused.reset();  // never recorded: destroyed as soon as the worker gets to it
  image.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(log.lock);
    // One entry with a count of 0 means that the unused image is gone and the cleared one is still
    // alive, although both were released.
    EXPECT_EQ(log.submitsBeforeDestroy, std::vector<int>{0});
  }
  rhi().flush();
  point->wait();
  // The wait above covers the GPU work only, while the destroy call comes later from the worker.
  // Polling 500 times at 2 ms allows it about a second.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(log.lock);
      if (log.submitsBeforeDestroy.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> lock(log.lock);
    ASSERT_EQ(log.submitsBeforeDestroy.size(), 2u);
    // A count of 0 here would mean that the image was destroyed before its batch reached the
    // queue.
    EXPECT_EQ(log.submitsBeforeDestroy[1], 1);
    if (log.timeline != VK_NULL_HANDLE) {
      EXPECT_GE(log.timelineAtDestroy[1], 1u);  // the batch had completed
    }
  }
  EXPECT_EQ(joined(finish()), "");
  // Cleared only after the teardown, which may still call the hooks, and before the local log goes
  // out of scope.
  gDestroyLog = nullptr;
}

// Bool() supplies false and true, and the generator turns them into the test name endings Emulated
// and Timeline.
INSTANTIATE_TEST_SUITE_P(TimelineAndEmulated, DeferredDestruction, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Timeline" : "Emulated";
                         });

}  // namespace
