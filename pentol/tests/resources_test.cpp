// Memory, images and buffers on a real device: pixels and bytes read back.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <unistd.h>

#include "pentol/src/rhi/vulkan/vulkan_buffer.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_spy.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using vexa::pentol::rhi::vulkan::VulkanBuffer;
using vexa::pentol::rhi::vulkan::VulkanImage;
using vexa::pentol::rhi::vulkan::VulkanImageView;
using Usage = GpuMemoryBarrier::Usage;
// Used as the upper bound of a region, kEnd stands for the end of the buffer, so {0, kEnd} covers
// it whole, whatever its size. It does not make a start valid: MappingsCopiesAndFills maps {256,
// kEnd} of a 256-byte buffer and expects a refusal.
constexpr std::uint64_t kEnd = Buffer::Region::kEnd;

// The transfer flag is what lets the tests clear, blit and copy these images. Flags not set here
// keep the defaults of Image::Usage, and callers such as DeferredMemoryIsBoundByTheCaller add
// their own to the returned copy.
Image::Usage sampledTransfer() {
  Image::Usage usage;
  usage.sampled = true;
  usage.transfer = true;
  return usage;
}

Buffer::Usage hostBuffer() {
  Buffer::Usage usage;
  usage.hostAccess = true;
  return usage;
}

// The braces value-initialise the struct, so nothing outside the four colour components is left
// indeterminate when it reaches clear.
ClearValues colour(float r, float g, float b, float a) {
  ClearValues value{};
  value.color[0] = r;
  value.color[1] = g;
  value.color[2] = b;
  value.color[3] = a;
  return value;
}

// Sets just the extent. The buffer offset, image offset, mip level and layer stay at their
// defaults, and the tests count on those meaning the start of the buffer and of the image: they
// index the result as row * width + column from word 0.
BufferImageCopyRange wholeImage(std::uint32_t width, std::uint32_t height) {
  BufferImageCopyRange range;
  range.image.width = width;
  range.image.height = height;
  return range;
}

// Reads the first count 32-bit words of a host-accessible buffer. The caller must have waited for
// the device work that fills it, and the buffer must hold at least count * 4 bytes, because the
// memcpy checks nothing. A failed mapping is recorded as a test failure and gives an empty vector.
std::vector<std::uint32_t> readBack(Buffer& buffer, std::size_t count) {
  auto mapping = buffer.map({0, kEnd});
  // EXPECT and not ASSERT, because gtest's fatal assertions return void and cannot stand in a
  // function that returns a value. The explicit return below does the stopping.
  EXPECT_TRUE(mapping);
  if (!mapping) return {};
  // Memory that is not host coherent may still show old bytes to the CPU after the device has
  // written. The invalidate has to come before the memcpy.
  mapping->invalidate({0, kEnd});
  std::vector<std::uint32_t> words(count);
  std::memcpy(words.data(), mapping->address, count * 4);
  return words;
}

// The bool parameter goes straight into the timelineSemaphore option of the device, so every
// TEST_P of this fixture runs once with it and once without and must give the same results both
// times.
class Resources : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Device creation may print, and the tests compare captured stdout exactly. gtest allows one
    // capture at a time, so this one is closed before a test body opens its own.
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = GetParam()});
    testing::internal::GetCapturedStdout();
    // A fatal failure in SetUp makes gtest skip the test body, which is why rhi() can dereference
    // the pointer without a check.
    ASSERT_TRUE(gpu_->rhi);
  }
  vexa::pentol::rhi::vulkan::VulkanRhi& rhi() { return *gpu_->rhi; }
  std::unique_ptr<Gpu> gpu_;
};

TEST_P(Resources, AClearedImageCopiedToABufferReadsBackTheClearColour) {
  auto image = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 16, 8, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr);
  auto buffer = rhi().createBuffer(16 * 8 * 4, hostBuffer());
  ASSERT_TRUE(image && buffer);
  const BufferImageCopyRange range = wholeImage(16, 8);
  rhi().recordCommands(
      [&](Commands* commands) {
        image->clear(commands, colour(1.0f, 0.0f, 1.0f, 1.0f));
        // The copy reads the image as a transfer source, so the clear has to be finished and the
        // image moved to that state first. The last argument is false here, while the barriers
        // that follow a copy or a blit pass true.
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                              Usage::transferSrc, false});
        image->copyToBuffer(commands, buffer, &range, 1);
      },
      nullptr, 0);
  // The commands above are only recorded. Waiting on the flushed work before mapping makes sure
  // that the copy has reached the buffer.
  rhi().flush()->wait();
  for (std::uint32_t pixel : readBack(*buffer, 16 * 8)) {
    ASSERT_EQ(pixel, 0xFFFF00FFu);  // R, G, B, A bytes: 255, 0, 255, 255
  }
}

// One copy call carries 65 one-texel regions in each direction. The way back mirrors the buffer
// offsets, so a region that is dropped, repeated or paired with the wrong texel shows up as a
// wrong word at a known place.
TEST_P(Resources, SixtyFiveRegionsTravelThroughAnImageAndBack) {
  constexpr std::uint32_t kCount = 65;
  auto image = rhi().createImage({ImageFormat::R32_UINT, kCount, 1, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr);
  auto source = rhi().createBuffer(kCount * 4, hostBuffer());
  auto target = rhi().createBuffer(kCount * 4, hostBuffer());
  ASSERT_TRUE(image && source && target);
  {
    auto mapping = source->map({0, kEnd});
    auto* words = static_cast<std::uint32_t*>(mapping->address);
    for (std::uint32_t i = 0; i < kCount; ++i) words[i] = 1000 + i;
    // Pushes the CPU's writes out to memory that is not host coherent. It has to happen while the
    // mapping is still alive, before the block ends and the device reads the buffer.
    mapping->flush({0, kEnd});
  }
  // Texel i comes from word i, and goes back to word 64 - i.
  std::vector<BufferImageCopyRange> in(kCount);
  std::vector<BufferImageCopyRange> out(kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Offsets are in bytes, and an R32_UINT texel takes four. Texel 0 is read from byte 0 and
    // written back to byte 256; texel 64 is read from byte 256 and written back to byte 0.
    in[i].bufferOffset = i * 4;
    in[i].image.x = static_cast<std::int32_t>(i);
    in[i].image.width = in[i].image.height = 1;
    out[i] = in[i];
    out[i].bufferOffset = (kCount - 1 - i) * 4;
  }
  rhi().recordCommands(
      [&](Commands* commands) {
        // Undefined as the old state means that nothing in the image has to be kept. That is right
        // for a new image whose 65 texels are all written by the next copy.
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::undefined,
                                              Usage::transferDst, true});
        source->copyToImage(commands, image, in.data(), in.size());
        // Without this barrier between the two copies the second could read texels that the first
        // has not written yet.
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferDst,
                                              Usage::transferSrc, true});
        image->copyToBuffer(commands, target, out.data(), out.size());
        image->copyToBuffer(commands, target, out.data(), 0);  // nothing
      },
      nullptr, 0);
  rhi().flush()->wait();
  const std::vector<std::uint32_t> words = readBack(*target, kCount);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Word 64 must hold 1000 and word 0 must hold 1064. A copy that ignored the buffer offsets
    // would leave the words in their rising order and fail here.
    EXPECT_EQ(words[kCount - 1 - i], 1000 + i);
  }
}

// The source is one solid red, so the expected pixels do not depend on how the blit filters when
// it stretches 4 texels over 6. What is tested is where the destination region ends.
TEST_P(Resources, BlitScalesIntoTheDestinationRegion) {
  auto small = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 4, 4, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr);
  auto large = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr);
  auto buffer = rhi().createBuffer(8 * 8 * 4, hostBuffer());
  ASSERT_TRUE(small && large && buffer);
  ImageRange from;
  from.width = from.height = 4;
  ImageRange to;
  to.width = to.height = 6;  // the top-left 6 x 6 of the large image
  const BufferImageCopyRange range = wholeImage(8, 8);
  rhi().recordCommands(
      [&](Commands* commands) {
        small->clear(commands, colour(1.0f, 0.0f, 0.0f, 1.0f));
        large->clear(commands, colour(0.0f, 0.0f, 1.0f, 1.0f));
        small->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                              Usage::transferSrc, false});
        // The old state is graphics and not undefined because the blue of the clear must survive:
        // the pixels outside the 6 x 6 region are checked below.
        large->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                              Usage::transferDst, false});
        small->blit(commands, large, from, to, 0);
        large->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferDst,
                                              Usage::transferSrc, true});
        large->copyToBuffer(commands, buffer, &range, 1);
      },
      nullptr, 0);
  rhi().flush()->wait();
  const std::vector<std::uint32_t> pixels = readBack(*buffer, 64);
  // Pixels are little-endian words with red in the lowest byte. Index 45 is pixel (5, 5), the last
  // corner inside the region, index 54 is (6, 6), the first outside on the diagonal, and index 56
  // is (0, 7), below the region.
  EXPECT_EQ(pixels[0], 0xFF0000FFu);            // red
  EXPECT_EQ(pixels[5 * 8 + 5], 0xFF0000FFu);    // red, inside the 6 x 6
  EXPECT_EQ(pixels[6 * 8 + 6], 0xFFFF0000u);    // blue
  EXPECT_EQ(pixels[7 * 8 + 0], 0xFFFF0000u);    // blue
}

// With memoryDeferred the order is fixed: create the image, ask for its size, allocate, bind, and
// only then record commands that use it. The null bind in the middle has to leave the image
// unbound, so that the real bind can still follow.
TEST_P(Resources, DeferredMemoryIsBoundByTheCaller) {
  Image::Usage usage = sampledTransfer();
  usage.memoryDeferred = true;
  auto image = std::static_pointer_cast<VulkanImage>(
      rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 8, 8, 0, 1, 1, 1}, usage, nullptr));
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->memory());
  const std::uint64_t size = image->memorySizeRequired();
  // The device may pad or align an optimally tiled image, so 256 bytes of pixels are a lower bound
  // and not the exact size.
  EXPECT_GE(size, 8u * 8u * 4u);

  testing::internal::CaptureStdout();
  image->bindMemory(nullptr, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: VulkanImage::bindMemory: invalid memory\n");
  EXPECT_FALSE(image->memory());

  auto memory = rhi().createMemory(0, size);
  ASSERT_TRUE(memory);
  image->bindMemory(memory, 0);
  EXPECT_EQ(image->memory(), memory);

  auto buffer = rhi().createBuffer(8 * 8 * 4, hostBuffer());
  const BufferImageCopyRange range = wholeImage(8, 8);
  rhi().recordCommands(
      [&](Commands* commands) {
        image->clear(commands, colour(0.0f, 1.0f, 0.0f, 1.0f));
        image->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::graphics,
                                              Usage::transferSrc, false});
        image->copyToBuffer(commands, buffer, &range, 1);
      },
      nullptr, 0);
  rhi().flush()->wait();
  EXPECT_EQ(readBack(*buffer, 1)[0], 0xFF00FF00u);
}

TEST_P(Resources, ViewsDescribeTheirMipLevelAndKeepTheImage) {
  // 100 x 40 has seven levels (100, 50, 25, 12, 6, 3, 1 texels wide).
  auto image = rhi().createImage({ImageFormat::R8G8B8A8_UNORM, 100, 40, 0, 2, 7, 1},
                                 sampledTransfer(), nullptr);
  ASSERT_TRUE(image);
  // The first pair selects mip levels and the second array layers, each as first and count. Level
  // 2 of 100 x 40 is 25 x 10, each side halved twice. The view takes the second of the two layers.
  auto view = image->createView(Image::View::Type2D, {2, 1}, {1, 1});
  ASSERT_TRUE(view);
  auto* vkView = static_cast<VulkanImageView*>(view.get());
  EXPECT_NE(vkView->handle(), VK_NULL_HANDLE);
  EXPECT_EQ(vkView->layout().width, 25);
  EXPECT_EQ(vkView->layout().height, 10);
  EXPECT_EQ(view->image(), image);
  // The weak pointer watches the image without owning it. After image.reset() the view is the one
  // owner left, and dropping the view must free the image, which shows that nothing else holds on
  // to it. vkView points into view and must not be used after view.reset().
  std::weak_ptr<Image> weak = image;
  image.reset();
  EXPECT_FALSE(weak.expired());  // the view keeps its image
  view.reset();
  EXPECT_TRUE(weak.expired());
}

// Failures are reported as null results. The capture ends after the unknown format, so only that
// message is compared. Importing a null native buffer differs from the others: it still gives an
// object, and it is map that refuses.
TEST_P(Resources, FailuresAnswerEmptyResults) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rhi().createImage({static_cast<ImageFormat>(50), 4, 4, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: unable to find suitable format\n");
  EXPECT_FALSE(rhi().importImage({ImageFormat::R8G8B8A8_UNORM, 4, 4, 0, 1, 1, 1},
                                 sampledTransfer(), nullptr));
  Memory::ExternalNativeMemory external;
  EXPECT_FALSE(rhi().createMemoryFromExternal(&external, 64));
  // An imported buffer has no memory of ours to map.
  auto imported = rhi().importBuffer(64, hostBuffer(), nullptr);
  ASSERT_TRUE(imported);
  EXPECT_FALSE(imported->map({0, kEnd}));
}

TEST_P(Resources, SegmentsAlternateAndCommitTheWrittenOne) {
  Buffer::Usage usage = hostBuffer();
  usage.uniform = true;
  usage.segmented = true;
  const std::uint64_t alignment =
      rhi().deviceData().properties.limits.minUniformBufferOffsetAlignment;
  // A precondition of the numbers below: the size of a segment is rounded up to this alignment, so
  // 256 stays 256 only if the alignment divides it.
  ASSERT_EQ(256 % alignment, 0u);
  auto buffer = std::static_pointer_cast<VulkanBuffer>(rhi().createBuffer(256, usage));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 256u);
  // A segmented buffer allocates room for two segments, while size() keeps reporting one.
  EXPECT_EQ(buffer->totalSize(), 512u);
  auto segment = [&] {
    Buffer::Region r = buffer->currentSegment();
    return std::make_pair(r.bottom, r.top);
  };
  EXPECT_EQ(segment(), std::make_pair(std::uint64_t{0}, std::uint64_t{256}));
  buffer->commitSegment();
  EXPECT_EQ(segment(), std::make_pair(std::uint64_t{256}, std::uint64_t{512}));
  // committedOffset is the start of the segment committed last, the one the CPU has just left,
  // while currentSegment already points to the other. After the second commit the two have
  // swapped: offset 256 is committed and bytes 0 to 256 are current.
  EXPECT_EQ(buffer->committedOffset(), 0u);
  buffer->commitSegment();
  EXPECT_EQ(segment(), std::make_pair(std::uint64_t{0}, std::uint64_t{256}));
  EXPECT_EQ(buffer->committedOffset(), 256u);

  // An odd size rounds up to the device's alignment.
  auto odd = rhi().createBuffer(100, usage);
  // Integer division rounds up to a multiple of the alignment. With an alignment of 64, (100 + 63)
  // / 64 * 64 is 128.
  EXPECT_EQ(odd->size(), (100 + alignment - 1) / alignment * alignment);

  auto plain = rhi().createBuffer(100, hostBuffer());
  // Without the segmented option, commitSegment is allowed but moves nothing, and the size of 100
  // is not rounded.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plain->currentSegment().bottom, 0u);
    EXPECT_EQ(plain->currentSegment().top, 100u);
    plain->commitSegment();
  }
}

TEST_P(Resources, MappingsCopiesAndFills) {
  auto source = rhi().createBuffer(256, hostBuffer());
  auto target = rhi().createBuffer(256, hostBuffer());
  ASSERT_TRUE(source && target);
  // The two refused regions: one that starts at the very end of the buffer and so holds no byte,
  // and one whose end lies before its start.
  EXPECT_FALSE(source->map({256, kEnd}));
  EXPECT_FALSE(source->map({100, 50}));
  {
    auto whole = source->map({0, kEnd});
    ASSERT_TRUE(whole);
    auto* words = static_cast<std::uint32_t*>(whole->address);
    for (std::uint32_t i = 0; i < 64; ++i) words[i] = i;
    whole->flush({0, kEnd});
  }
  {
    // A mapping starts at its region's first byte.
    auto part = source->map({128, 256});
    ASSERT_TRUE(part);
    EXPECT_EQ(*static_cast<std::uint32_t*>(part->address), 32u);
  }
  rhi().recordCommands(
      [&](Commands* commands) {
        // The barrier after the fill orders two transfer writes to the same bytes. Without it the
        // copy could land first and be overwritten by the fill.
        target->fill(commands, 0xABABABABu, {0, kEnd});
        target->insertMemoryBarrier(commands, {nullptr, nullptr, Usage::transferDst,
                                               Usage::transferDst, true},
                                    {0, kEnd});
        // The region names bytes 16 to 32 of the source, and 64 is the byte offset in the target.
        // Words 15 and 20, the neighbours of the copied range, must keep the fill pattern.
        source->copyTo(commands, target, {16, 32}, 64);  // words 4..7 to words 16..19
        source->copyTo(commands, target, {40, 40}, 0);   // empty: nothing recorded
      },
      nullptr, 0);
  rhi().flush()->wait();
  const std::vector<std::uint32_t> words = readBack(*target, 64);
  EXPECT_EQ(words[0], 0xABABABABu);
  EXPECT_EQ(words[15], 0xABABABABu);
  EXPECT_EQ(words[16], 4u);
  EXPECT_EQ(words[19], 7u);
  EXPECT_EQ(words[20], 0xABABABABu);
}

INSTANTIATE_TEST_SUITE_P(TimelineAndEmulated, Resources, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           // gtest needs suffixes that are unique and made of letters, digits or
                           // underscores. testing::Bool() gives false and true, hence one Emulated
                           // and one Timeline run of each test.
                           return info.param ? "Timeline" : "Emulated";
                         });

TEST(ExportableImage, MemoryIsAllocatedForExportAsAFileDescriptor) {
  testing::internal::CaptureStdout();
  auto gpu = makeGpu({.externalMemoryFd = true});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gpu->rhi);
  Image::Usage usage = sampledTransfer();
  usage.exportable = true;
  Memory::ExternalNativeMemory external;
  external.handleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  auto image = std::static_pointer_cast<VulkanImage>(gpu->rhi->createImage(
      {ImageFormat::R8G8B8A8_UNORM, 32, 32, 0, 1, 1, 1}, usage, &external));
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->memory());

  // An extension function is not exported by the loader for direct linking, so its address is
  // fetched from the device. It is null when the device was made without the extension.
  auto getMemoryFd = reinterpret_cast<PFN_vkGetMemoryFdKHR>(
      vkGetDeviceProcAddr(gpu->device->device, "vkGetMemoryFdKHR"));
  ASSERT_NE(getMemoryFd, nullptr);
  VkMemoryGetFdInfoKHR info{VK_STRUCTURE_TYPE_MEMORY_GET_FD_INFO_KHR};
  info.memory = image->memory()->handle();
  info.handleType = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
  int fd = -1;
  EXPECT_EQ(getMemoryFd(gpu->device->device, &info, &fd), VK_SUCCESS);
  EXPECT_GE(fd, 0);
  // Vulkan hands ownership of an exported descriptor to the application, so the test has to close
  // it. The allocation itself stays with the image.
  if (fd >= 0) close(fd);
}

// Shapes no device makes (a sample count that is no Vulkan value, samples
// with mip levels, on a cube or a 3D image, a cube that is not square) and
// shapes this device does not make (more layers or a larger extent than its
// limits, a sample count its format lacks): each is refused by the check
// with its kind and by createImage with the check's one line, before any
// Vulkan image exists, and the validation layer stays silent. The shapes
// next to them are made.
TEST(ImageCheck, ShapesTheDeviceCannotMakeAreRefusedBeforeVulkanSeesThem) {
  testing::internal::CaptureStdout();
  auto gpu = makeGpu({.timelineSemaphore = true, .validation = true});
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(gpu->rhi);
  Image::Usage usage;
  usage.sampled = true;
  usage.attachment = true;
  usage.transfer = true;
  Image::Usage cube = usage;
  cube.cubeMap = true;
  const ImageFormat f = ImageFormat::R8G8B8A8_UNORM;
  VkImageFormatProperties limits{};
  // The limits are asked for this format with the very usage flags the images will have, since the
  // sample counts, layers and extent a device offers can differ with usage.
  ASSERT_EQ(vkGetPhysicalDeviceImageFormatProperties(
                gpu->device->physicalDevice, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_TYPE_2D, VK_IMAGE_TILING_OPTIMAL,
                vulkan::imageUsageFlags(usage, f), 0, &limits),
            VK_SUCCESS);
  std::optional<std::int32_t> lacked;
  std::int32_t held = 1;
  // A Vulkan sample count flag has the value of the count itself, so count can be tested as a bit.
  // Going downwards, held keeps the largest count present and lacked ends as the smallest one
  // missing. If the format has 1 and 4 samples, held is 4 and lacked is 2.
  for (std::int32_t count = 64; count >= 2; count /= 2) {
    if ((limits.sampleCounts & static_cast<VkSampleCountFlags>(count)) == 0) {
      lacked = count;
    } else if (held == 1) {
      held = count;
    }
  }
  using Refusal = vulkan::ImageCheck::Refusal;
  const std::int32_t layers = static_cast<std::int32_t>(limits.maxArrayLayers);
  const std::int32_t width = static_cast<std::int32_t>(limits.maxExtent.width);
  struct Case {
    std::string name;
    ImageLayout layout;
    Image::Usage usage;
    Refusal refusal;
    const char* rule;  // the broken rule's words in the line
  };
  // A layout lists format, width, height, depth, layers, mip levels and samples. In the mip row,
  // 128 x 64 allows eight levels (128 down to 1), so nine is the first count too many. The last
  // two rows go one past a queried limit, whatever its value on this device.
  std::vector<Case> cases = {
      {"3 samples", {f, 64, 64, 0, 1, 1, 3}, usage, Refusal::Shape, "a sample count that is not 1, 2, 4"},
      {"0 samples", {f, 64, 64, 0, 1, 1, 0}, usage, Refusal::Shape, "a sample count that is not 1, 2, 4"},
      {"128 samples", {f, 64, 64, 0, 1, 1, 128}, usage, Refusal::Shape, "a sample count that is not 1, 2, 4"},
      {"4 samples, 2 levels", {f, 64, 64, 0, 1, 2, 4}, usage, Refusal::Shape, "more than one sample"},
      {"4 samples, 3D", {f, 8, 8, 8, 1, 1, 4}, usage, Refusal::Shape, "more than one sample"},
      {"4 samples, 1D", {f, 8, 0, 0, 1, 1, 4}, usage, Refusal::Shape, "more than one sample"},
      {"4 samples, cube map", {f, 8, 8, 0, 6, 1, 4}, cube, Refusal::Shape, "more than one sample"},
      {"cube map 8x4", {f, 8, 4, 0, 6, 1, 1}, cube, Refusal::Shape, "a cube map that is not a square"},
      {"cube map of 5 layers", {f, 8, 8, 0, 5, 1, 1}, cube, Refusal::Shape, "a cube map that is not a square"},
      {"9 levels for 128x64", {f, 128, 64, 0, 1, 9, 1}, usage, Refusal::Shape, "more mip levels"},
      {"one layer beyond the limit", {f, 4, 4, 0, layers + 1, 1, 1}, usage, Refusal::Limits, "the device has no"},
      {"one texel wider than the limit", {f, width + 1, 1, 0, 1, 1, 1}, usage, Refusal::Limits, "the device has no"},
  };
  // A power of two from 2 to 64 passes the shape rule, so a count the format lacks is refused as a
  // matter of format. The row exists only on devices that lack such a count.
  if (lacked) {
    cases.push_back({std::to_string(*lacked) + " samples, which the format lacks", {f, 64, 64, 0, 1, 1, *lacked},
                     usage, Refusal::Format, "the device has no"});
  } else {
    std::cout << "The format has every sample count: no row for a lacking one.\n";
  }
  VulkanSpy spy(*gpu->rhi);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vulkan::ImageCheck check = gpu->rhi->checkImage(c.layout, c.usage);
    EXPECT_EQ(check.refusal, c.refusal) << check.reason;
    EXPECT_NE(check.reason.find(c.rule), std::string::npos) << check.reason;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(gpu->rhi->createImage(c.layout, c.usage, nullptr));
    // The printed line is built from the reason of checkImage, so the check and createImage must
    // agree word for word and createImage must print nothing more.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: " + check.reason + "\n");
  }
  EXPECT_TRUE(spy.createdImages().empty());

  // The neighbours: the most samples the format has on a single-level 2D
  // image, a square cube map (cube compatible) and six square layers
  // without the cube option (not), the largest layer count and extent.
  const struct {
    const char* name;
    ImageLayout layout;
    Image::Usage usage;
    VkImageCreateFlags flags;
  } made[] = {
      {"most samples", {f, 64, 64, 0, 2, 1, held}, usage, 0},
      {"cube map", {f, 8, 8, 0, 6, 4, 1}, cube, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
      {"six square layers", {f, 8, 8, 0, 6, 4, 1}, usage, 0},
      {"all layers", {f, 1, 1, 0, layers, 1, 1}, usage, 0},
      {"widest", {f, width, 1, 0, 1, 1, 1}, usage, 0},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    // Forgets the images of the previous row, so that exactly one creation is expected for each
    // row.
    spy.reset();
    EXPECT_TRUE(gpu->rhi->checkImage(m.layout, m.usage)) << gpu->rhi->checkImage(m.layout, m.usage).reason;
    EXPECT_TRUE(gpu->rhi->createImage(m.layout, m.usage, nullptr));
    const auto images = spy.createdImages();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].flags, m.flags);
    EXPECT_EQ(images[0].samples, static_cast<VkSampleCountFlagBits>(m.layout.samples));
  }
  gpu->rhi->flush()->wait();
  const auto errors = gpu->device->validationErrors();
  // The streamed part runs only when the expectation fails. front() is therefore reached only with
  // at least one error in the list.
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
