/*
 * Measures what a plain textured pass costs under Vulkan, and what refilling its source image
 * costs. create() builds a device, two square images, a staging buffer and a pipeline inside a
 * PlainPassDevice, then runs warm-up passes. After that, run() times a draw that samples the
 * source into the output, and fill() times a copy of the kept frame through the staging buffer
 * into the source. Both images rest as colour attachments between submissions, which the barriers
 * in pass() and recordUpload() rely on. run() and fill() dereference the device, so they need a
 * create() that returned true.
 */
#include "plain_pass.h"

#include <sys/resource.h>
#include <vulkan/vulkan.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "rendering/sim_vulkan_pass_pipeline.h"
#include "rendering/sim_vulkan_render_pass.h"

namespace passthrough_bench {

namespace {

// The included text must expand to a list of 32-bit words, because Vulkan takes shader code as
// uint32_t, while codeSize is given in bytes through sizeof.
const std::uint32_t kVertexCode[] = {
#include "passthrough_styling.vert.inc"
};
const std::uint32_t kFragmentCode[] = {
#include "plain_copy.frag.inc"
};

// Four bytes a texel, which the pattern's size and the buffer copy depend on. Being an sRGB
// format, it is decoded to linear when sampled and encoded again when written as an attachment.
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_SRGB;
// One mip level and one layer, matching how makeImage() creates both images. Views and barriers
// share it, so adding levels or layers means changing it too.
constexpr VkImageSubresourceRange kColorRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
// Four x, y pairs in triangle strip order: the first three make one triangle, the last three the
// other. Each vertex takes two floats, the 8-byte stride given to the pipeline.
constexpr float kQuad[8] = {-1.0f, 1.0f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, -1.0f};

}  // namespace

// Every object of the measurement, destroyed in reverse order of creation.
struct PlainPassDevice {
  // Handles start out null so that the destructor can tell how far setUp() got. A new handle needs
  // the same initial value and its own line in the destructor.
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory{};
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
  } source, output;
  VkBuffer buffers[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};  // staging, quad
  VkDeviceMemory bufferMemory[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
  VkDescriptorPool descriptorPool = VK_NULL_HANDLE;
  // Freed together with descriptorPool, so the destructor has no call for it.
  VkDescriptorSet set = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout = VK_NULL_HANDLE;
  VkRenderPass renderPass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  // The staging buffer's mapping and a frame in memory, for the fills.
  void* staging = nullptr;
  // The same bytes as the first upload, kept so that submitFill() has a source in ordinary memory
  // to copy from.
  std::vector<std::uint8_t> frame;

  ~PlainPassDevice() {
    if (device != VK_NULL_HANDLE) {
      // Objects still in use by submitted work must not be destroyed, so the device is drained
      // first.
      vkDeviceWaitIdle(device);
      // Only the staging buffer stays mapped; makeBuffer() unmaps the quad's memory as soon as it
      // is written.
      if (staging != nullptr) vkUnmapMemory(device, bufferMemory[0]);
      // Vulkan's destroy and free calls ignore null handles, so a setUp() that stopped halfway is
      // torn down by the same lines as a complete one.
      vkDestroyPipeline(device, pipeline, nullptr);
      vkDestroyFramebuffer(device, framebuffer, nullptr);
      vkDestroyRenderPass(device, renderPass, nullptr);
      vkDestroyPipelineLayout(device, pipelineLayout, nullptr);
      vkDestroyDescriptorPool(device, descriptorPool, nullptr);
      vkDestroyDescriptorSetLayout(device, setLayout, nullptr);
      vkDestroySampler(device, sampler, nullptr);
      for (int i = 0; i < 2; ++i) {
        vkDestroyBuffer(device, buffers[i], nullptr);
        vkFreeMemory(device, bufferMemory[i], nullptr);
      }
      // The view goes before its image, and the memory last, once nothing is bound to it.
      for (Image* image : {&source, &output}) {
        vkDestroyImageView(device, image->view, nullptr);
        vkDestroyImage(device, image->image, nullptr);
        vkFreeMemory(device, image->memory, nullptr);
      }
      vkDestroyCommandPool(device, pool, nullptr);
      vkDestroyDevice(device, nullptr);
    }
    // Outside the device branch, because setUp() can fail with an instance made but no device. The
    // instance must outlive the device, so it goes last.
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
  }

  // Returns the first memory type that the resource allows and that has all the requested flags,
  // or UINT32_MAX if there is none. With bits 0b110, type 0 is skipped as not allowed; if type 1
  // is only device local and type 2 is host visible and coherent, a request for the latter two
  // returns 2.
  std::uint32_t memoryType(std::uint32_t bits, VkMemoryPropertyFlags flags) const {
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
      if ((bits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
    return UINT32_MAX;
  }

  // Uses the size from the requirements, which may be larger than the size asked for. The
  // UINT32_MAX test comes before the allocation, so the marker for no match never reaches Vulkan
  // as an index.
  bool allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags, VkDeviceMemory& out) const {
    VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = needs.size;
    info.memoryTypeIndex = memoryType(needs.memoryTypeBits, flags);
    return info.memoryTypeIndex != UINT32_MAX && vkAllocateMemory(device, &info, nullptr, &out) == VK_SUCCESS;
  }

  // Creates, binds and fills buffer `which`, 0 or 1; data must hold at least size bytes. On
  // failure the handles made so far stay in the struct for the destructor to release.
  bool makeBuffer(int which, VkDeviceSize size, VkBufferUsageFlags usage, const void* data) {
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = size;
    info.usage = usage;
    if (vkCreateBuffer(device, &info, nullptr, &buffers[which]) != VK_SUCCESS) return false;
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(device, buffers[which], &needs);
    // Coherent memory needs no explicit flush after a memcpy. Both the fill below and the later
    // writes through the staging pointer depend on that.
    if (!allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                  bufferMemory[which]) ||
        vkBindBufferMemory(device, buffers[which], bufferMemory[which], 0) != VK_SUCCESS) {
      return false;
    }
    void* mapped = nullptr;
    if (vkMapMemory(device, bufferMemory[which], 0, size, 0, &mapped) != VK_SUCCESS) return false;
    std::memcpy(mapped, data, size);
    // A memory object cannot be mapped twice at once, so it must be unmapped here before setUp()
    // maps the staging memory again for good.
    vkUnmapMemory(device, bufferMemory[which]);
    return true;
  }

  // Makes a square image with its own memory and view. Memory has to be bound before the view is
  // created. As with makeBuffer(), a failure leaves partial results to the destructor.
  bool makeImage(Image& image, int side, VkImageUsageFlags usage) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = kFormat;
    info.extent = {static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side), 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &image.image) != VK_SUCCESS) return false;
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, image.image, &needs);
    if (!allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, image.memory) ||
        vkBindImageMemory(device, image.image, image.memory, 0) != VK_SUCCESS) {
      return false;
    }
    VkImageViewCreateInfo viewInfo{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    viewInfo.image = image.image;
    viewInfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
    viewInfo.format = kFormat;
    viewInfo.subresourceRange = kColorRange;
    return vkCreateImageView(device, &viewInfo, nullptr, &image.view) == VK_SUCCESS;
  }

  // Hands out a fresh command buffer for a single submission. The caller gives it back through
  // end(), or, as fill() does, submits it, waits and frees it.
  VkCommandBuffer begin() const {
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &alloc, &commands);
    VkCommandBufferBeginInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &info);
    return commands;
  }

  // Blocks until the queue is idle, so on return the images, the buffers and the descriptor set
  // are free to be changed, and the command buffer can be released. pass() counts on this when it
  // rewrites the descriptor set.
  void end(VkCommandBuffer commands) const {
    vkEndCommandBuffer(commands);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    vkQueueWaitIdle(queue);
    vkFreeCommandBuffers(device, pool, 1, &commands);
  }
};

namespace {

using Device = PlainPassDevice;

// Orders accesses to one image and moves it between layouts. oldLayout must be the layout the
// image is really in, or UNDEFINED, which lets its contents be dropped. With equal layouts it is a
// memory dependency alone and the contents stay.
void barrier(VkCommandBuffer commands, VkImage image, VkAccessFlags from, VkAccessFlags to, VkImageLayout oldLayout,
             VkImageLayout newLayout, VkPipelineStageFlags fromStage, VkPipelineStageFlags toStage) {
  VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.srcAccessMask = from;
  b.dstAccessMask = to;
  b.oldLayout = oldLayout;
  b.newLayout = newLayout;
  // One queue does all the work, so there is no ownership to transfer.
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = kColorRange;
  vkCmdPipelineBarrier(commands, fromStage, toStage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Records the staging buffer's copy over the whole source image, which is
// left as a colour attachment, as the frame path leaves its images.
void recordUpload(VkCommandBuffer commands, const Device& d, int side) {
  // Starting from UNDEFINED discards the old texels, which is harmless because the copy covers the
  // whole image. It also lets the same recording serve the first upload and later refills,
  // whatever layout the image is in.
  barrier(commands, d.source.image, 0, VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  // Row length and image height stay zero, which means tightly packed rows: side * 4 bytes each,
  // just as the pattern is laid out.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side), 1};
  vkCmdCopyBufferToImage(commands, d.buffers[0], d.source.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  barrier(commands, d.source.image, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
}

// Builds everything in dependency order and stops at the first failure with a short reason in
// error. It cleans up nothing itself except the shader modules; create() drops the device, whose
// destructor releases the rest. side must be positive and within the device's image limits.
bool setUp(Device& d, int side, std::string& error) {
  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "passthrough_styles_bench";
  app.apiVersion = VK_API_VERSION_1_1;
  VkInstanceCreateInfo instanceInfo{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  instanceInfo.pApplicationInfo = &app;
  if (vkCreateInstance(&instanceInfo, nullptr, &d.instance) != VK_SUCCESS) {
    error = "no Vulkan instance";
    return false;
  }
  std::uint32_t count = 0;
  vkEnumeratePhysicalDevices(d.instance, &count, nullptr);
  std::vector<VkPhysicalDevice> devices(count);
  vkEnumeratePhysicalDevices(d.instance, &count, devices.data());
  // A failed enumeration leaves count at zero and ends here too, before devices[0] is read.
  if (devices.empty()) {
    error = "no Vulkan device";
    return false;
  }
  // The first device is the fallback; the loop replaces it with the first one that reports itself
  // as a CPU implementation, so a software renderer wins over a GPU when both are present.
  d.physical = devices[0];
  for (VkPhysicalDevice candidate : devices) {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(candidate, &properties);
    if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
      d.physical = candidate;
      break;
    }
  }
  // Must come before the first makeImage() or makeBuffer(), since memoryType() searches this
  // table.
  vkGetPhysicalDeviceMemoryProperties(d.physical, &d.memory);
  std::uint32_t familyCount = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &familyCount, nullptr);
  std::vector<VkQueueFamilyProperties> families(familyCount);
  vkGetPhysicalDeviceQueueFamilyProperties(d.physical, &familyCount, families.data());
  std::uint32_t family = UINT32_MAX;
  // The loop condition ends the search at the first graphics family. Graphics queues also support
  // transfers, so this one queue can do the uploads as well.
  for (std::uint32_t i = 0; i < familyCount && family == UINT32_MAX; ++i) {
    if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) family = i;
  }
  if (family == UINT32_MAX) {
    error = "no graphics queue";
    return false;
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queueInfo{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queueInfo.queueFamilyIndex = family;
  queueInfo.queueCount = 1;
  queueInfo.pQueuePriorities = &priority;
  VkDeviceCreateInfo deviceInfo{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  deviceInfo.queueCreateInfoCount = 1;
  deviceInfo.pQueueCreateInfos = &queueInfo;
  if (vkCreateDevice(d.physical, &deviceInfo, nullptr, &d.device) != VK_SUCCESS) {
    error = "no Vulkan device created";
    return false;
  }
  vkGetDeviceQueue(d.device, family, 0, &d.queue);
  VkCommandPoolCreateInfo poolInfo{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  poolInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  poolInfo.queueFamilyIndex = family;
  if (vkCreateCommandPool(d.device, &poolInfo, nullptr, &d.pool) != VK_SUCCESS) {
    error = "no command pool";
    return false;
  }

  // The source: a pattern of colour bands and a grey ramp, uploaded once.
  const std::size_t texels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  std::vector<std::uint8_t> pattern(texels * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = &pattern[(static_cast<std::size_t>(y) * side + x) * 4];
      // Red rises with x and green with y, while blue switches between 0 and 200 in squares of 64
      // texels. For side 1024, x = 512 and y = 0, red is 130560 / 1024 = 127, green is 0, and blue
      // is (8 + 0) & 1 = 0. Red and green stay below 255, as x and y stay below side.
      p[0] = static_cast<std::uint8_t>(x * 255 / side);
      p[1] = static_cast<std::uint8_t>(y * 255 / side);
      p[2] = static_cast<std::uint8_t>(((x / 64 + y / 64) & 1) * 200);
      p[3] = 255;
    }
  }
  if (!d.makeImage(d.source, side, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT) ||
      !d.makeImage(d.output, side, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT) ||
      !d.makeBuffer(0, pattern.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT, pattern.data()) ||
      !d.makeBuffer(1, sizeof(kQuad), VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, kQuad)) {
    error = "images or buffers not made";
    return false;
  }
  {
    // Both images end up where the passes expect them: colour attachments,
    // as the frame path leaves its images.
    VkCommandBuffer commands = d.begin();
    recordUpload(commands, d, side);
    barrier(commands, d.output.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
            VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    // Waits for the upload, so the staging memory can be mapped and written afterwards without
    // racing the copy.
    d.end(commands);
  }

  d.frame = pattern;
  // Mapped once and kept, so that the time fill() reports has no map or unmap calls in it.
  if (vkMapMemory(d.device, d.bufferMemory[0], 0, pattern.size(), 0, &d.staging) != VK_SUCCESS) {
    error = "staging buffer not mapped";
    return false;
  }

  VkSamplerCreateInfo samplerInfo{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  // Mipmap and LOD fields stay zero, which suits images with a single level.
  samplerInfo.magFilter = samplerInfo.minFilter = VK_FILTER_LINEAR;
  samplerInfo.addressModeU = samplerInfo.addressModeV = samplerInfo.addressModeW =
      VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  samplerInfo.maxAnisotropy = 1.0f;
  if (vkCreateSampler(d.device, &samplerInfo, nullptr, &d.sampler) != VK_SUCCESS) {
    error = "no sampler";
    return false;
  }
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo setLayoutInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  setLayoutInfo.bindingCount = 1;
  setLayoutInfo.pBindings = &binding;
  const VkDescriptorPoolSize poolSize{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1};
  VkDescriptorPoolCreateInfo descriptorPoolInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // Room for one set only. pass() rewrites that set in place instead of allocating another.
  descriptorPoolInfo.maxSets = 1;
  descriptorPoolInfo.poolSizeCount = 1;
  descriptorPoolInfo.pPoolSizes = &poolSize;
  if (vkCreateDescriptorSetLayout(d.device, &setLayoutInfo, nullptr, &d.setLayout) != VK_SUCCESS ||
      vkCreateDescriptorPool(d.device, &descriptorPoolInfo, nullptr, &d.descriptorPool) != VK_SUCCESS) {
    error = "no descriptor set layout or pool";
    return false;
  }
  VkDescriptorSetAllocateInfo setInfo{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  setInfo.descriptorPool = d.descriptorPool;
  setInfo.descriptorSetCount = 1;
  setInfo.pSetLayouts = &d.setLayout;
  VkPipelineLayoutCreateInfo layoutInfo{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  layoutInfo.setLayoutCount = 1;
  layoutInfo.pSetLayouts = &d.setLayout;
  if (vkAllocateDescriptorSets(d.device, &setInfo, &d.set) != VK_SUCCESS ||
      vkCreatePipelineLayout(d.device, &layoutInfo, nullptr, &d.pipelineLayout) != VK_SUCCESS) {
    error = "no descriptor set or pipeline layout";
    return false;
  }

  // The styling passes' own render pass: the output loaded and kept, a
  // colour attachment before and after.
  if (tessaly::createLoadedColorRenderPass(d.device, kFormat, &d.renderPass) != VK_SUCCESS) {
    error = "no render pass";
    return false;
  }
  // Tied to the output's view and size, so a different side needs a new framebuffer along with new
  // images.
  VkFramebufferCreateInfo framebufferInfo{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  framebufferInfo.renderPass = d.renderPass;
  framebufferInfo.attachmentCount = 1;
  framebufferInfo.pAttachments = &d.output.view;
  framebufferInfo.width = framebufferInfo.height = static_cast<std::uint32_t>(side);
  framebufferInfo.layers = 1;
  if (vkCreateFramebuffer(d.device, &framebufferInfo, nullptr, &d.framebuffer) != VK_SUCCESS) {
    error = "no framebuffer";
    return false;
  }

  VkShaderModule modules[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkShaderModuleCreateInfo moduleInfo{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  moduleInfo.codeSize = sizeof(kVertexCode);
  moduleInfo.pCode = kVertexCode;
  vkCreateShaderModule(d.device, &moduleInfo, nullptr, &modules[0]);
  moduleInfo.codeSize = sizeof(kFragmentCode);
  moduleInfo.pCode = kFragmentCode;
  vkCreateShaderModule(d.device, &moduleInfo, nullptr, &modules[1]);
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = modules[0];
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = modules[1];
  stages[1].pName = "main";
  // The module handles are tested in place of the return codes, and the short circuit keeps a null
  // module out of pipeline creation. The 8 is the vertex stride in bytes, two floats as in kQuad.
  const bool built = modules[0] != VK_NULL_HANDLE && modules[1] != VK_NULL_HANDLE &&
                     tessaly::createUnblendedPassPipeline(d.device, stages, 8, VK_FORMAT_R32G32_SFLOAT,
                                                          VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, d.pipelineLayout,
                                                          d.renderPass, &d.pipeline) == VK_SUCCESS;
  // A finished pipeline no longer needs its modules. Destroying them before built is checked
  // covers the failure path too, which matters as they are locals the destructor knows nothing
  // about.
  vkDestroyShaderModule(d.device, modules[0], nullptr);
  vkDestroyShaderModule(d.device, modules[1], nullptr);
  if (!built) {
    error = "no pipeline";
    return false;
  }
  return true;
}

// One unstyled pass, recorded, submitted and waited for as a styling pass is.
void pass(const Device& d, int side) {
  // The layout named here is the one the source will have during the draw, set by the second
  // barrier below, not the one it has now.
  const VkDescriptorImageInfo image{d.sampler, d.source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = d.set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = &image;
  // Updating a set that pending work uses is not allowed. Earlier passes waited in end() and
  // fill() waits before returning, so the set is idle here.
  vkUpdateDescriptorSets(d.device, 1, &write, 0, nullptr);
  const std::uint32_t extent = static_cast<std::uint32_t>(side);
  VkCommandBuffer commands = d.begin();
  // The layout does not change, so this only makes the coming attachment accesses wait for earlier
  // work on the output.
  barrier(commands, d.output.image, VK_ACCESS_SHADER_READ_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
  // Expects the source as a colour attachment, the state that recordUpload() and the end of the
  // previous pass leave it in. The fragment shader waits until the transition is done.
  barrier(commands, d.source.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
  VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  begin.renderPass = d.renderPass;
  begin.framebuffer = d.framebuffer;
  begin.renderArea = {{0, 0}, {extent, extent}};
  vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
  // Size is not among the pipeline's creation arguments; viewport and scissor are recorded with
  // each pass and cover the whole output.
  const VkViewport viewport{0.0f, 0.0f, static_cast<float>(side), static_cast<float>(side), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {extent, extent}};
  vkCmdSetViewport(commands, 0, 1, &viewport);
  vkCmdSetScissor(commands, 0, 1, &scissor);
  vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipelineLayout, 0, 1, &d.set, 0, nullptr);
  const VkDeviceSize offset = 0;
  vkCmdBindVertexBuffers(commands, 0, 1, &d.buffers[1], &offset);
  vkCmdDraw(commands, 4, 1, 0, 0);
  vkCmdEndRenderPass(commands);
  // Puts the source back into the layout the next pass names as its old one. Without this, a
  // second pass in a row would start from the wrong layout.
  barrier(commands, d.source.image, VK_ACCESS_SHADER_READ_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  barrier(commands, d.output.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
  d.end(commands);
}

// The runtime's fill of an eye image: the frame into the staging buffer, the
// whole image overwritten from it and left as a colour attachment. Returns
// the command buffer submitted; the caller waits for it.
VkCommandBuffer submitFill(const Device& d, int side) {
  // Overwrites the staging memory directly, so no earlier copy from it may still be running. Host
  // writes made before vkQueueSubmit are visible to the submitted commands, hence the copy comes
  // first.
  std::memcpy(d.staging, d.frame.data(), d.frame.size());
  VkCommandBuffer commands = d.begin();
  recordUpload(commands, d, side);
  // Ends and submits by hand instead of through end(), which would also wait and so merge the two
  // times that fill() reports separately.
  vkEndCommandBuffer(commands);
  VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &commands;
  vkQueueSubmit(d.queue, 1, &submit, VK_NULL_HANDLE);
  return commands;
}

// User plus system time of the whole process, all threads included. The microseconds are summed
// before dividing, so 1 s 250000 us of user and 0 s 900000 us of system time give 1 + 1.15 = 2.15.
double processorSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

UnstyledPass::UnstyledPass() = default;
// Defined here, where PlainPassDevice is complete, because deleting what device_ owns needs the
// full type.
UnstyledPass::~UnstyledPass() = default;

bool UnstyledPass::create(int side, std::string& error) {
  // Assigning over an earlier device destroys it first, before setUp() starts on the new one.
  device_ = std::make_unique<PlainPassDevice>();
  side_ = side;
  if (!setUp(*device_, side, error)) {
    // Runs the destructor on whatever setUp() managed to build and leaves device_ null.
    device_.reset();
    return false;
  }
  // Ten untimed passes, so that one-off costs of the first submissions fall outside what run()
  // measures.
  for (int i = 0; i < 10; ++i) pass(*device_, side_);
  return true;
}

// Returns wall milliseconds for recording, submitting and waiting, and puts processor milliseconds
// in cpuMs. The latter counts all threads of the process, so with a multithreaded software
// renderer it can exceed the wall time: four threads busy for 5 ms give about 20.
double UnstyledPass::run(double& cpuMs) {
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processorSeconds();
  pass(*device_, side_);
  cpuMs = (processorSeconds() - cpuStart) * 1000.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0;
}

// Returns the milliseconds spent on the memory copy, recording and submission, and puts the wait
// that follows in deviceMs. The device may start before the submit call returns, so deviceMs is
// the remaining wait rather than the exact execution time.
double UnstyledPass::fill(double& deviceMs) {
  const auto start = std::chrono::steady_clock::now();
  VkCommandBuffer commands = submitFill(*device_, side_);
  const auto submitted = std::chrono::steady_clock::now();
  vkQueueWaitIdle(device_->queue);
  deviceMs = std::chrono::duration<double>(std::chrono::steady_clock::now() - submitted).count() * 1000.0;
  // Only allowed once the queue is idle, as a pending command buffer must not be freed. The second
  // clock reading is already taken, so the release is in neither result.
  vkFreeCommandBuffers(device_->device, device_->pool, 1, &commands);
  return std::chrono::duration<double>(submitted - start).count() * 1000.0;
}

}  // namespace passthrough_bench
