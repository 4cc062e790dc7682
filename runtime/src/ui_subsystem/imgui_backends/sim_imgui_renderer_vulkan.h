#pragma once

// The desktop window's renderer of Dear ImGui's draw lists, in Vulkan, inside
// a render pass the caller begins. One renderer exists per process, for the
// ImGui context that is current at Init.
//
// Threads: Init, Shutdown, AddTexture and RemoveTexture run on the thread
// that owns the ImGui context and the descriptor pool; RenderDrawData and the
// font uploads from pixels may run on another one (one at a time), which
// alone records the frames: they touch neither the context nor the pool.
//
// Per frame, RenderDrawData copies every draw list into the host-visible
// vertex and index buffers of one of `ImageCount` frame slots (used in turn,
// grown when a frame needs more), sets the display's scale and translation as
// push constants, turns each command's clip rectangle into a scissor and binds
// the descriptor set that the command's texture id is. A caller that draws
// parts of a frame uploads it once (UploadDrawData) and then records the
// commands it chooses with scissors of its own (RenderDrawItems), as often as
// it needs within that frame's command buffer. Texture ids are
// descriptor sets: the font atlas's own, or user textures made with AddTexture
// from the descriptor pool of the init info. The renderer waits on nothing:
// the caller makes sure that the frame which last used a slot, `ImageCount`
// frames earlier, has completed, and that nothing in flight samples a texture
// it removes or the font texture it rebuilds.
//
// The renderer's own Vulkan calls go through the entry points that
// ImGui_ImplVulkan_LoadFunctions loads (or, without it, those the Vulkan
// loader's vkGetInstanceProcAddr gives for the init info's instance).

#include <vulkan/vulkan.h>

#include <imgui.h>

#include <cstddef>
#include <cstdint>

struct ImGui_ImplVulkan_InitInfo {
  VkInstance Instance = VK_NULL_HANDLE;
  VkPhysicalDevice PhysicalDevice = VK_NULL_HANDLE;
  VkDevice Device = VK_NULL_HANDLE;
  std::uint32_t QueueFamily = 0;
  VkQueue Queue = VK_NULL_HANDLE;
  VkPipelineCache PipelineCache = VK_NULL_HANDLE;
  // Where the font texture's and the user textures' descriptor sets come from.
  VkDescriptorPool DescriptorPool = VK_NULL_HANDLE;
  // The subpass of the render pass given to Init that the renderer draws in.
  std::uint32_t Subpass = 0;
  std::uint32_t MinImageCount = 2;
  // Frame slots of vertex and index buffers.
  std::uint32_t ImageCount = 2;
  VkSampleCountFlagBits MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  const VkAllocationCallbacks* Allocator = nullptr;
  // Told every failing Vulkan result, when set.
  void (*CheckVkResultFn)(VkResult err) = nullptr;
};

// Loads the renderer's Vulkan entry points through `loader`; false when one is
// missing. Call before Init when the renderer must not use the loader linked
// into the process.
bool ImGui_ImplVulkan_LoadFunctions(PFN_vkVoidFunction (*loader)(const char* functionName, void* userData),
                                    void* userData = nullptr);
// Makes the pipeline for `renderPass` and the renderer's other objects; false
// (with nothing left made) on failure. Needs a current ImGui context.
bool ImGui_ImplVulkan_Init(ImGui_ImplVulkan_InitInfo* info, VkRenderPass renderPass);
// Destroys everything the renderer made. Descriptor sets stay in the pool.
void ImGui_ImplVulkan_Shutdown();
// The start of an ImGui frame: nothing to prepare, the buffers are filled
// when the frame's draw data is rendered.
void ImGui_ImplVulkan_NewFrame();
// Records the draw data into `commandBuffer`, inside the render pass; with a
// pipeline given, that one draws instead of the renderer's own.
void ImGui_ImplVulkan_RenderDrawData(ImDrawData* drawData, VkCommandBuffer commandBuffer,
                                     VkPipeline pipeline = VK_NULL_HANDLE);
// The scissor RenderDrawData sets for `command`: its clip rectangle in
// framebuffer pixels, clamped to the framebuffer; false when nothing of it
// is inside.
bool ImGui_ImplVulkan_CommandScissor(const ImDrawData& drawData, const ImDrawCmd& command, VkRect2D& scissor);

// Copies the draw data's vertices and indices into the next frame slot, for
// the RenderDrawItems calls that follow; false when there is nothing to draw
// or the buffers could not grow (RenderDrawItems then records nothing).
bool ImGui_ImplVulkan_UploadDrawData(const ImDrawData* drawData);
// For tests: the next `count` uploads fail, as one whose buffers cannot be
// made does.
void ImGui_ImplVulkan_FailUploadsForTests(int count);
// One command of the uploaded draw data, drawn inside `scissor` (framebuffer
// pixels) instead of its clip rectangle's scissor.
struct ImGui_ImplVulkan_DrawItem {
  int list = 0;
  int command = 0;
  VkRect2D scissor{};
};
// Records the items, in their order, with the renderer's own pipeline, inside
// the render pass; callbacks, commands without a texture and empty scissors
// draw nothing.
void ImGui_ImplVulkan_RenderDrawItems(const ImDrawData* drawData, VkCommandBuffer commandBuffer,
                                      const ImGui_ImplVulkan_DrawItem* items, std::size_t count);

// Makes the font texture of the current atlas and records its upload into
// `commandBuffer`, which the caller submits and waits for before
// DestroyFontUploadObjects; the atlas's texture id (its one descriptor set)
// then names the new texture, and a previous one is retired. On failure
// nothing is recorded and the atlas keeps the texture it had.
bool ImGui_ImplVulkan_CreateFontsTexture(VkCommandBuffer commandBuffer);
// The same from the atlas's RGBA pixels, without the ImGui context: for a
// renderer that draws on another thread than the one that builds the
// frames. The atlas's texture id is the renderer's font descriptor set.
bool ImGui_ImplVulkan_CreateFontsTextureFromPixels(VkCommandBuffer commandBuffer, const unsigned char* pixels,
                                                   int width, int height);
// The font atlas's descriptor set, made at Init (written by the first upload).
VkDescriptorSet ImGui_ImplVulkan_FontDescriptorSet();
// Frees the buffer the font pixels were uploaded from and the font textures
// the last uploads replaced.
void ImGui_ImplVulkan_DestroyFontUploadObjects();

// A user texture: a descriptor set of the image view (sampled through
// `sampler`, in `imageLayout`), usable as an ImTextureID; null on failure.
VkDescriptorSet ImGui_ImplVulkan_AddTexture(VkSampler sampler, VkImageView imageView, VkImageLayout imageLayout);
// Gives a user texture's descriptor set back to the pool (which must allow freeing sets one by one).
void ImGui_ImplVulkan_RemoveTexture(VkDescriptorSet descriptorSet);
// User textures made since Init and not removed.
int ImGui_ImplVulkan_UserTextureCount();
