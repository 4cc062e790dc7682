// 200 drawables (one box mesh each, one program, one material) drawn by the
// forward renderer into two 1024 x 1024 views, one render-pass instance per
// view; then, as the bound, the same commands on the same pipeline, sets,
// buffers and framebuffers recorded by hand. Prints frames per second and the
// CPU time of setDrawables and of render beside the hand-recorded frame;
// then the plain path beside the HDR and normalization paths.
//
// Usage: forward_renderer_bench [drawables (200)] [frames (30)]
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pentol/src/rendering/forward_renderer.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"
#include "pentol/src/rhi/vulkan/vulkan_framebuffer.h"
#include "pentol/src/rhi/vulkan/vulkan_pipeline.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace {

using namespace vexa::pentol;
using namespace vexa::pentol::rhi;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSize = 1024;

// Takes a steady_clock start, so a change of the system time during a run cannot bend a
// measurement.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns the raw Vulkan instance and device that the RHI object and the hand-recorded frame both
// use. main declares it before everything else, so on every return path it is destroyed last,
// after the objects made from it.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;

  // Returns false at the first step that fails and leaves later handles null; the destructor copes
  // with that half-built state.
  bool create() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
    // Room for one device only. With several installed, the call fills in the first and returns
    // VK_INCOMPLETE, which is positive, so the test below rejects just the negative error codes
    // and an empty list.
    std::uint32_t count = 1;
    if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) return false;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    for (std::uint32_t i = 0; i < families; ++i) {
      // The first family with graphics support wins; one queue from it serves both paths.
      if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
        family = i;
        break;
      }
    }
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queueInfo.queueFamilyIndex = family;
    queueInfo.queueCount = 1;
    queueInfo.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    features11.multiview = VK_TRUE;
    VkPhysicalDeviceVulkan12Features features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features.timelineSemaphore = VK_TRUE;
    // The 1.1 features hang off the 1.2 features, which hang off the create info, so the driver
    // sees both structures through a single pNext chain.
    features.pNext = &features11;
    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    create.pNext = &features;
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queueInfo;
    if (vkCreateDevice(physical, &create, nullptr, &device) != VK_SUCCESS) return false;
    vkGetDeviceQueue(device, family, 0, &queue);
    return true;
  }
  ~Device() {
    if (device) {
      // A device may only be destroyed when none of its queues has work pending. The device goes
      // before the instance it was created from.
      vkDeviceWaitIdle(device);
      vkDestroyDevice(device, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }
};

// The bench's shaders by file name.
class ShaderFiles : public IAssetLoader {
 public:
  std::unique_ptr<Asset> loadAsset(const std::string& name) override {
    std::ifstream file(std::string(FORWARD_BENCH_SHADER_DIR) + "/" + name, std::ios::binary);
    // Growing the outer vector moves the inner ones without moving their heap blocks, so pointers
    // handed out for earlier shaders remain valid while this loader lives.
    kept_.emplace_back((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return Asset::createFromMemory(kept_.back().data(), kept_.back().size());
  }

 private:
  std::vector<std::vector<char>> kept_;
};

// Two eyes' worth of targets: one image set of two layers, with depth.
class Targets : public gfx::IRenderSurfaceProvider {
 public:
  explicit Targets(Rhi& rhi) {
    Image::Usage usage;
    usage.attachment = true;
    const auto s = static_cast<std::int32_t>(kSize);
    // One image set holding one image; the 2 is the layer count, a layer for each view. The depth
    // image below has the same size and layers, so the two can share a framebuffer.
    images_.push_back({rhi.createImage({ImageFormat::R8G8B8A8_UNORM, s, s, 0, 2, 1, 1}, usage, nullptr)});
    depth_.push_back({rhi.createImage({ImageFormat::D32_SFLOAT_S8_UINT, s, s, 0, 2, 1, 1}, usage, nullptr)});
  }
  std::uint32_t width() const override { return kSize; }
  std::uint32_t height() const override { return kSize; }
  std::uint32_t msaaSamples() const override { return 1; }
  std::uint32_t sliceCount() const override { return 1; }
  bool requiresPresentLayout() const override { return false; }
  const ImageSets& images() const override { return images_; }
  const ImageSets& imagesDepth() const override { return depth_; }

 private:
  ImageSets images_;
  ImageSets depth_;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 30;

  Device device;
  if (!device.create()) {
    std::printf("no Vulkan device\n");
    return 1;
  }
  json::JsonVal settings;
  // Device::create enabled this feature on the VkDevice; the device object is told of it through
  // its settings. The two places have to agree.
  settings["device"]["features"]["timelineSemaphore"] = true;
  std::shared_ptr<vulkan::VulkanRhi> gpu = vulkan::VulkanRhi::create(
      device.instance, device.physical, device.device, {device.family}, std::move(settings));
  if (!gpu) {
    std::printf("no device object\n");
    return 1;
  }
  auto targets = std::make_shared<Targets>(*gpu);
  auto renderer = gfx::ForwardRenderer::create(gpu, std::make_shared<ShaderFiles>(), targets, {});
  if (!renderer || !renderer->perFrameData) {
    std::printf("no renderer\n");
    return 1;
  }
  {
    // Both views see the scene unchanged.
    const Buffer::Region segment = renderer->perFrameData->buffer->currentSegment();
    auto* block = static_cast<char*>(renderer->perFrameData->mapping->address) + segment.bottom;
    // Sixteen floats are 64 bytes, so the first view's matrix lies at offset 0 and the second's at
    // 64. With identity matrices the positions below are already clip-space coordinates.
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(block, identity, 64);
    std::memcpy(block + 64, identity, 64);
    renderer->perFrameData->mapping->flush({segment.bottom, segment.top});
    renderer->perFrameData->buffer->commitSegment();
  }

  // One small box per drawable on a grid, each its own mesh.
  std::vector<std::shared_ptr<gfx::Drawable>> drawables;
  for (int i = 0; i < count; ++i) {
    // Sixteen columns, 0.11875 apart, which leaves a gap beside boxes 0.1 wide. For i = 17 the
    // column and row are both 1, so x = y = -0.83125, and with 200 drawables z = 0.1 + 0.8 * 17 /
    // 200 = 0.168.
    const float x = -0.95f + 1.9f * static_cast<float>(i % 16) / 16.0f;
    // The row wraps after 16, so drawable 256 returns to the first cell and differs from drawable
    // 0 only in depth.
    const float y = -0.95f + 1.9f * static_cast<float>(i / 16 % 16) / 16.0f;
    const float z = 0.1f + 0.8f * static_cast<float>(i) / static_cast<float>(count);
    const std::vector<XrVector3f> positions = {{x, y, z}, {x + 0.1f, y, z}, {x + 0.1f, y + 0.1f, z}, {x, y + 0.1f, z}};
    const std::vector<XrVector4f> colours(4, XrVector4f{1, 0.5f, 0, 1});
    // Two triangles sharing the diagonal from corner 0 to corner 2. Their 2 triangles, 6 indices
    // and 4 vertices are the counts passed to createMesh, and the hand-recorded draw repeats the
    // 6.
    const std::vector<std::int64_t> indices = {0, 2, 1, 0, 3, 2};
    auto mesh = gfx::createMesh(*gpu, geometry::TriangleMesh::Primitive::TriangleList, 2, 6,
                                indices.data(), 4, positions.data(), nullptr, colours.data(),
                                nullptr, positions[0], positions[2], "box");
    // Creation may hand back a sync point; waiting on it here keeps unfinished mesh work out of
    // the timings that follow.
    if (mesh.syncPoint) mesh.syncPoint->wait();
    if (!mesh.value) {
      std::printf("no mesh\n");
      return 1;
    }
    auto drawable = std::make_shared<gfx::Drawable>();
    drawable->vertexInput = mesh.value->vertexInput;
    drawable->mesh = mesh.value;
    // Every drawable names the same program and material, which is what lets a single pipeline and
    // descriptor set serve the whole hand-recorded frame.
    drawable->programNames = {"scene"};
    drawable->material = gfx::Material::opaque;
    drawables.push_back(std::move(drawable));
  }

  // The first call is timed apart from the repeats, since it starts from a renderer without
  // drawables while the later ones set the same list again.
  Clock::time_point start = Clock::now();
  renderer->setDrawables(drawables);
  const double firstSetDrawables = secondsSince(start);
  double setDrawables = 0;
  constexpr int kSetRounds = 20;
  for (int i = 0; i < kSetRounds; ++i) {
    start = Clock::now();
    renderer->setDrawables(drawables);
    setDrawables += secondsSince(start);
  }
  // Turns the sum of the 20 timed calls into a mean, still in seconds.
  setDrawables /= kSetRounds;
  // The hand-recorded frame takes the first pipeline in the cache and the first drawable record as
  // valid for all draws, and pushes its own PerDraw block. More than one pipeline, or no record,
  // would break that.
  if (renderer->pipelineCache.size() != 1 || renderer->drawableData.empty() ||
      !renderer->perDrawConstant) {
    std::printf("drawables not set up\n");
    return 1;
  }

  // The hand-recorded frame's own objects and the handles it records with.
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Without the flag for resetting single command buffers, the buffer is recycled by resetting the
  // whole pool each frame.
  poolInfo.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  poolInfo.queueFamilyIndex = device.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  vkCreateCommandPool(device.device, &poolInfo, nullptr, &pool);
  VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate.commandPool = pool;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  vkAllocateCommandBuffers(device.device, &allocate, &cb);
  // Created unsignalled, as vkQueueSubmit requires; handFrame puts it back in that state after
  // every wait.
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(device.device, &fenceInfo, nullptr, &fence);
  const auto& record0 = renderer->drawableData[0];
  // These raw handles are borrowed from the renderer. They hold only while it keeps its pipelines,
  // descriptor sets and meshes, so its drawables must not be replaced before the last
  // hand-recorded frame.
  const VkPipeline vkPipeline =
      static_cast<vulkan::VulkanGraphicsPipeline*>(renderer->pipelineCache.begin()->second.get())->handle();
  std::shared_ptr<PipelineLayout> layout = record0.program->pipelineLayout();
  const VkPipelineLayout vkLayout = static_cast<vulkan::VulkanPipelineLayout*>(layout.get())->handle();
  const VkDescriptorSet vkSet =
      static_cast<vulkan::VulkanDescriptorSet*>(record0.descriptorSets[0].get())->handle();
  auto* perFrame = static_cast<vulkan::VulkanBuffer*>(renderer->perFrameData->buffer.get());
  std::vector<VkBuffer> vertexBuffers;
  std::vector<VkBuffer> indexBuffers;
  // Gathered once in the renderer's own record order, so looking up and casting buffers is not
  // charged to the hand-recorded frame.
  for (const auto& record : renderer->drawableData) {
    vertexBuffers.push_back(static_cast<vulkan::VulkanBuffer*>(record.mesh->vertexBuffer.get())->handle());
    indexBuffers.push_back(static_cast<vulkan::VulkanBuffer*>(record.mesh->indexBuffer.get())->handle());
  }
  // The indices were supplied as 64-bit integers, so the width actually stored has to be read back
  // from the mesh. Binding with another width would make the GPU misread the buffer.
  const VkIndexType indexType = record0.mesh->indexType == IndexType::Uint8    ? VK_INDEX_TYPE_UINT8_EXT
                                : record0.mesh->indexType == IndexType::Uint16 ? VK_INDEX_TYPE_UINT16
                                                                               : VK_INDEX_TYPE_UINT32;
  const VkRect2D area{{0, 0}, {kSize, kSize}};
  const VkViewport viewport{0, 0, kSize, kSize, 0, 1};
  // Colour clears to zero by the empty braces, depth to 1, the far end of the viewport's range, so
  // boxes with z from 0.1 to below 0.9 lie in front of it.
  VkClearValue clears[2]{};
  clears[1].depthStencil = {1.0f, 0};
  gfx::ForwardRenderer::PerDraw perDraw{0.0f, 0};

  // Returns the CPU time of render alone. The flush, the wait for the GPU and advanceFrame come
  // after the clock is read and count only towards the caller's wall time.
  auto rendererFrame = [&] {
    const Clock::time_point begin = Clock::now();
    renderer->render(std::nullopt, 0, 0.0);
    const double cpu = secondsSince(begin);
    gpu->flush()->wait();
    gpu->advanceFrame();
    return cpu;
  };
  // Records, submits and waits for one frame, and returns the CPU time from the pool reset through
  // vkQueueSubmit, without the wait on the fence.
  auto handFrame = [&] {
    const Clock::time_point begin = Clock::now();
    // Allowed only when the command buffer is no longer executing; the fence wait at the end of
    // the previous call guarantees that.
    vkResetCommandPool(device.device, pool, 0);
    VkCommandBufferBeginInfo beginInfo{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    beginInfo.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &beginInfo);
    for (std::int32_t view = 0; view < 2; ++view) {
      auto* framebuffer = static_cast<vulkan::VulkanFramebuffer*>(renderer->framebuffers[0][view].get());
      VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
      passBegin.renderPass = framebuffer->renderPass().handle();
      passBegin.framebuffer = framebuffer->handle();
      passBegin.renderArea = area;
      // One clear value per attachment, in attachment order: colour, then depth.
      passBegin.clearValueCount = 2;
      passBegin.pClearValues = clears;
      vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
      vkCmdSetViewport(cb, 0, 1, &viewport);
      vkCmdSetScissor(cb, 0, 1, &area);
      // Pushed once per render pass, before the draws, so all of them read the index of the view
      // being drawn.
      perDraw.viewIndex = view;
      vkCmdPushConstants(cb, vkLayout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                         sizeof perDraw, &perDraw);
      const VkDeviceSize zero = 0;
      // The set has one dynamic offset, and this one selects the buffer segment committed with the
      // matrices.
      const auto dynamicOffset = static_cast<std::uint32_t>(perFrame->committedOffset());
      for (std::size_t d = 0; d < vertexBuffers.size(); ++d) {
        // Pipeline and set are bound again for each draw although they never change. Moving them
        // out of the loop would make the hand-recorded frame cheaper and no longer the same
        // command sequence.
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vkPipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vkLayout, 0, 1, &vkSet, 1,
                                &dynamicOffset);
        vkCmdBindVertexBuffers(cb, 0, 1, &vertexBuffers[d], &zero);
        vkCmdBindIndexBuffer(cb, indexBuffers[d], 0, indexType);
        vkCmdDrawIndexed(cb, 6, 1, 0, 0, 0);
      }
      vkCmdEndRenderPass(cb);
    }
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    vkQueueSubmit(device.queue, 1, &submit, fence);
    const double cpu = secondsSince(begin);
    vkWaitForFences(device.device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device.device, 1, &fence);
    return cpu;
  };

  // The two paths take turns in blocks of frames so that load from elsewhere
  // on the machine falls on both alike; each block's first frame is not counted.
  constexpr int kBlock = 6;
  // Index 0 is the renderer, 1 the hand-recorded frame; both arrays hold sums in seconds.
  double cpu[2] = {0, 0};
  double wall[2] = {0, 0};
  int counted = 0;
  // Round 0 is a warm-up and is not counted at all. Each later round adds 5 frames per path, so 30
  // frames take rounds 1 to 6, and a request for 31 is rounded up to 35.
  for (int round = 0; counted < frames; ++round) {
    for (int path = 0; path < 2; ++path) {
      for (int frame = 0; frame < kBlock; ++frame) {
        const Clock::time_point begin = Clock::now();
        const double spent = path == 0 ? rendererFrame() : handFrame();
        // Includes the wait for the GPU, so this is the time from the start of recording to
        // completion.
        const double total = secondsSince(begin);
        if (round > 0 && frame > 0) {
          cpu[path] += spent;
          wall[path] += total;
        }
      }
    }
    if (round > 0) counted += kBlock - 1;
  }
  // The last handFrame waited for its fence, so neither object is in use. Destroying the pool
  // frees the command buffer too.
  vkDestroyFence(device.device, fence, nullptr);
  vkDestroyCommandPool(device.device, pool, nullptr);

  std::printf("%d drawables, two %ux%u views, %d frames per path, lavapipe\n", count, kSize, kSize,
              counted);
  std::printf("setDrawables CPU time: first call %.3f ms, later calls %.3f ms\n",
              firstSetDrawables * 1e3, setDrawables * 1e3);
  // Both sums cover the same number of frames, so the ratio needs no division by the count.
  std::printf("render CPU time per frame: renderer %.3f ms, hand-recorded %.3f ms, ratio %.3f (target <= 1.2)\n",
              cpu[0] / counted * 1e3, cpu[1] / counted * 1e3, cpu[0] / cpu[1]);
  std::printf("frames per second, submitted to completion: renderer %.1f, hand-recorded %.1f\n",
              counted / wall[0], counted / wall[1]);

  // The post-processing paths beside the plain one: the same drawables drawn
  // with HDR (bloom extraction, mip chains, blur, tone map) and with
  // normalization, and each path once more without drawables, in turns of
  // blocks like above. Wall time per frame, submitted to completion. The
  // post passes' cost is a path's empty frame less the plain empty frame.
  {
    gfx::ForwardRenderer::InitConfig configs[3];
    configs[1].hdr = true;
    configs[2].normalization = true;
    const char* names[6] = {"plain", "hdr", "normalization", "plain, empty", "hdr, empty",
                            "normalization, empty"};
    std::shared_ptr<gfx::ForwardRenderer> paths[6];
    // Paths 0 to 2 draw the boxes and 3 to 5 are the same configurations left empty: p % 3 gives p
    // = 4 the HDR settings of p = 1.
    for (int p = 0; p < 6; ++p) {
      paths[p] = p == 0 ? renderer
                        : gfx::ForwardRenderer::create(gpu, std::make_shared<ShaderFiles>(),
                                                       targets, configs[p % 3]);
      if (!paths[p] || !paths[p]->perFrameData) {
        std::printf("no %s renderer\n", names[p]);
        return 1;
      }
      // Path 0 is the renderer from above and already has its drawables.
      if (p > 0 && p < 3) paths[p]->setDrawables(drawables);
      // Each renderer has its own per-frame buffer, so the identity matrices must be written and
      // committed for each of them.
      const Buffer::Region segment = paths[p]->perFrameData->buffer->currentSegment();
      auto* block = static_cast<char*>(paths[p]->perFrameData->mapping->address) + segment.bottom;
      const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
      std::memcpy(block, identity, 64);
      std::memcpy(block + 64, identity, 64);
      paths[p]->perFrameData->mapping->flush({segment.bottom, segment.top});
      paths[p]->perFrameData->buffer->commitSegment();
    }
    double pathWall[6] = {0, 0, 0, 0, 0, 0};
    double pathCpu[6] = {0, 0, 0, 0, 0, 0};
    int pathCounted = 0;
    // Same scheme as above: a whole warm-up round, then 5 counted frames from each block of 6.
    for (int round = 0; pathCounted < frames; ++round) {
      for (int p = 0; p < 6; ++p) {
        for (int frame = 0; frame < kBlock; ++frame) {
          const Clock::time_point begin = Clock::now();
          paths[p]->render(std::nullopt, 0, 0.0);
          const double spent = secondsSince(begin);
          gpu->flush()->wait();
          gpu->advanceFrame();
          if (round > 0 && frame > 0) {
            pathCpu[p] += spent;
            pathWall[p] += secondsSince(begin);
          }
        }
      }
      if (round > 0) pathCounted += kBlock - 1;
    }
    auto ms = [&](int p) { return pathWall[p] / pathCounted * 1e3; };
    std::printf("post-processing paths, ms per frame submitted to completion (CPU ms to record):\n");
    for (int p = 0; p < 6; ++p) {
      std::printf("  %-21s %8.3f ms (%.3f ms)", names[p], ms(p), pathCpu[p] / pathCounted * 1e3);
      if (p == 1 || p == 2) {
        // Subtracts the plain empty frame from the path's own empty frame, p + 3. If those take 1
        // ms and 5 ms and the full HDR frame takes 10 ms, the post passes cost 4 ms, or 40 % of
        // the frame.
        const double post = ms(p + 3) - ms(3);
        std::printf("  %.2fx the plain frame; post passes %.3f ms, %.0f %% of the frame", ms(p) / ms(0),
                    post, 100.0 * post / ms(p));
        if (p == 1) std::printf(" (target <= 3x)");
      }
      std::printf("\n");
    }
  }

  // Release everything, then wait until the device object's teardown (which
  // may run on its worker) is over before the Vulkan device goes.
  layout.reset();
  drawables.clear();
  renderer.reset();
  targets.reset();
  std::promise<void> gone;
  std::future<void> done = gone.get_future();
  // Must be set before the last reference is dropped, otherwise the teardown could finish
  // unnoticed and the wait below would never return.
  gpu->setDestructorCallback([&gone] { gone.set_value(); });
  gpu.reset();
  done.wait();
  return 0;
}
