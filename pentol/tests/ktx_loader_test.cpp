// Texture files: the format table, the upload plan of files written here
// (plain, cube map, layered, truncated, refused) and real loads on a device
// with their texels read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "image_io.h"
#include "ktx_files.h"
#include "pentol/src/rendering/ktx_loader.h"
#include "pentol/src/rhi/vulkan/vulkan_image.h"
#include "vk_spy.h"
#include "vk_test_device.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
namespace gfx = vexa::pentol::gfx;

// Plans `bytes` from a heap block of exactly their size, so that a read past
// the end is caught by AddressSanitizer; the output is captured.
std::optional<gfx::KtxUpload> plan(const std::vector<std::uint8_t>& bytes, std::size_t size,
                                   std::string* output = nullptr) {
  // A size of 0 still allocates one byte, so the planner gets a real pointer, and the copy is
  // skipped. `size` may be less than `bytes.size()`, which is how the truncation tests cut a file,
  // but it must not be greater, because the copy would then read past the vector.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), bytes.data(), size);
  // The capture spans just the planner call and ends before the return. GoogleTest allows a single
  // stdout capture at a time, so a caller must not have one open when it calls this. It passes a
  // string for `output` instead.
  testing::internal::CaptureStdout();
  auto result = gfx::planKtxUpload(exact.get(), size);
  const std::string text = testing::internal::GetCapturedStdout();
  if (output) *output = text;
  return result;
}

TEST(KtxFormats, OpenGlInternalFormatsMapToInterfaceFormats) {
  const std::pair<std::uint32_t, ImageFormat> rows[] = {
      {0x8051, ImageFormat::R8G8B8_UNORM},      {0x8058, ImageFormat::R8G8B8A8_UNORM},
      {0x881A, ImageFormat::R16G16B16A16_SFLOAT}, {0x8C41, ImageFormat::R8G8B8_SRGB},
      {0x8C43, ImageFormat::R8G8B8A8_SRGB},     {0x93B0, ImageFormat::ASTC_4x4_UNORM},
      {0x93B1, ImageFormat::ASTC_5x4_UNORM},    {0x93B2, ImageFormat::ASTC_5x5_UNORM},
      {0x93B3, ImageFormat::ASTC_6x5_UNORM},    {0x93B4, ImageFormat::ASTC_6x6_UNORM},
      {0x93B5, ImageFormat::ASTC_8x5_UNORM},    {0x93B6, ImageFormat::ASTC_8x6_UNORM},
      {0x93B7, ImageFormat::ASTC_8x8_UNORM},    {0x93B8, ImageFormat::ASTC_10x5_UNORM},
      {0x93BB, ImageFormat::ASTC_10x10_UNORM},  {0x93BC, ImageFormat::ASTC_12x10_UNORM},
      {0x93BD, ImageFormat::ASTC_12x12_UNORM},  {0x93D0, ImageFormat::ASTC_4x4_SRGB},
      {0x93D1, ImageFormat::ASTC_5x4_SRGB},     {0x93D2, ImageFormat::ASTC_5x5_SRGB},
      {0x93D3, ImageFormat::ASTC_6x5_SRGB},     {0x93D4, ImageFormat::ASTC_6x6_SRGB},
      {0x93D5, ImageFormat::ASTC_8x5_SRGB},     {0x93D6, ImageFormat::ASTC_8x6_SRGB},
      {0x93D7, ImageFormat::ASTC_8x8_SRGB},     {0x93D8, ImageFormat::ASTC_10x5_SRGB},
      {0x93DB, ImageFormat::ASTC_10x10_SRGB},   {0x93DC, ImageFormat::ASTC_12x10_SRGB},
      {0x93DD, ImageFormat::ASTC_12x12_SRGB},
  };
  // A format without an entry gives an empty result, which compares unequal to the expected
  // format, so a missing row fails here just as a wrong one does. The hex manipulator prints the
  // failing value in the form used in the table.
  for (const auto& [gl, format] : rows) {
    EXPECT_EQ(openGlFormatToImageFormat(gl), format) << std::hex << gl;
  }
  // The 10x6 and 10x8 blocks, and formats outside the table, have none.
  for (std::uint32_t gl : {0x93B9u, 0x93BAu, 0x93D9u, 0x93DAu, 0u, 0x1908u, 0x8C40u, 0x93BEu}) {
    // 0x93B9 and 0x93BA lie in the gap between 0x93B8 and 0x93BB, and 0x93BE is one past the last
    // linear ASTC row. A mapping done by range arithmetic instead of row by row would accept them.
    EXPECT_FALSE(openGlFormatToImageFormat(gl)) << std::hex << gl;
  }
}

TEST(KtxPlan, LevelsGetOneRangeEachWithStagingOffsetsRoundedUpToFour) {
  // 256 × 128 RGBA8, nine levels, with a key/value block to skip.
  KtxSpec spec;
  spec.width = 256;
  spec.height = 128;
  // Nine is the full chain for a width of 256: log2 of 256 is 8, plus one for the base level.
  spec.mipLevels = 9;
  spec.keyValueBytes = 24;
  const auto bytes = writeKtx(spec);
  auto upload = plan(bytes, bytes.size());
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->layout.format, ImageFormat::R8G8B8A8_UNORM);
  EXPECT_EQ(upload->layout.width, 256);
  EXPECT_EQ(upload->layout.height, 128);
  // The layout keeps the header's depth of 0 for a 2D image, whereas each copy range below has
  // depth 1, since a Vulkan copy extent may not be 0 in any dimension.
  EXPECT_EQ(upload->layout.depth, 0);
  EXPECT_EQ(upload->layout.layers, 1);
  EXPECT_EQ(upload->layout.mipLevels, 9);
  EXPECT_FALSE(upload->cubeMap);
  ASSERT_EQ(upload->ranges.size(), 9u);
  std::uint64_t offset = 0;
  // The running `source` points at a level's imageSize field, first at 88 after the 64-byte header
  // and 24 key/value bytes. The texels start 4 bytes later, so the first copy begins at 92.
  std::uint64_t source = 64 + 24;
  for (std::uint32_t m = 0; m < 9; ++m) {
    const auto& r = upload->ranges[m];
    EXPECT_EQ(r.bufferOffset, offset) << m;
    EXPECT_EQ(r.image.mipLevel, m);
    // The shift reaches zero before the chain ends, so each side is held at 1. At level 8 the
    // height is 128 >> 8 = 0 and becomes 1.
    EXPECT_EQ(r.image.width, std::max(256u >> m, 1u));
    EXPECT_EQ(r.image.height, std::max(128u >> m, 1u));
    EXPECT_EQ(r.image.depth, 1u);
    EXPECT_EQ(r.image.baseArrayLayer, 0u);
    EXPECT_EQ(r.image.layerCount, 1u);
    EXPECT_EQ(upload->copies[m].source, source + 4);
    const std::uint64_t size = r.image.width * r.image.height * 4;
    EXPECT_EQ(upload->copies[m].size, size);
    // Both cursors advance by the padded size, but the file also spends 4 bytes per level on
    // imageSize. After level 0 of 131072 bytes the staging offset is 131072, while the file cursor
    // is 88 + 4 + 131072 = 131164. RGBA8 sizes are already multiples of 4, so the rounding itself
    // is exercised by the three-byte case further down.
    offset += (size + 3) / 4 * 4;
    source += 4 + (size + 3) / 4 * 4;
  }
  EXPECT_EQ(upload->ranges[8].image.width, 1u);
  EXPECT_EQ(upload->ranges[8].image.height, 1u);

  // Three-byte texels: 5 × 3 × 3 = 45 bytes, padded to 48 in file and staging.
  KtxSpec rgb;
  rgb.glInternalFormat = 0x8051;
  rgb.bytesPerTexel = 3;
  rgb.width = 5;
  rgb.height = 3;
  rgb.mipLevels = 2;
  const auto rgbBytes = writeKtx(rgb);
  auto rgbUpload = plan(rgbBytes, rgbBytes.size());
  ASSERT_TRUE(rgbUpload);
  ASSERT_EQ(rgbUpload->ranges.size(), 2u);
  EXPECT_EQ(rgbUpload->copies[0].size, 45u);
  // The copy size stays at the 45 bytes that hold texels, while the next offset is rounded up to
  // 48. That is a multiple of 3 as well as of 4, so it also suits the three-byte texel.
  EXPECT_EQ(rgbUpload->ranges[1].bufferOffset, 48u);
  // Header 64, first imageSize 4, padded first level 48 and second imageSize 4 put the second
  // level's texels at byte 120. That level is 2 x 1 texels, hence the 6 bytes.
  EXPECT_EQ(rgbUpload->copies[1].source, 64u + 4 + 48 + 4);
  EXPECT_EQ(rgbUpload->copies[1].size, 6u);
}

TEST(KtxPlan, CubeMapsArraysAndMipCounts) {
  // Six faces and no array elements: a cube map, one range per face.
  KtxSpec cube;
  cube.width = cube.height = 8;
  cube.faces = 6;
  cube.mipLevels = 4;
  const auto cubeBytes = writeKtx(cube);
  auto cubeUpload = plan(cubeBytes, cubeBytes.size());
  ASSERT_TRUE(cubeUpload);
  EXPECT_TRUE(cubeUpload->cubeMap);
  EXPECT_TRUE(cubeUpload->cubeCompatible);
  EXPECT_TRUE(gfx::ktxImageUsage(*cubeUpload).cubeMap);
  EXPECT_EQ(cubeUpload->layout.layers, 6);
  // Four levels (8, 4, 2 and 1 texels wide) of six faces give 24 ranges. They are ordered by level
  // first and face second, which is why the loop indexes them with m * 6 + f.
  ASSERT_EQ(cubeUpload->ranges.size(), 24u);
  for (std::uint32_t m = 0; m < 4; ++m) {
    for (std::uint32_t f = 0; f < 6; ++f) {
      const auto& r = cubeUpload->ranges[m * 6 + f];
      EXPECT_EQ(r.image.mipLevel, m);
      EXPECT_EQ(r.image.baseArrayLayer, f);
      EXPECT_EQ(r.image.layerCount, 1u);
      EXPECT_EQ(r.bufferOffset % 4, 0u);
      // Each face's own bytes.
      EXPECT_EQ(cubeBytes[cubeUpload->copies[m * 6 + f].source], texelByte(m, f, 0));
    }
  }

  // Six faces of two array elements: twelve layers, one range per level;
  // an array of cube maps, made cube compatible.
  KtxSpec layered = cube;
  // A non-zero array count is what changes the plan here, since the faces are the same as in the
  // cube above. `cubeMap` turns false while `cubeCompatible` stays true, and the image usage
  // follows the latter.
  layered.arrayElements = 2;
  layered.mipLevels = 2;
  const auto layeredBytes = writeKtx(layered);
  auto layeredUpload = plan(layeredBytes, layeredBytes.size());
  ASSERT_TRUE(layeredUpload);
  EXPECT_FALSE(layeredUpload->cubeMap);
  EXPECT_TRUE(layeredUpload->cubeCompatible);
  EXPECT_TRUE(gfx::ktxImageUsage(*layeredUpload).cubeMap);
  EXPECT_EQ(layeredUpload->layout.layers, 12);
  ASSERT_EQ(layeredUpload->ranges.size(), 2u);
  EXPECT_EQ(layeredUpload->ranges[0].image.layerCount, 12u);
  // For array files one imageSize covers all layers, so a level is a single copy: 8 x 8 texels of
  // 4 bytes in 12 layers make 3072 bytes.
  EXPECT_EQ(layeredUpload->copies[0].size, 8u * 8 * 4 * 12);

  // Six square layers of one face each: a plain array, not cube compatible.
  KtxSpec sixLayers = shaped(8, 8, 0, 6, 1, 1);
  // The layer count equals that of the plain cube map above, so this case shows that the face
  // count decides cube compatibility and not the number of square layers.
  const auto sixBytes = writeKtx(sixLayers);
  auto sixUpload = plan(sixBytes, sixBytes.size());
  ASSERT_TRUE(sixUpload);
  EXPECT_EQ(sixUpload->layout.layers, 6);
  EXPECT_FALSE(sixUpload->cubeMap);
  EXPECT_FALSE(sixUpload->cubeCompatible);
  EXPECT_FALSE(gfx::ktxImageUsage(*sixUpload).cubeMap);

  // A mip count of 0 counts as one level.
  KtxSpec none;
  none.mipLevels = 0;
  const auto noneBytes = writeKtx(none);
  auto noneUpload = plan(noneBytes, noneBytes.size());
  ASSERT_TRUE(noneUpload);
  EXPECT_EQ(noneUpload->layout.mipLevels, 1);
  EXPECT_EQ(noneUpload->ranges.size(), 1u);
}

TEST(KtxPlan, RefusedFilesPrintTheirMessage) {
  std::string output;
  KtxSpec astc;
  astc.glInternalFormat = 0x93B9;
  astc.bytesPerTexel = 4;
  const auto astcBytes = writeKtx(astc);
  // The capture helper replaces `output` on each call, so the same string serves every case
  // without being cleared.
  EXPECT_FALSE(plan(astcBytes, astcBytes.size(), &output));
  EXPECT_EQ(output, "ERROR: unable to find suitable format for 93b9\n");

  KtxSpec big;
  big.bigEndian = true;
  const auto bigBytes = writeKtx(big);
  EXPECT_FALSE(plan(bigBytes, bigBytes.size(), &output));
  EXPECT_EQ(output, "ERROR: big-endian KTX files not supported\n");

  auto wrong = writeKtx({});
  // Index 5 falls inside the twelve-byte identifier at the start of the file, so the mismatch
  // concerns the identifier alone and the rest of the header stays as written.
  wrong[5] = '2';
  EXPECT_FALSE(plan(wrong, wrong.size(), &output));
  EXPECT_EQ(output, "ERROR: invalid identifier on KTX file\n");

  // A level size that would run far past the file, and a key/value block
  // larger than the file: refused, not read.
  auto huge = writeKtx({});
  const std::uint32_t big32 = 0xFFFFFFF0u;
  // With no key/value bytes, the first level's imageSize sits right after the 64-byte header. The
  // value is chosen close to the 32-bit limit: the texels start at 68, and 68 + 0xFFFFFFF0 wraps
  // to 52 in 32 bits, which would pass a bounds check made in that width.
  std::memcpy(huge.data() + 64, &big32, 4);
  EXPECT_FALSE(plan(huge, huge.size(), &output));
  EXPECT_EQ(output.rfind("ERROR: ", 0), 0u) << output;
  auto keyValue = writeKtx({});
  // Offset 60 is the last header field, the key/value length. Here 64 + 0xFFFFFFF0 would wrap to
  // 48 in 32 bits and again look as if it lay inside the file.
  std::memcpy(keyValue.data() + 60, &big32, 4);
  EXPECT_FALSE(plan(keyValue, keyValue.size(), &output));
  EXPECT_EQ(output.rfind("ERROR: ", 0), 0u) << output;
}

// Levels whose imageSize is smaller than the region the GPU copy reads from
// the staging buffer: refused with one line before anything is copied; a level
// of exactly its region's size is taken.
TEST(KtxPlan, LevelsSmallerThanTheirRegionAreRefused) {
  // 72 bytes: one 1 x 1 texel of data under a header that claims 256 x 256.
  KtxSpec one;
  one.width = one.height = 1;
  auto claims256 = writeKtx(one);
  const std::uint32_t side = 256;
  // Offsets 36 and 40 are the width and height fields of the header. Patching them after writing
  // leaves imageSize and the texels as they were for 1 x 1, so the 4 bytes present face a region
  // that needs 256 x 256 x 4 = 262144.
  std::memcpy(claims256.data() + 36, &side, 4);
  std::memcpy(claims256.data() + 40, &side, 4);
  ASSERT_EQ(claims256.size(), 72u);

  KtxSpec quarter;  // RGBA8 levels written with one byte per texel
  quarter.width = 8;
  quarter.height = 4;
  // The writer takes imageSize from `bytesPerTexel` while the planner takes the needed size from
  // the format. Making the two disagree yields a well-formed file with short levels: here 8 x 4 x
  // 1 = 32 bytes where RGBA8 needs 128.
  quarter.bytesPerTexel = 1;
  KtxSpec rgb;  // SRGB8 texels written as one byte
  rgb.glInternalFormat = 0x8C41;
  rgb.bytesPerTexel = 1;
  rgb.width = rgb.height = 1;
  KtxSpec cube;  // six faces of 2 bytes per texel, RGBA8
  cube.width = cube.height = 2;
  cube.faces = 6;
  // Each face is checked by itself: 2 x 2 x 2 = 8 bytes against the 16 that RGBA8 needs. The
  // expected message therefore speaks of 1 layer and not of 6.
  cube.bytesPerTexel = 2;
  KtxSpec layered;  // two layers of half-float texels written as 4 bytes
  layered.glInternalFormat = 0x881A;
  layered.arrayElements = 2;
  // An array level is checked as a whole: 4 x 4 texels x 4 bytes x 2 layers = 128, against 256 for
  // texels of 8 bytes. The message names 2 layers.
  layered.bytesPerTexel = 4;
  KtxSpec astcShort;  // 8 x 6 in 4 x 4 blocks: 4 blocks of 16 bytes, written as 48
  astcShort.glInternalFormat = 0x93B0;
  astcShort.width = 8;
  // Partial blocks count as whole ones. A height of 6 takes two rows of 4 x 4 blocks, so the level
  // needs 2 x 2 x 16 = 64 bytes, although 8 x 6 texels at one byte each give 48.
  astcShort.height = 6;
  astcShort.bytesPerTexel = 1;
  KtxSpec astcExact = astcShort;  // 8 x 8: 4 blocks, 64 bytes
  astcExact.height = 8;

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* output;  // empty: taken
  };
  const Case cases[] = {
      {"72-byte file claiming 256 x 256", claims256,
       "ERROR: KTX level 0 holds 4 bytes, fewer than its 256x256x1 region of 1 layers needs\n"},
      {"RGBA8 level of one byte per texel", writeKtx(quarter),
       "ERROR: KTX level 0 holds 32 bytes, fewer than its 8x4x1 region of 1 layers needs\n"},
      {"SRGB8 texel of one byte", writeKtx(rgb),
       "ERROR: KTX level 0 holds 1 bytes, fewer than its 1x1x1 region of 1 layers needs\n"},
      {"cube face short", writeKtx(cube),
       "ERROR: KTX level 0 holds 8 bytes, fewer than its 2x2x1 region of 1 layers needs\n"},
      {"layered level short", writeKtx(layered),
       "ERROR: KTX level 0 holds 128 bytes, fewer than its 4x4x1 region of 2 layers needs\n"},
      {"ASTC blocks short", writeKtx(astcShort),
       "ERROR: KTX level 0 holds 48 bytes, fewer than its 8x6x1 region of 1 layers needs\n"},
      {"ASTC blocks exact", writeKtx(astcExact), ""},
  };
  for (const Case& c : cases) {
    std::string output;
    const auto upload = plan(c.bytes, c.bytes.size(), &output);
    EXPECT_EQ(output, c.output) << c.name;
    // An expected text that is empty stands for a file that is taken, so the printed line and the
    // presence of a plan are checked against each other: a refusal has to print, and an accepted
    // file has to stay silent.
    EXPECT_EQ(upload.has_value(), std::string(c.output).empty()) << c.name;
  }
}

TEST(KtxPlan, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
  KtxSpec flat;
  flat.width = 8;
  flat.height = 4;
  flat.mipLevels = 4;
  flat.keyValueBytes = 12;
  KtxSpec cube;
  // Three-byte texels are used so that the file ends in padding: the last face is one texel of 3
  // bytes followed by 1 padding byte. The RGBA8 file above ends in a 4-byte level with no padding
  // at all.
  cube.glInternalFormat = 0x8051;
  cube.bytesPerTexel = 3;
  cube.width = cube.height = 2;
  cube.faces = 6;
  cube.mipLevels = 2;
  cube.keyValueBytes = 8;
  for (const KtxSpec& spec : {flat, cube}) {
    const auto bytes = writeKtx(spec);
    ASSERT_TRUE(plan(bytes, bytes.size()));
    // The last level's own bytes must be there; only its trailing padding
    // may be missing.
    const auto full = plan(bytes, bytes.size());
    // Copies are in file order, so the end of the last one is the smallest size that still holds
    // every texel. Sizes below it must be refused, and sizes from it up to the full file must be
    // taken.
    const std::uint64_t needed = full->copies.back().source + full->copies.back().size;
    for (std::size_t size = 0; size < needed; ++size) {
      std::string output;
      EXPECT_FALSE(plan(bytes, size, &output)) << size;
      EXPECT_EQ(output.rfind("ERROR: ", 0), 0u) << size << ": " << output;
      // Counting newlines makes sure that a cut file is reported once, and not again by a later
      // check.
      EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << size;
    }
    for (std::size_t size = needed; size <= bytes.size(); ++size) {
      auto upload = plan(bytes, size);
      ASSERT_TRUE(upload) << size;
      for (std::size_t i = 0; i < upload->copies.size(); ++i) {
        // Each copy has to stay inside both buffers: its source range inside the cut file, and its
        // destination range inside the staging size the plan asks for.
        EXPECT_LE(upload->copies[i].source + upload->copies[i].size, size);
        EXPECT_LE(upload->ranges[i].bufferOffset + upload->copies[i].size, upload->stagingSize);
      }
    }
  }
}

// Headers of images Vulkan's image creation refuses (extent, level count,
// layers against the image type, cube maps that are not square, block
// compression off 2D): one line each, naming the rule, nothing planned. The
// files carry all their levels, so only the shape is at fault.
struct ShapeCase {
  // The table of refused shapes is shared by the planner test and the device test, so that both
  // are held to the same list. Accepted shapes on the device use the same type and leave `fault`
  // null.
  const char* name;
  KtxSpec spec;
  const char* fault = nullptr;  // the broken rule, for refused shapes
};

// These texts are compared with the printed line character by character, so a change to the
// wording in the loader has to be made here too.
constexpr const char* kExtent = "an extent of 0";
constexpr const char* kLevels = "more mip levels than log2 of the largest extent plus one";
constexpr const char* kLayers3D = "a 3D image with array layers";
constexpr const char* kCube = "a cube map that is not a square 2D image of 6 layers or more";
constexpr const char* kBlocks = "a block-compressed format on an image that is not 2D";

// The level cases follow from log2 of the largest side plus one: 4 x 4 allows 3 levels and 1 x 1
// allows 1. A header can break more than one rule, and the fault listed is the one reported: a
// cube map with depth is named as a 3D image with layers. The ASTC rows choose bytes per texel so
// that the data suffices: 8 x 1 texels at 4 bytes make the 32 bytes of two blocks.
const ShapeCase kUncreatable[] = {
    {"width 0", shaped(0, 4, 0, 0, 1, 1), kExtent},
    {"width 0 of a 1D image", shaped(0, 0, 0, 0, 1, 1), kExtent},
    {"32 levels for 1x1", shaped(1, 1, 0, 0, 1, 32), kLevels},
    {"12 levels for 4x4", shaped(4, 4, 0, 0, 1, 12), kLevels},
    {"4 levels for a 1D image of 4", shaped(4, 0, 0, 0, 1, 4), kLevels},
    {"1D image with depth 4", shaped(4, 0, 4, 0, 1, 1), "a depth without a height"},
    {"3D image with array layers", shaped(4, 4, 4, 2, 1, 1), kLayers3D},
    {"3D image with six faces", shaped(4, 4, 4, 0, 6, 1), kLayers3D},
    {"cube map with depth", shaped(4, 4, 2, 0, 6, 3), kLayers3D},
    {"cube map wider than high", shaped(4, 2, 0, 0, 6, 3), kCube},
    {"cube map higher than wide", shaped(1, 2, 0, 0, 6, 1), kCube},
    {"cube-map array of one, wider than high", shaped(4, 2, 0, 1, 6, 1), kCube},
    {"cube-map array of two, wider than high", shaped(4, 2, 0, 2, 6, 3), kCube},
    {"ASTC 4x4, 1D", shaped(8, 0, 0, 0, 1, 1, 0x93B0, 4), kBlocks},
    {"ASTC 4x4, 1D array", shaped(8, 0, 0, 2, 1, 1, 0x93D0, 4), kBlocks},
    {"ASTC 4x4, 3D", shaped(8, 8, 2, 0, 1, 1, 0x93B0, 1), kBlocks},
};

// numberOfFaces other than 1 and 6: no KTX texture has them. Refused with
// the loader's line before the shape is judged, whatever the array count.
const KtxSpec kBadFaces[] = {
    shaped(4, 4, 0, 0, 0, 1),  shaped(4, 4, 0, 0, 2, 1), shaped(4, 4, 0, 0, 3, 1),
    shaped(4, 4, 0, 2, 3, 1),  // 3 faces x 2 elements: six square layers
    shaped(4, 4, 0, 0, 5, 1),  shaped(4, 4, 0, 0, 7, 1), shaped(4, 4, 0, 1, 12, 1),
    shaped(4, 2, 0, 0, 2, 1),
};

// Both the planner test and the device test compare the whole line with this, unlike the shape
// refusals, where only the start of the line is compared.
std::string facesLine(std::uint32_t faces) {
  return "ERROR: KTX file has " + std::to_string(faces) + " faces: a texture has 1, or 6 for a cube map\n";
}

TEST(KtxPlan, FaceCountsOtherThanOneOrSixAreRefused) {
  // Some of these give layer counts that look like cubes: 3 faces x 2 elements make 6 layers, and
  // 12 faces x 1 element make 12. A check on the product alone would let them through, so the face
  // count itself has to be judged.
  for (const KtxSpec& spec : kBadFaces) {
    const auto bytes = writeKtx(spec);
    std::string output;
    EXPECT_FALSE(plan(bytes, bytes.size(), &output)) << spec.faces << " faces";
    EXPECT_EQ(output, facesLine(spec.faces));
  }
}

TEST(KtxPlan, HeadersOfImagesVulkanCannotCreateAreRefused) {
  for (const ShapeCase& c : kUncreatable) {
    const auto bytes = writeKtx(c.spec);
    std::string output;
    EXPECT_FALSE(plan(bytes, bytes.size(), &output)) << c.name;
    // The prefix ends after the closing bracket and colon, so whatever the loader prints after
    // that is left unchecked. `fault` must be set for every row of the table, because a null
    // pointer cannot be appended to a string.
    const std::string line = std::string("ERROR: KTX file describes an image Vulkan cannot create (") + c.fault + "): ";
    EXPECT_EQ(output.rfind(line, 0), 0u) << c.name << ": " << output;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << c.name;
  }
}

TEST(KtxImageRules, ShapesAgainstVulkansImageCreation) {
  using Type = gfx::ImageCreation::Type;
  struct Case {
    const char* name;
    // The values run in this order: type, cube flag, 2D-array-compatible flag, width, height,
    // depth, levels, layers and, where a ninth is given, samples. The level limit uses the largest
    // of the three sides: a 2 x 2 x 16 volume allows log2(16) + 1 = 5 levels, and a side of 2^31
    // allows 32.
    gfx::ImageCreation image;
    bool allowed;
  } cases[] = {
      {"2D, full chain of 256x128", {Type::k2D, false, false, 256, 128, 1, 9, 1}, true},
      {"2D, one level too many", {Type::k2D, false, false, 256, 128, 1, 10, 1}, false},
      {"1D array, full chain", {Type::k1D, false, false, 16, 1, 1, 5, 3}, true},
      {"1D higher than 1", {Type::k1D, false, false, 16, 2, 1, 1, 1}, false},
      {"2D deeper than 1", {Type::k2D, false, false, 16, 16, 2, 1, 1}, false},
      {"3D chain set by its depth", {Type::k3D, false, true, 2, 2, 16, 5, 1}, true},
      {"3D with two layers", {Type::k3D, false, true, 2, 2, 16, 1, 2}, false},
      {"2D-array compatible 2D", {Type::k2D, false, true, 4, 4, 1, 1, 1}, false},
      {"cube array of 12 layers", {Type::k2D, true, false, 8, 8, 1, 4, 12}, true},
      {"cube of 5 layers", {Type::k2D, true, false, 8, 8, 1, 1, 5}, false},
      {"cube not square", {Type::k2D, true, false, 8, 4, 1, 1, 6}, false},
      {"height 0", {Type::k2D, false, false, 8, 0, 1, 1, 1}, false},
      {"no level", {Type::k2D, false, false, 8, 8, 1, 0, 1}, false},
      {"no layer", {Type::k2D, false, false, 8, 8, 1, 1, 0}, false},
      {"largest extent 2^31: 32 levels", {Type::k1D, false, false, 0x80000000u, 1, 1, 32, 1}, true},
      {"2D array, 4 samples", {Type::k2D, false, false, 8, 8, 1, 1, 2, 4}, true},
      {"2D, 64 samples", {Type::k2D, false, false, 8, 8, 1, 1, 1, 64}, true},
      {"3 samples", {Type::k2D, false, false, 8, 8, 1, 1, 1, 3}, false},
      {"0 samples", {Type::k2D, false, false, 8, 8, 1, 1, 1, 0}, false},
      {"4 samples, 2 levels", {Type::k2D, false, false, 8, 8, 1, 2, 1, 4}, false},
      {"4 samples, cube", {Type::k2D, true, false, 8, 8, 1, 1, 6, 4}, false},
      {"4 samples, 3D", {Type::k3D, false, true, 8, 8, 8, 1, 1, 4}, false},
  };
  for (const Case& c : cases) {
    // The function returns null for an image that may be created and otherwise the text of the
    // broken rule, which is printed if the expectation fails.
    const char* fault = gfx::imageCreationFault(c.image);
    EXPECT_EQ(fault == nullptr, c.allowed) << c.name << ": " << (fault ? fault : "allowed");
  }
}

// Staging offsets are multiples of the texel-block size as well as of 4 (the
// copy's rule), also after levels whose imageSize is not.
TEST(KtxPlan, StagingOffsetsAreMultiplesOfTheTexelBlock) {
  // An offset has to be a multiple of both 3 and 4, hence of 12. After a face of 27 bytes,
  // rounding to 4 alone would give 28, which splits a texel; the next offset that fits both is 36.
  KtxSpec rgb = shaped(3, 3, 0, 0, 6, 2, 0x8051, 3);    // faces of 27 and 3 bytes
  KtxSpec half = shaped(1, 1, 0, 0, 6, 1, 0x881A, 8);   // faces of 8 bytes plus 4
  // A face then takes 12 bytes, which is a multiple of 4 but not of the 8-byte texel, so the next
  // face can start at 16 at the earliest.
  half.extraBytes = 4;
  KtxSpec astc = shaped(4, 4, 0, 0, 1, 3, 0x93B0, 1);   // one 16-byte block per level plus 4
  // With no bytes per texel, each level is just the 20 extra bytes, whatever its extent. That
  // covers the one block needed by the 4 x 4, 2 x 2 and 1 x 1 levels, and the next multiple of 16
  // is 32.
  astc.bytesPerTexel = 0;
  astc.extraBytes = 20;
  for (const auto& [spec, block] : {std::pair{rgb, 3u}, std::pair{half, 8u}, std::pair{astc, 16u}}) {
    const auto bytes = writeKtx(spec);
    std::string output;
    const auto upload = plan(bytes, bytes.size(), &output);
    ASSERT_TRUE(upload) << output;
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < upload->ranges.size(); ++i) {
      EXPECT_EQ(upload->ranges[i].bufferOffset % block, 0u) << block << " " << i;
      EXPECT_EQ(upload->ranges[i].bufferOffset % 4, 0u) << block << " " << i;
      // Ranges must come in ascending order and must not overlap: each starts at or after the end
      // of the one before. The last end is then held against the staging size.
      EXPECT_GE(upload->ranges[i].bufferOffset, end) << block << " " << i;
      end = upload->ranges[i].bufferOffset + upload->copies[i].size;
    }
    EXPECT_LE(end, upload->stagingSize);
  }
}

// --- on a device -----------------------------------------------------------------

// Files by name, each held in a block of exactly its size.
class MemoryAssets : public vexa::pentol::IAssetLoader {
 public:
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes, std::size_t size) {
    // The lock guards the map against a load that runs on another thread, since the loader hands
    // back its result as a future.
    std::lock_guard<std::mutex> guard(lock_);
    auto& block = files_[name];
    // Storing under a name already in use frees the earlier block, so a test may reuse a name for
    // file after file once the previous load has finished. As in the planning helper, `size` must
    // not exceed the vector's length.
    block.first.reset(new std::uint8_t[size == 0 ? 1 : size]);
    std::memcpy(block.first.get(), bytes.data(), size);
    block.second = size;
  }
  std::unique_ptr<vexa::pentol::Asset> loadAsset(const std::string& name) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = files_.find(name);
    // An unknown name and a file of zero bytes look the same to the loader: both give a null
    // asset.
    if (found == files_.end() || found->second.second == 0) return nullptr;
    return vexa::pentol::Asset::createFromMemory(found->second.first.get(), found->second.second);
  }

 private:
  std::mutex lock_;
  std::map<std::string, std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> files_;
};

class KtxLoading : public testing::Test {
 protected:
  void SetUp() override {
    // Anything printed while the device is set up is swallowed, and the capture is closed before
    // the assertion so that `load` can open its own.
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true, .rendering = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed assertion in SetUp, hence the check. Waiting
    // for the flushed work first lets the validation layer report on it before the errors are
    // collected.
    if (gpu_->rhi) gpu_->rhi->flush()->wait();
    const auto errors = gpu_->device->validationErrors();
    // The streamed message is evaluated only when the expectation fails, so `front()` is not
    // called on an empty list.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
  // Takes the name without its extension: a file stored as "wall.ktx" is loaded as "wall". Waiting
  // on the future inside the capture keeps lines printed by the load within `output`.
  std::shared_ptr<Image> load(const std::string& name, std::string* output = nullptr) {
    testing::internal::CaptureStdout();
    auto image = gfx::loadKtxFile(gpu_->rhi, assets_, name).get();
    const std::string text = testing::internal::GetCapturedStdout();
    if (output) *output = text;
    return image;
  }
  // Reaches the layout through the Vulkan class. The image must not be null, and one of another
  // class would make the reference cast throw.
  ImageLayout layoutOf(const std::shared_ptr<Image>& image) {
    return dynamic_cast<vulkan::VulkanImage&>(*image).layout();
  }

  std::unique_ptr<Gpu> gpu_;
  std::shared_ptr<MemoryAssets> assets_ = std::make_shared<MemoryAssets>();
};

TEST_F(KtxLoading, TwoDimensionalLevelsAreUploadedAndNamed) {
  KtxSpec spec;
  spec.width = 256;
  spec.height = 128;
  spec.mipLevels = 9;
  spec.keyValueBytes = 16;
  const auto bytes = writeKtx(spec);
  assets_->put("wall.ktx", bytes, bytes.size());
  // The spy has to exist before the load, because the names checked below are given to the image
  // and the staging buffer while loading.
  VulkanSpy spy(*gpu_->rhi);
  std::string output;
  auto image = load("wall", &output);
  ASSERT_TRUE(image) << output;
  EXPECT_EQ(output, "");
  const ImageLayout layout = layoutOf(image);
  EXPECT_EQ(layout.mipLevels, 9);
  EXPECT_EQ(layout.layers, 1);
  EXPECT_EQ(layout.depth, 0);
  const auto names = spy.namesOf(VK_OBJECT_TYPE_IMAGE);
  EXPECT_NE(std::find(names.begin(), names.end(), "Texture_wall"), names.end());
  const auto buffers = spy.namesOf(VK_OBJECT_TYPE_BUFFER);
  EXPECT_NE(std::find(buffers.begin(), buffers.end(), "Gfx_ktxStagingBuffer"), buffers.end());
  // First, middle and last level: 256 x 128, 32 x 16 and 1 x 1, the last with its height held at
  // 1.
  for (std::uint32_t level : {0u, 3u, 8u}) {
    const std::uint32_t w = std::max(256u >> level, 1u);
    const std::uint32_t h = std::max(128u >> level, 1u);
    const auto texels = readBack(*gpu_->rhi, image, w, h, 4, level, 0);
    ASSERT_EQ(texels.size(), w * h * 4);
    // Checking every 97th byte keeps the large level quick. As 97 is odd, successive samples move
    // through all four channels instead of staying on one. The 1 x 1 level has 4 bytes, so just
    // its first is compared.
    for (std::size_t i = 0; i < texels.size(); i += 97) {
      ASSERT_EQ(texels[i], texelByte(level, 0, i)) << level << " " << i;
    }
  }
}

TEST_F(KtxLoading, CubeMapFacesLandInTheirLayers) {
  KtxSpec spec;
  spec.width = spec.height = 4;
  spec.faces = 6;
  spec.mipLevels = 3;
  const auto bytes = writeKtx(spec);
  assets_->put("sky.ktx", bytes, bytes.size());
  auto image = load("sky");
  ASSERT_TRUE(image);
  EXPECT_EQ(layoutOf(image).layers, 6);
  for (std::uint32_t face = 0; face < 6; ++face) {
    // Reads level 1, which is 2 x 2 texels, one face at a time. Expected bytes depend on level and
    // face, so swapped faces or a mixed-up level would show.
    const auto texels = readBack(*gpu_->rhi, image, 2, 2, 4, 1, face);
    for (std::size_t i = 0; i < texels.size(); ++i) {
      ASSERT_EQ(texels[i], texelByte(1, face, i)) << face << " " << i;
    }
  }
}

// Every shape of header the plan takes makes an image, gets its memory and
// its upload with the validation layer silent; each level's first texels are
// read back from the 2D shapes; only six-face files make cube-compatible
// images. The headers Vulkan cannot create, and those of face counts KTX does
// not have, are refused with their line before the loader makes any Vulkan
// object.
TEST_F(KtxLoading, AcceptedShapesUploadWithTheValidationLayerSilent) {
  KtxSpec oddHalfCube = shaped(1, 1, 0, 0, 6, 1, 0x881A, 8);
  // Raises each face from 8 to 12 bytes, so staging offsets must be rounded to the 8-byte texel
  // for the copy to be valid, which the validation layer checks here.
  oddHalfCube.extraBytes = 4;
  KtxSpec oddHalfArray = shaped(2, 2, 0, 3, 1, 2, 0x881A, 8);
  oddHalfArray.extraBytes = 4;
  const ShapeCase accepted[] = {
      {"2D, full chain", shaped(8, 4, 0, 0, 1, 4)},
      {"2D sRGB, 0 levels", shaped(5, 3, 0, 0, 1, 0, 0x8C43, 4)},
      {"2D array", shaped(4, 4, 0, 3, 1, 3)},
      {"1D, full chain", shaped(16, 0, 0, 0, 1, 5)},
      {"1D array", shaped(8, 0, 0, 4, 1, 4)},
      {"3D, chain set by its depth", shaped(2, 2, 8, 0, 1, 4)},
      {"cube map, full chain", shaped(4, 4, 0, 0, 6, 3)},
      {"cube array", shaped(2, 2, 0, 2, 6, 2)},
      {"six square layers: a plain array", shaped(4, 4, 0, 6, 1, 3)},
      {"twelve square layers: a plain array", shaped(4, 4, 0, 12, 1, 1)},
      {"half-float cube, odd level size", oddHalfCube},
      {"half-float array, odd level size", oddHalfArray},
  };
  std::string output;
  for (const ShapeCase& c : accepted) {
    SCOPED_TRACE(c.name);
    const auto bytes = writeKtx(c.spec);
    assets_->put("shape.ktx", bytes, bytes.size());
    // The spy sits in an optional so that each shape gets a fresh one that can be ended partway
    // through the loop body.
    std::optional<VulkanSpy> made(std::in_place, *gpu_->rhi);
    auto image = load("shape", &output);
    ASSERT_TRUE(image) << output;
    EXPECT_EQ(output, "");
    // Six faces make the only cube-compatible images: cube maps and arrays
    // of them, never a plain array of square layers.
    const auto created = made->createdImages();
    // The created images are copied out first, then the spy ends, before the readbacks below start
    // to use the device.
    made.reset();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ((created[0].flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) != 0, c.spec.faces == 6);
    // An array count of 0 stands for a single element, so a plain cube map has 6 layers, and a
    // cube array of two elements has 12.
    EXPECT_EQ(created[0].arrayLayers, c.spec.faces * std::max(c.spec.arrayElements, 1u));
    // Readback is limited to 2D shapes with one face, and to layer 0 for arrays. The remaining
    // shapes are covered by the image parameters and the validation layer.
    if (c.spec.height > 0 && c.spec.depth == 0 && c.spec.faces == 1) {
      for (std::uint32_t level = 0; level < std::max(c.spec.mipLevels, 1u); ++level) {
        const std::uint32_t w = std::max(c.spec.width >> level, 1u);
        const std::uint32_t h = std::max(c.spec.height >> level, 1u);
        const auto texels = readBack(*gpu_->rhi, image, w, h, c.spec.bytesPerTexel, level, 0);
        ASSERT_FALSE(texels.empty());
        EXPECT_EQ(texels[0], texelByte(level, 0, 0)) << level;
      }
    }
    // Errors are collected per shape, after its work has finished, so that a failure carries the
    // name of the shape that caused it.
    gpu_->rhi->flush()->wait();
    const auto errors = gpu_->device->validationErrors();
    ASSERT_TRUE(errors.empty()) << errors.front();
  }

  // One spy covers both loops of refused files, so the empty lists at the end speak for all of
  // them together.
  VulkanSpy spy(*gpu_->rhi);
  for (const ShapeCase& c : kUncreatable) {
    SCOPED_TRACE(c.name);
    const auto bytes = writeKtx(c.spec);
    assets_->put("bad.ktx", bytes, bytes.size());
    EXPECT_FALSE(load("bad", &output));
    EXPECT_EQ(output.rfind("ERROR: KTX file describes an image Vulkan cannot create (", 0), 0u) << output;
  }
  for (const KtxSpec& faces : kBadFaces) {
    SCOPED_TRACE(testing::Message() << faces.faces << " faces");
    const auto bytes = writeKtx(faces);
    assets_->put("bad.ktx", bytes, bytes.size());
    EXPECT_FALSE(load("bad", &output));
    EXPECT_EQ(output, facesLine(faces.faces));
  }
  // No image may have been created, and after the flush no image or buffer may have been named
  // either, which rules out a staging buffer made before the refusal.
  EXPECT_TRUE(spy.createdImages().empty());
  gpu_->rhi->flush()->wait();
  EXPECT_TRUE(spy.namesOf(VK_OBJECT_TYPE_IMAGE).empty());
  EXPECT_TRUE(spy.namesOf(VK_OBJECT_TYPE_BUFFER).empty());
}

TEST_F(KtxLoading, MissingRefusedAndTruncatedFilesGiveNoImage) {
  std::string output;
  EXPECT_FALSE(load("absent", &output));
  // A missing file gives no image and no message, unlike a file that is present but refused.
  EXPECT_EQ(output, "");

  KtxSpec astc;
  astc.glInternalFormat = 0x93B9;
  const auto astcBytes = writeKtx(astc);
  assets_->put("astc.ktx", astcBytes, astcBytes.size());
  EXPECT_FALSE(load("astc", &output));
  EXPECT_EQ(output, "ERROR: unable to find suitable format for 93b9\n");

  KtxSpec big;
  big.bigEndian = true;
  const auto bigBytes = writeKtx(big);
  assets_->put("big.ktx", bigBytes, bigBytes.size());
  EXPECT_FALSE(load("big", &output));
  EXPECT_EQ(output, "ERROR: big-endian KTX files not supported\n");

  KtxSpec spec;
  spec.mipLevels = 3;
  const auto bytes = writeKtx(spec);
  // The whole file is 160 bytes. Sizes 1 and 40 end inside the header, 64 leaves the header with
  // no level, 70 stops 2 bytes into the first level's texels, and 152 drops exactly the last level
  // with its imageSize.
  for (std::size_t size : {std::size_t{1}, std::size_t{40}, std::size_t{64}, std::size_t{70},
                           bytes.size() - 8}) {
    assets_->put("cut.ktx", bytes, size);
    EXPECT_FALSE(load("cut", &output)) << size;
    EXPECT_EQ(output.rfind("ERROR: ", 0), 0u) << size << ": " << output;
  }
}

}  // namespace
