// Translation tables and arithmetic of the Vulkan implementation that need no device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "pentol/src/rhi/vulkan/barriers.h"
#include "pentol/src/rhi/vulkan/formats.h"
#include "pentol/src/rhi/vulkan/program_binding.h"
#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_memory.h"

namespace {

using namespace vexa::pentol::rhi;
using namespace vexa::pentol::rhi::vulkan;
using Usage = GpuMemoryBarrier::Usage;

// Enumerators 0 to 49 have to convert, each to a different number. Numbers outside that range have
// to come back empty instead of reading past a table.
TEST(Formats, FormatToIntMapsEveryValueToADistinctVulkanFormat) {
  std::set<std::int64_t> seen;
  for (int value = 0; value < 50; ++value) {
    auto vk = formatToInt(static_cast<ImageFormat>(value));
    // Stops the test on an empty result, because the next line dereferences it.
    ASSERT_TRUE(vk) << value;
    seen.insert(*vk);
  }
  // The set drops duplicates, so two formats sharing one number would leave fewer than 50 entries.
  EXPECT_EQ(seen.size(), 50u);
  // Distinct numbers alone would still pass if two entries were swapped, so four positions, the
  // first and the last among them, are pinned to exact values.
  EXPECT_EQ(formatToInt(static_cast<ImageFormat>(0)), 29);
  EXPECT_EQ(formatToInt(static_cast<ImageFormat>(22)), 124);
  EXPECT_EQ(formatToInt(static_cast<ImageFormat>(26)), 158);
  EXPECT_EQ(formatToInt(static_cast<ImageFormat>(49)), 183);
  // 50 is the first number past the end. The negative ones catch a range check that looks at the
  // upper bound alone.
  for (int outside : {50, 51, 1000, -1, -50}) {
    EXPECT_FALSE(formatToInt(static_cast<ImageFormat>(outside))) << outside;
  }
  // Messages name formats as Vulkan does.
  EXPECT_STREQ(formatName(ImageFormat::R8G8B8_UNORM), "VK_FORMAT_R8G8B8_UNORM");
  // Here the enumerator and the Vulkan name agree, while the ASTC name below gains a _BLOCK
  // suffix, so the text can't be made by prefixing the enumerator.
  EXPECT_STREQ(formatName(ImageFormat::D24_UNORM_S8_UINT), "VK_FORMAT_D24_UNORM_S8_UINT");
  EXPECT_STREQ(formatName(ImageFormat::ASTC_12x12_UNORM), "VK_FORMAT_ASTC_12x12_UNORM_BLOCK");
  // An unknown value still yields printable text, so a message can be built from a bad format
  // number.
  EXPECT_STREQ(formatName(static_cast<ImageFormat>(50)), "an unknown format");
}

// Rows 22 to 25 are the depth formats. 21 and 26 are their colour neighbours on either side, which
// catches a range test that is off by one.
TEST(Formats, ClassesAspectsAndAttachmentLayouts) {
  struct Case {
    int format;
    bool depth;
    bool stencil;
    // The three masks differ just for the combined formats 23 and 25: a view takes depth, a
    // barrier names depth and stencil together, and a copy region defaults to stencil. Elsewhere
    // all three are the same single bit.
    VkImageAspectFlags view, barrier, region;
    VkImageLayout attachment;
  };
  constexpr VkImageAspectFlags C = VK_IMAGE_ASPECT_COLOR_BIT, D = VK_IMAGE_ASPECT_DEPTH_BIT,
                               S = VK_IMAGE_ASPECT_STENCIL_BIT;
  const Case cases[] = {
      {21, false, false, C, C, C, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
      {22, true, false, D, D, D, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
      {23, true, true, D, D | S, S, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
      {24, true, false, D, D, D, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
      {25, true, true, D, D | S, S, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL},
      {26, false, false, C, C, C, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
  };
  // Each check prints the format number, since the rows carry no name and a failure would
  // otherwise not say which one it was.
  for (const Case& c : cases) {
    const auto format = static_cast<ImageFormat>(c.format);
    EXPECT_EQ(isDepthFormat(format), c.depth) << c.format;
    EXPECT_EQ(hasStencil(format), c.stencil) << c.format;
    EXPECT_EQ(viewAspect(format), c.view) << c.format;
    EXPECT_EQ(barrierAspect(format), c.barrier) << c.format;
    EXPECT_EQ(defaultRegionAspect(format), c.region) << c.format;
    EXPECT_EQ(attachmentLayout(format), c.attachment) << c.format;
  }
}

// The barrier's last member says whether the source side wrote. True gives write access before and
// read access after; false swaps them. Presenting is the exception, with a destination access of
// 0. The flag also picks layouts for graphics usage: the side that writes gets the attachment
// layout, the side that reads gets the shader-read layout.
TEST(Barriers, ImageUsagesBecomeStagesLayoutsAndAccess) {
  // The shaderStage usage names no stage itself. It is taken from the binding in the barrier's
  // second member, so this one leads to the fragment shader stage and the next one to the compute
  // stage.
  const BindingEntry fragmentBinding{Program::Resource{Program::Fragment, Program::Binding, "tex"},
                                     SpvBinding{}};
  const BindingEntry computeBinding{Program::Resource{Program::Compute, Program::Binding, "img"},
                                    SpvBinding{}};
  struct Case {
    const char* name;
    GpuMemoryBarrier barrier;
    ImageFormat format;
    ImageBarrierInfo expected;
  };
  // For depth formats the attachment stage depends on the direction: the reading side waits at the
  // early fragment tests and the writing side at the late ones. Colour attachments use the colour
  // output stage. Attachment usage keeps the attachment layout on both sides, unlike graphics
  // usage, which moves between attachment and shader-read layouts.
  const Case cases[] = {
      {"depth-stencil attachment to fragment read",
       {nullptr, toPoint(fragmentBinding), Usage::attachment, Usage::shaderStage, true},
       ImageFormat::D24_UNORM_S8_UINT,
       {VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
        VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT,
        VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT}},
      {"undefined to transfer destination",
       {nullptr, nullptr, Usage::undefined, Usage::transferDst, true},
       ImageFormat::R8G8B8A8_UNORM,
       {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
        VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT}},
      {"graphics written then read",
       {nullptr, nullptr, Usage::graphics, Usage::graphics, true},
       ImageFormat::R16G16B16A16_SFLOAT,
       {VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT}},
      {"graphics read then written",
       {nullptr, nullptr, Usage::graphics, Usage::graphics, false},
       ImageFormat::D32_SFLOAT,
       {VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT, VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT,
        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT}},
      {"depth attachment read then written",
       {nullptr, nullptr, Usage::attachment, Usage::attachment, false},
       ImageFormat::D16_UNORM,
       {VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
        VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
        VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT}},
      {"colour attachment to present",
       {nullptr, nullptr, Usage::attachment, Usage::present, true},
       ImageFormat::B8G8R8A8_SRGB,
       {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
        VK_ACCESS_MEMORY_WRITE_BIT, 0, VK_IMAGE_ASPECT_COLOR_BIT}},
      {"compute write to compute-stage read",
       {nullptr, toPoint(computeBinding), Usage::computeWrite, Usage::shaderStage, true},
       ImageFormat::R32_SFLOAT,
       {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_MEMORY_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT}},
      {"transfer source to vertex read",
       {nullptr, nullptr, Usage::transferSrc, Usage::vertex, false},
       ImageFormat::R8_UNORM,
       {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_IMAGE_ASPECT_COLOR_BIT}},
  };
  // Members are compared one at a time, so a failure shows which part of the translation is off as
  // well as the row's name.
  for (const Case& c : cases) {
    const ImageBarrierInfo got = translateImageBarrier(c.barrier, c.format);
    EXPECT_EQ(got.srcStage, c.expected.srcStage) << c.name;
    EXPECT_EQ(got.dstStage, c.expected.dstStage) << c.name;
    EXPECT_EQ(got.oldLayout, c.expected.oldLayout) << c.name;
    EXPECT_EQ(got.newLayout, c.expected.newLayout) << c.name;
    EXPECT_EQ(got.srcAccess, c.expected.srcAccess) << c.name;
    EXPECT_EQ(got.dstAccess, c.expected.dstAccess) << c.name;
    EXPECT_EQ(got.aspect, c.expected.aspect) << c.name;
  }
}

// Buffers have no layout, and their access bits name the exact kind of use instead of the general
// memory read and write used for images. Vertex usage differs too: for a buffer it means the
// vertex input stage, for an image the vertex shader stage.
TEST(Barriers, BufferUsagesBecomeStagesAndAccess) {
  const BindingEntry vertexBinding{Program::Resource{Program::Vertex, Program::Binding, "ssbo"},
                                   SpvBinding{}};
  struct Case {
    Usage src, dst;
    // Set just in the row whose destination is shaderStage, which reads its stage from the
    // binding; the other rows pass null.
    const Point_t* dstBinding;
    BufferBarrierInfo expected;
  };
  // Compute writes and shader-stage use both carry shader read and write access together, because
  // the usage alone doesn't say which of the two the shader does.
  const Case cases[] = {
      {Usage::transferDst, Usage::vertex, nullptr,
       {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT,
        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT}},
      {Usage::computeWrite, Usage::indirect, nullptr,
       {VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_DRAW_INDIRECT_BIT,
        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
        VK_ACCESS_INDIRECT_COMMAND_READ_BIT}},
      {Usage::transferSrc, Usage::shaderStage, toPoint(vertexBinding),
       {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
        VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT}},
  };
  for (const Case& c : cases) {
    // Both values of the flag must give the same answer, so each row runs twice against one
    // expectation.
    for (bool writes : {true, false}) {  // srcWrites plays no part for buffers
      const BufferBarrierInfo got =
          translateBufferBarrier({nullptr, c.dstBinding, c.src, c.dst, writes});
      EXPECT_EQ(got.srcStage, c.expected.srcStage);
      EXPECT_EQ(got.dstStage, c.expected.dstStage);
      EXPECT_EQ(got.srcAccess, c.expected.srcAccess);
      EXPECT_EQ(got.dstAccess, c.expected.dstAccess);
    }
  }
}

// The refusals print on standard output; the death tests look at standard error.
template <typename F>
void withStdoutOnStderr(F&& f) {
  // Text already buffered has to leave through the old descriptor first; otherwise it would come
  // out on standard error and mix with the message being matched.
  std::fflush(stdout);
  // The redirection is never undone. That does no harm here because the death tests run this
  // function in a child process that ends with the statement.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  f();
}

TEST(BarriersDeathTest, RefusedUsagesEndTheProcess) {
  // The threadsafe style starts the test program afresh for the child instead of continuing in a
  // forked copy, which would have lost the parent's other threads while keeping the locks they
  // held.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // To pass, the child has to end with a failure status and print matching text. The text is a
  // regular expression, so its full stops match any character.
  EXPECT_DEATH(withStdoutOnStderr([] {
                 translateImageBarrier({nullptr, nullptr, Usage::indirect, Usage::graphics, true},
                                       ImageFormat::R8G8B8A8_UNORM);
               }),
               "ERROR: FATAL: Tried to use indirect as image barrier usage. This is only for "
               "buffers");
  // Undefined is accepted as the source of an image barrier, as the table above shows, but not as
  // the destination: Vulkan does not allow a transition into the undefined layout.
  EXPECT_DEATH(withStdoutOnStderr([] {
                 translateImageBarrier({nullptr, nullptr, Usage::graphics, Usage::undefined, true},
                                       ImageFormat::R8G8B8A8_UNORM);
               }),
               "ERROR: GpuMemoryBarrier::Usage::undefined is not supported for destination");
  // Undefined is refused along with the two image-only usages and ends in the same message,
  // although the text doesn't mention it.
  for (Usage refused : {Usage::attachment, Usage::present, Usage::undefined}) {
    EXPECT_DEATH(withStdoutOnStderr([refused] {
                   translateBufferBarrier({nullptr, nullptr, Usage::transferSrc, refused, true});
                 }),
                 "ERROR: Fatal: Buffers cannot be used as present/attachment");
  }
}

// Without host access the lowest allowed type wins. With it, the last allowed type that is both
// coherent and cached is preferred, then the first coherent one, then the first allowed one.
TEST(MemoryTypes, ChoiceFollowsTheHostAccessRule) {
  constexpr std::uint32_t L = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
                          V = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,
                          Co = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                          Ca = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  struct Case {
    // Bit i permits types[i]. In 0b1110 type 0 is ruled out; types 1 and 3 are both coherent but
    // neither is cached, so the first of them, 1, is chosen.
    std::uint32_t bits;
    std::vector<std::uint32_t> types;
    bool host;
    // Empty when no set bit falls on an entry of the list. 0b100 asks for type 2 where the list
    // holds just types 0 and 1.
    std::optional<std::uint32_t> expected;
  };
  // The fourth row has two coherent and cached types, 1 and 3, and expects 3, so a search that
  // stops at the first match fails there.
  const Case cases[] = {
      {0b111, {L, V | Co, V | Co | Ca}, false, 0u},
      {0b110, {L, V | Co, V | Co | Ca}, false, 1u},
      {0b111, {L, V | Co, V | Co | Ca}, true, 2u},           // coherent and cached wins
      {0b1111, {L, V | Co | Ca, V | Co, V | Co | Ca}, true, 3u},  // the last such type
      {0b111, {L, V, V | Co}, true, 2u},                     // first coherent type
      {0b1110, {L, V | Co, V, V | Co}, true, 1u},
      {0b011, {L, V}, true, 0u},                             // first allowed type
      {0, {L, V}, true, std::nullopt},
      {0b100, {L, V}, false, std::nullopt},                  // bits beyond the list
      {0b1, {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseMemoryType(c.bits, c.types, c.host), c.expected)
        << "bits " << c.bits << " host " << c.host;
  }
}

// Zero sizes choose the image type: no height makes it 1D, no depth makes it 2D, and a depth makes
// it 3D. Vulkan wants an extent of at least 1 in each direction, so the zeros turn into ones: 64,
// 0, 0 becomes 64 by 1 by 1.
TEST(ImageDescription, TypeFlagsAndExtentFollowTheLayout) {
  struct Case {
    // Written as format, width, height, depth, layers, mip levels and one further member. A 3D
    // image also gets the flag that lets its slices be viewed as 2D layers.
    ImageLayout layout;
    bool cubeMap;  // the usage option
    VkImageType type;
    VkImageCreateFlags flags;
    VkExtent3D extent;
  };
  const ImageFormat f = ImageFormat::R8G8B8A8_UNORM;
  // Only images asked for as cube maps are cube compatible: six square
  // layers alone are a plain array.
  const Case cases[] = {
      {{f, 64, 0, 0, 1, 1, 1}, false, VK_IMAGE_TYPE_1D, 0, {64, 1, 1}},
      {{f, 64, 64, 0, 6, 1, 1}, true, VK_IMAGE_TYPE_2D, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, {64, 64, 1}},
      {{f, 64, 64, 0, 12, 1, 1}, true, VK_IMAGE_TYPE_2D, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT, {64, 64, 1}},
      {{f, 64, 64, 0, 6, 1, 1}, false, VK_IMAGE_TYPE_2D, 0, {64, 64, 1}},
      {{f, 64, 64, 0, 12, 1, 1}, false, VK_IMAGE_TYPE_2D, 0, {64, 64, 1}},
      {{f, 64, 32, 0, 6, 1, 1}, false, VK_IMAGE_TYPE_2D, 0, {64, 32, 1}},
      {{f, 64, 64, 0, 1, 1, 1}, false, VK_IMAGE_TYPE_2D, 0, {64, 64, 1}},
      {{f, 16, 16, 4, 1, 1, 1}, false, VK_IMAGE_TYPE_3D, VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT, {16, 16, 4}},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so nothing but the cube map option differs from the defaults.
    Image::Usage usage;
    usage.cubeMap = c.cubeMap;
    const VkImageCreateInfo info = describeImage(c.layout, usage);
    EXPECT_EQ(info.imageType, c.type);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.extent.width, c.extent.width);
    EXPECT_EQ(info.extent.height, c.extent.height);
    EXPECT_EQ(info.extent.depth, c.extent.depth);
    EXPECT_EQ(info.arrayLayers, static_cast<std::uint32_t>(c.layout.layers));
  }
  Image::Usage storageHost;
  storageHost.storage = true;
  storageHost.hostAccess = true;
  // Host access needs linear tiling, where the host can address texels directly. The
  // preinitialized layout lets texels written by the host survive the first transition; leaving
  // the undefined layout may discard them.
  const VkImageCreateInfo info = describeImage({f, 4, 4, 0, 1, 1, 1}, storageHost);
  EXPECT_EQ(info.tiling, VK_IMAGE_TILING_LINEAR);
  EXPECT_EQ(info.initialLayout, VK_IMAGE_LAYOUT_PREINITIALIZED);
  // Views of another format of the class: mutable, beside the shape's own flags.
  Image::Usage mutableCube;
  mutableCube.cubeMap = true;
  mutableCube.mutableFormat = true;
  // The cast gives both sides the same unsigned type: combining two flag enumerators yields a
  // signed integer.
  EXPECT_EQ(describeImage({f, 64, 64, 0, 6, 1, 1}, mutableCube).flags,
            static_cast<VkImageCreateFlags>(VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT | VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT));
}

// Sampled colour images also get both transfer bits. Depth formats and transient images don't, nor
// does a usage that turns impliedTransfer off. The transient bit appears just beside an
// attachment, as Vulkan forbids it together with sampling.
TEST(ImageDescription, UsageBits) {
  // Builds a usage inside a table row: the callback changes a default usage by reference and the
  // result is returned.
  auto usage = [](auto&& set) {
    Image::Usage u;
    set(u);
    return u;
  };
  constexpr VkImageUsageFlags T = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  struct Case {
    const char* name;
    Image::Usage usage;
    ImageFormat format;
    VkImageUsageFlags expected;
  };
  const Case cases[] = {
      {"sampled colour", usage([](auto& u) { u.sampled = true; }), ImageFormat::R8G8B8A8_UNORM,
       VK_IMAGE_USAGE_SAMPLED_BIT | T},
      {"sampled depth", usage([](auto& u) { u.sampled = true; }), ImageFormat::D16_UNORM,
       VK_IMAGE_USAGE_SAMPLED_BIT},
      {"transient colour attachment",
       usage([](auto& u) { u.attachment = u.transient = true; }), ImageFormat::R8G8B8A8_UNORM,
       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT},
      {"swapchain image",
       usage([](auto& u) { u.sampled = u.attachment = u.inputAttachment = u.transfer = true; }),
       ImageFormat::D24_UNORM_S8_UINT,
       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
           VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT | T},
      {"sampled transient", usage([](auto& u) { u.sampled = u.transient = true; }),
       ImageFormat::R8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT},
      {"sampled storage colour, transfers as named",
       usage([](auto& u) {
         u.sampled = u.storage = u.transferSource = true;
         // The default is true, as the first row gains both transfer bits without asking. With it
         // off, the transfer source requested above is the one transfer bit left.
         u.impliedTransfer = false;
       }),
       ImageFormat::R8G8B8A8_UNORM,
       VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT},
      {"transfer destination alone", usage([](auto& u) { u.transferDestination = true; }),
       ImageFormat::R8G8B8A8_SRGB, VK_IMAGE_USAGE_TRANSFER_DST_BIT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imageUsageFlags(c.usage, c.format), c.expected) << c.name;
  }
}

// Each mip level halves the size, rounding down but never below 1. The first pair is the base
// level and level count, the second the base layer and layer count.
TEST(ImageDescription, ViewLayoutIsReducedByTheBaseMipLevel) {
  const ImageLayout image{ImageFormat::R8G8B8A8_UNORM, 100, 40, 0, 6, 8, 1};
  const ImageLayout second = viewLayout(image, {2, 1}, {1, 2});
  // Level 2 divides by four: 100 becomes 25 and 40 becomes 10.
  EXPECT_EQ(second.width, 25);
  EXPECT_EQ(second.height, 10);
  // A depth of 0 marks a 2D image and must stay 0. Raising it to 1 like the other sizes would
  // change what the layout describes.
  EXPECT_EQ(second.depth, 0);
  EXPECT_EQ(second.mipLevels, 1);
  EXPECT_EQ(second.layers, 2);
  const ImageLayout seventh = viewLayout(image, {7, 1}, {0, 1});
  // 100 and 40 shifted down by seven levels are both 0, so the lower limit of 1 applies.
  EXPECT_EQ(seventh.width, 1);
  EXPECT_EQ(seventh.height, 1);
}

// The last two arguments are the uniform and the storage alignment. A segmented buffer rounds its
// size up to the alignment and holds two such segments; other buffers keep the size asked for.
TEST(BufferShape, SegmentsAreAlignedAndDoubled) {
  Buffer::Usage uniformSegmented;
  uniformSegmented.uniform = uniformSegmented.segmented = true;
  BufferShape shape = shapeBuffer(100, uniformSegmented, 256, 64);
  // 100 rounds up to one unit of 256, and two segments make 512.
  EXPECT_EQ(shape.segmentSize, 256u);
  EXPECT_EQ(shape.vulkanSize, 512u);
  EXPECT_EQ(shape.usage, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);

  Buffer::Usage storageSegmented;
  storageSegmented.storage = storageSegmented.segmented = true;
  // Storage alone aligns to 64, so 100 becomes 128.
  EXPECT_EQ(shapeBuffer(100, storageSegmented, 256, 64).segmentSize, 128u);
  storageSegmented.uniform = true;  // the larger alignment wins
  // The storage alignment would give 320; the uniform one rounds 300 up to 512, which satisfies
  // both.
  EXPECT_EQ(shapeBuffer(300, storageSegmented, 256, 64).segmentSize, 512u);

  Buffer::Usage plain;
  plain.uniform = true;
  // Not segmented, so the alignment of 256 isn't applied and nothing is doubled.
  EXPECT_EQ(shapeBuffer(100, plain, 256, 64).segmentSize, 100u);
  EXPECT_EQ(shapeBuffer(100, plain, 256, 64).vulkanSize, 100u);

  Buffer::Usage host;
  host.hostAccess = true;
  // Host access alone makes a buffer usable at both ends of a copy, as a staging buffer needs.
  EXPECT_EQ(shapeBuffer(8, host, 256, 64).usage,
            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  Buffer::Usage vertex;
  vertex.vertex = true;
  EXPECT_EQ(shapeBuffer(8, vertex, 256, 64).usage,
            VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  // No option set means no usage bits at all: the transfer destination bit comes with the other
  // options and is not a general default.
  EXPECT_EQ(shapeBuffer(8, Buffer::Usage{}, 256, 64).usage, 0u);
}

// Vulkan wants ranges of non-coherent memory to start on a multiple of the atom and to end on one
// too, or at the end of the allocation. The first function widens a mapping to fit this rule, the
// second a flush within that mapping.
TEST(MappedRanges, NonCoherentRangesCoverWholeAtomsInsideTheMapping) {
  constexpr std::uint64_t atom = 64;
  // Coherent memory maps exactly what was asked.
  MemoryRange exact = mappedMemoryRange(100, 200, 0, true, atom, 1024);
  EXPECT_EQ(exact.offset, 100u);
  EXPECT_EQ(exact.size, 100u);
  // Other memory maps whole atoms, never past the allocation.
  MemoryRange widened = mappedMemoryRange(100, 200, 0, false, atom, 1024);
  // 100 rounds down to 64 and 200 rounds up to 256, which leaves 192 bytes.
  EXPECT_EQ(widened.offset, 64u);
  EXPECT_EQ(widened.size, 192u);
  MemoryRange tail = mappedMemoryRange(1000, 1010, 0, false, atom, 1010);
  // 1000 rounds down to 960. 1010 would round up to 1024, past the allocation, so the range stops
  // at 1010 and is 50 bytes long.
  EXPECT_EQ(tail.offset, 960u);
  EXPECT_EQ(tail.size, 50u);

  struct Case {
    std::uint64_t start, end;
    // Counted from start, not from the beginning of the memory. With start 100, region 10 to 20
    // means bytes 110 to 120, which widen to 64 to 128. kEnd stands for everything up to end.
    Buffer::Region region;
    MemoryRange mapped;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;
  };
  // In the last row the region begins at byte 556, beyond the end at 512, so it counts as empty
  // instead of giving a negative length.
  const Case cases[] = {
      // The whole mapping of (256, 512): bytes 256 to 512.
      {256, 512, {0, Buffer::Region::kEnd}, {256, 256}, std::pair<std::uint64_t, std::uint64_t>{256, 256}},
      // Unaligned ranges widen to whole atoms.
      {100, 200, {0, Buffer::Region::kEnd}, {64, 192}, std::pair<std::uint64_t, std::uint64_t>{64, 192}},
      {100, 200, {10, 20}, {64, 192}, std::pair<std::uint64_t, std::uint64_t>{64, 64}},
      // A top past the mapping is cut at its end.
      {256, 512, {0, 1000}, {256, 256}, std::pair<std::uint64_t, std::uint64_t>{256, 256}},
      // The end of a small allocation is not a whole atom: clamp to the mapping.
      {960, 1010, {0, Buffer::Region::kEnd}, {960, 50}, std::pair<std::uint64_t, std::uint64_t>{960, 50}},
      // Empty ranges do nothing.
      {256, 512, {5, 5}, {256, 256}, std::nullopt},
      {256, 512, {300, Buffer::Region::kEnd}, {256, 256}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = flushedMemoryRange(c.start, c.end, c.region, atom, c.mapped);
    // Has to stop the test on a mismatch, since the lines below dereference both results.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.start << " " << c.region.bottom;
    if (got) {
      EXPECT_EQ(got->offset, c.expected->first);
      EXPECT_EQ(got->size, c.expected->second);
      // Holds for clamped ranges as well: the cut shortens the end and leaves the start on an
      // atom.
      EXPECT_EQ(got->offset % atom, 0u);
    }
  }
}

}  // namespace
