// N small indexed draws per frame (pipeline, descriptor set with a dynamic
// offset, push constants, vertex and index buffers) recorded through pentol,
// then the same Vulkan commands on the same objects recorded directly, as
// the bound. Prints draws recorded per second and frames per second
// submitted to completion, for both, and their ratios.
//
// Usage: pentol_draws_bench [draws per frame (1000)] [frames (30)]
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

#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"
#include "pentol/src/rhi/vulkan/vulkan_framebuffer.h"
#include "pentol/src/rhi/vulkan/vulkan_pipeline.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace {

using namespace vexa::pentol;
using namespace vexa::pentol::rhi;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Owns the instance, the device and its single queue for the whole bench. Handles start out null
// and are filled in order, so the destructor can run after a create() that stopped part-way. main
// declares it before the pentol objects, which puts its destruction after theirs.
struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t family = 0;

  bool create() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    if (vkCreateInstance(&info, nullptr, &instance) != VK_SUCCESS) return false;
    // Room for one device only, so the first one listed is taken. With more present the call
    // returns VK_INCOMPLETE, a positive code, which is why the test below is for negative results
    // and not for anything but VK_SUCCESS.
    std::uint32_t count = 1;
    if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) return false;
    std::uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
    for (std::uint32_t i = 0; i < families; ++i) {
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
    // Vulkan lets a feature be used only if it was enabled when the device was created. main names
    // the same feature in the settings it hands to pentol, and the two have to agree.
    VkPhysicalDeviceVulkan12Features features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features.timelineSemaphore = VK_TRUE;
    VkDeviceCreateInfo create{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    create.pNext = &features;
    create.queueCreateInfoCount = 1;
    create.pQueueCreateInfos = &queueInfo;
    if (vkCreateDevice(physical, &create, nullptr, &device) != VK_SUCCESS) return false;
    // The device was created with one queue, so pentol and the direct path both submit to this
    // one. Each frame therefore waits for its work to finish before the other path takes its turn.
    vkGetDeviceQueue(device, family, 0, &queue);
    return true;
  }
  ~Device() {
    if (device) {
      // A device may not be destroyed while work submitted to it is still running.
      vkDeviceWaitIdle(device);
      vkDestroyDevice(device, nullptr);
    }
    if (instance) vkDestroyInstance(instance, nullptr);
  }
};

// Reads a whole SPIR-V file into 32-bit words, which gives the alignment Vulkan wants of shader
// code. Bytes beyond the last full word are dropped (10 bytes give 2 words), and a file that
// cannot be opened gives an empty vector.
std::vector<std::uint32_t> readShader(const char* name) {
  std::ifstream file(std::string(PENTOL_DRAWS_SHADER_DIR) + "/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// Rates of one path over its counted frames. The first divides by the time spent in the draw loops
// alone, the second by the time of whole frames up to completion.
struct Figures {
  double drawsPerSecond;
  double framesPerSecond;
};

}  // namespace

int main(int argc, char** argv) {
  const int draws = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 30;
  constexpr std::int32_t kSize = 64;

  Device device;
  if (!device.create()) {
    std::printf("no Vulkan device\n");
    return 1;
  }
  json::JsonVal settings;
  settings["device"]["features"]["timelineSemaphore"] = true;
  std::shared_ptr<vulkan::VulkanRhi> gpu = vulkan::VulkanRhi::create(
      device.instance, device.physical, device.device, {device.family}, std::move(settings));
  if (!gpu) {
    std::printf("no device object\n");
    return 1;
  }

  // The scene: one pipeline, one set with a dynamic uniform buffer, a quad.
  const std::vector<std::uint32_t> vert = readShader("draw.vert.spv");
  const std::vector<std::uint32_t> frag = readShader("draw.frag.spv");
  // The key of the uniform block, used twice: to declare it when the program is loaded and to find
  // its binding when the descriptor set is filled.
  const Program::Resource sceneBlock{Program::Vertex, Program::Binding, "scene"};
  // Code pointers and sizes are parallel lists, vertex stage first. The sizes are in bytes, hence
  // the word counts times 4.
  auto program = gpu->loadProgram(Program::Type::Graphics, {vert.data(), frag.data()},
                                  {vert.size() * 4, frag.size() * 4}, {sceneBlock})
                     .get();
  if (!program) {
    std::printf("no program\n");
    return 1;
  }
  const ImageLayout layout{ImageFormat::R8G8B8A8_UNORM, kSize, kSize, 0, 1, 1, 1};
  Image::Usage imageUsage;
  imageUsage.attachment = true;
  auto image = gpu->createImage(layout, imageUsage, nullptr);
  auto view = image->createView(Image::View::Type2D, {0, 1}, {0, 1});
  auto builder = gpu->createRenderPassBuilder();
  // Described by the same layout the image was created with, since the framebuffer below joins
  // this render pass to a view of that image.
  builder->addColorAttachment(layout, LoadOp::Clear, StoreOp::Store);
  builder->nextSubpass();
  builder->addColorOutput(0);
  auto renderPass = builder->build();
  auto framebuffer = gpu->createFramebuffer(renderPass, {view}, kSize, kSize);
  VertexInputState input;
  input.bindingCount = 1;
  // The 8 is the size of one vertex, two 4-byte floats, which matches the R32G32 attribute and the
  // 4 * 8 bytes of the vertex buffer.
  input.bindings[0] = {0, 8, 0};
  input.attributeCount = 1;
  input.attributes[0] = {0, 0, ImageFormat::R32G32_SFLOAT, 0};
  std::shared_ptr<PipelineLayout> pipelineLayout = program->pipelineLayout();
  auto pipeline = gpu->createGraphicsPipeline(program, pipelineLayout, renderPass, 0, {},
                                              DepthStencilState{}, {BlendState{}}, input,
                                              RasterState{}, false);
  Buffer::Usage vertexUsage;
  vertexUsage.vertex = true;
  vertexUsage.hostAccess = true;
  Buffer::Usage indexUsage;
  indexUsage.index = true;
  indexUsage.hostAccess = true;
  Buffer::Usage uniformUsage;
  uniformUsage.uniform = true;
  // A segmented buffer is what lets each frame commit a segment and pass its place as a dynamic
  // offset, without the descriptor set being written again.
  uniformUsage.segmented = true;
  uniformUsage.hostAccess = true;
  auto vertices = gpu->createBuffer(4 * 8, vertexUsage);
  auto indices = gpu->createBuffer(6 * 2, indexUsage);
  auto scene = gpu->createBuffer(16, uniformUsage);
  {
    const float quad[] = {-0.05f, -0.05f, 0.05f, -0.05f, 0.05f, 0.05f, -0.05f, 0.05f};
    // Two triangles that share the diagonal from corner 0 to corner 2. The indices are 16 bits
    // wide, which has to match the 6 * 2 bytes allocated and the Uint16 type given at each bind.
    const std::uint16_t order[] = {0, 1, 2, 0, 2, 3};
    auto v = vertices->map({0, Buffer::Region::kEnd});
    std::memcpy(v->address, quad, sizeof quad);
    v->flush({0, Buffer::Region::kEnd});
    auto i = indices->map({0, Buffer::Region::kEnd});
    std::memcpy(i->address, order, sizeof order);
    i->flush({0, Buffer::Region::kEnd});
    const float colour[4] = {1, 0.5f, 0, 1};
    auto s = scene->map({0, Buffer::Region::kEnd});
    std::memcpy(s->address, colour, 16);
    // The colour is written a second time, size() bytes further on, because commitSegment moves
    // the draws to another part of the mapping. Both places hold the same values, so the output
    // does not depend on which one is current.
    std::memcpy(static_cast<char*>(s->address) + scene->size(), colour, 16);
    s->flush({0, Buffer::Region::kEnd});
  }
  auto set = program->descriptorSetLayout(0)->allocate();
  // Written once only. From here on the set stays as it is, and only the offset given at bind time
  // varies.
  set->update({{program->getBinding(sceneBlock), scene, 0}});
  const Point_t* offsetBlock = program->getBinding({Program::Vertex, Program::PushConstant, "Offset"});
  // The push constant block is looked up by stage and name, so a shader without a block called
  // Offset is caught here, along with a pipeline or framebuffer that could not be made.
  if (!pipeline || !framebuffer || !set || !offsetBlock) {
    std::printf("set-up failed\n");
    return 1;
  }
  // Two floats per draw, worked out before any timing so the loops only pass pointers into the
  // array. Draws fill a 32 x 32 grid from -0.9 to 0.9: draw 0 is at (-0.9, -0.9), draw 31 at (0.9,
  // -0.9), draw 32 starts the next row at y of about -0.842, and draw 1024 lands on draw 0 again.
  std::vector<float> offsets(static_cast<std::size_t>(draws) * 2);
  for (int d = 0; d < draws; ++d) {
    offsets[2 * d] = -0.9f + 1.8f * static_cast<float>(d % 32) / 31.0f;
    offsets[2 * d + 1] = -0.9f + 1.8f * static_cast<float>((d / 32) % 32) / 31.0f;
  }
  ClearValues clear{};

  // The direct path's own command pool, buffer and fence.
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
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
  // Created unsignalled, as a submission requires of its fence. directFrame resets it after each
  // wait to keep that true for the next frame.
  VkFenceCreateInfo fenceInfo{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VkFence fence = VK_NULL_HANDLE;
  vkCreateFence(device.device, &fenceInfo, nullptr, &fence);
  // The raw handles behind pentol's objects, so the direct path binds the very same ones. The
  // static_casts are unchecked and hold because all these objects come from a VulkanRhi. The
  // handles are borrowed: the pentol objects must outlive the last directFrame.
  const VkPipeline vkPipeline = static_cast<vulkan::VulkanGraphicsPipeline*>(pipeline.get())->handle();
  const VkPipelineLayout vkLayout =
      static_cast<vulkan::VulkanPipelineLayout*>(pipelineLayout.get())->handle();
  const VkDescriptorSet vkSet = static_cast<vulkan::VulkanDescriptorSet*>(set.get())->handle();
  const VkBuffer vkVertices = static_cast<vulkan::VulkanBuffer*>(vertices.get())->handle();
  const VkBuffer vkIndices = static_cast<vulkan::VulkanBuffer*>(indices.get())->handle();
  auto* vkScene = static_cast<vulkan::VulkanBuffer*>(scene.get());
  auto* vkFramebuffer = static_cast<vulkan::VulkanFramebuffer*>(framebuffer.get());
  const VkRect2D area{{0, 0}, {kSize, kSize}};
  const VkViewport viewport{0, 0, kSize, kSize, 0, 1};
  const VkClearValue vkClear{};

  // One frame through pentol; answers the seconds spent recording the draws.
  auto pentolFrame = [&] {
    double recording = 0.0;
    // Done ahead of the recording in both paths, so its cost is part of the frame time but not of
    // the recording time.
    scene->commitSegment();
    gpu->recordCommands(
        [&](Commands* commands) {
          RenderPass_t* pass = framebuffer->beginRendering(commands, {}, {});
          framebuffer->nextSubpass(pass, {}, {clear});
          framebuffer->setViewport(pass);
          framebuffer->setScissor(pass);
          // The clock starts after the pass is begun and the viewport and scissor are set, and
          // stops before the pass ends. Only the draw loop is measured, as in directFrame.
          const Clock::time_point drawsStart = Clock::now();
          const std::uint64_t zero = 0;
          // Everything is bound again for each draw although only the push constants change. Each
          // draw thus costs five state calls and the draw itself, and the direct loop must keep
          // the same six for the ratio to mean anything.
          for (int d = 0; d < draws; ++d) {
            pipeline->bind(commands);
            set->bind(commands, pipelineLayout, 0, PipelineBindPoint::Graphics);
            gpu->setPushConstants(commands, pipelineLayout, offsetBlock, &offsets[2 * d]);
            gpu->bindVertexBuffers(commands, 0, 1, &vertices, &zero);
            gpu->bindIndexBuffer(commands, indices, 0, IndexType::Uint16);
            gpu->drawIndexed(commands, 6, 1, 0, 0, 0);
          }
          recording = secondsSince(drawsStart);
          framebuffer->endRendering(pass);
        },
        nullptr, 0);
    // The frame ends when its work is complete, which puts submission and execution into the total
    // and leaves the queue idle for the direct path.
    gpu->flush()->wait();
    gpu->advanceFrame();
    return recording;
  };

  // The same commands on the same objects, recorded directly.
  auto directFrame = [&] {
    scene->commitSegment();
    // Puts cb back into the state where it can be begun again. The pool was created without the
    // flag for resetting single buffers, so the whole pool is reset, which is allowed because the
    // previous frame waited on its fence.
    vkResetCommandPool(device.device, pool, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    VkRenderPassBeginInfo passBegin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    passBegin.renderPass = vkFramebuffer->renderPass().handle();
    passBegin.framebuffer = vkFramebuffer->handle();
    passBegin.renderArea = area;
    passBegin.clearValueCount = 1;
    passBegin.pClearValues = &vkClear;
    vkCmdBeginRenderPass(cb, &passBegin, VK_SUBPASS_CONTENTS_INLINE);
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &area);
    const Clock::time_point drawsStart = Clock::now();
    const VkDeviceSize zero = 0;
    for (int d = 0; d < draws; ++d) {
      vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vkPipeline);
      // The set has one dynamic uniform buffer and so takes exactly one offset: that of the
      // segment committed at the start of this frame. Vulkan wants it as 32 bits.
      const std::uint32_t dynamicOffset = static_cast<std::uint32_t>(vkScene->committedOffset());
      vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vkLayout, 0, 1, &vkSet, 1,
                              &dynamicOffset);
      // Eight bytes are the x and y of this draw. The stage and range must fit what the shared
      // pipeline layout declares.
      vkCmdPushConstants(cb, vkLayout, VK_SHADER_STAGE_VERTEX_BIT, 0, 8, &offsets[2 * d]);
      vkCmdBindVertexBuffers(cb, 0, 1, &vkVertices, &zero);
      vkCmdBindIndexBuffer(cb, vkIndices, 0, VK_INDEX_TYPE_UINT16);
      vkCmdDrawIndexed(cb, 6, 1, 0, 0, 0);
    }
    const double recording = secondsSince(drawsStart);
    vkCmdEndRenderPass(cb);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    vkQueueSubmit(device.queue, 1, &submit, fence);
    // No time limit. Once this returns, cb is no longer in use, so the pool may be reset next
    // time, and the fence can be made ready for another submission.
    vkWaitForFences(device.device, 1, &fence, VK_TRUE, UINT64_MAX);
    vkResetFences(device.device, 1, &fence);
    return recording;
  };

  // The two paths take turns in blocks of frames, so load from elsewhere on
  // the machine falls on both alike. The first frame of each block is not
  // counted: the driver's command memory is slower to fill just after the
  // other path's command pool was in use, whichever path comes second.
  constexpr int kBlock = 6;
  // Sums in seconds, indexed by path: 0 is pentol, 1 is direct.
  double recorded[2] = {0, 0};
  double framed[2] = {0, 0};
  int counted = 0;
  // Round 0 only warms up and counts nothing. Each later round adds 5 counted frames to each path,
  // so the default 30 needs seven rounds, or 42 frames run per path. A request that is not a
  // multiple of 5 is rounded up: 31 gives 35.
  for (int round = 0; counted < frames; ++round) {
    for (int path = 0; path < 2; ++path) {
      for (int frame = 0; frame < kBlock; ++frame) {
        const Clock::time_point start = Clock::now();
        const double recording = path == 0 ? pentolFrame() : directFrame();
        const double total = secondsSince(start);
        if (round > 0 && frame > 0) {
          recorded[path] += recording;
          framed[path] += total;
        }
      }
    }
    if (round > 0) counted += kBlock - 1;
  }
  // Nothing is pending on either object, because the last directFrame waited for its fence.
  vkDestroyFence(device.device, fence, nullptr);
  vkDestroyCommandPool(device.device, pool, nullptr);
  // For example, 30 frames of 1000 draws with 0.015 s of recording give 2,000,000 draws per
  // second, and 1.5 s of whole frames give 20 frames per second.
  const Figures viaPentol{static_cast<double>(draws) * counted / recorded[0], counted / framed[0]};
  const Figures direct{static_cast<double>(draws) * counted / recorded[1], counted / framed[1]};

  std::printf("%d draws per frame, %d frames per path, lavapipe\n", draws, counted);
  std::printf("draws recorded per second: pentol %.0f, direct %.0f, ratio %.3f (target >= 0.9)\n",
              viaPentol.drawsPerSecond, direct.drawsPerSecond,
              viaPentol.drawsPerSecond / direct.drawsPerSecond);
  std::printf("frames per second, submitted to completion: pentol %.1f, direct %.1f, ratio %.3f\n",
              viaPentol.framesPerSecond, direct.framesPerSecond,
              viaPentol.framesPerSecond / direct.framesPerSecond);
  // Release everything, then wait until the device object's teardown (which
  // may run on its worker) is over before the Vulkan device goes.
  pipeline.reset();
  set.reset();
  pipelineLayout.reset();
  program.reset();
  framebuffer.reset();
  renderPass.reset();
  builder.reset();
  view.reset();
  image.reset();
  vertices.reset();
  indices.reset();
  scene.reset();
  std::promise<void> gone;
  std::future<void> done = gone.get_future();
  // Must be set before main lets go of its reference, or the teardown could finish unnoticed.
  gpu->setDestructorCallback([&gone] { gone.set_value(); });
  gpu.reset();
  // Ends only when the callback has run, so a reference to gpu kept elsewhere would leave the
  // bench hanging here. The frame lambdas capture by reference and hold none.
  done.wait();
  return 0;
}
