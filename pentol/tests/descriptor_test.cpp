// Descriptor sets: pools of 64 sets per layout, deferred release, refused
// descriptor types and the packed binding key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"
#include "pentol/src/rhi/vulkan/vulkan_program.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"
#include "vk_test_shaders.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using vexa::pentol::rhi::vulkan::BindingEntry;
using vexa::pentol::rhi::vulkan::packBindingKey;
using vexa::pentol::rhi::vulkan::SpvBinding;
using vexa::pentol::rhi::vulkan::VulkanDescriptorSet;
using vexa::pentol::rhi::vulkan::VulkanDescriptorSetLayout;

// A key holds the element in bits 0 to 19, the binding in bits 20 to 27 and the set from bit 28,
// each masked to its width before it is shifted in. An oversized field therefore loses its high
// bits and can't spill into its neighbour.
TEST(PackedBindingKey, SetBindingAndElementTakeTheirLowBits) {
  struct Case {
    std::uint32_t set, binding, element, key;
  };
  // For {1, 2, 3} the parts are 0x10000000, 0x00200000 and 0x3, which add up to 0x10200003. The
  // third row fills all three fields and still leaves bit 31 clear.
  const Case cases[] = {
      {0, 0, 0, 0x00000000u},
      {1, 2, 3, 0x10200003u},
      {7, 255, 0xFFFFF, 0x7FFFFFFFu},
      {9, 0x1FF, 0x1FFFFF, 0x1FFFFFFFu},  // set 9 -> 1, binding 0x1FF -> 0xFF, element -> 0xFFFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(packBindingKey(c.set, c.binding, c.element), c.key);
  }
}

class DescriptorSets : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    // Validation is on so that misuse of a descriptor set that raises no failure here still
    // reaches TearDown as an error.
    gpu_ = makeGpu({.timelineSemaphore = true, .validation = true});
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(gpu_->rhi);
    // Listing "scene" as a dynamic resource is what makes its descriptor a dynamic uniform buffer,
    // the type the pool test expects.
    program_ = loadProgram(*gpu_->rhi, Program::Type::Graphics,
                           {"basic.vert.spv", "basic.frag.spv"},
                           {{Program::Vertex, Program::Binding, "scene"}});
    ASSERT_TRUE(program_);
    layout_ = static_cast<VulkanDescriptorSetLayout*>(program_->descriptorSetLayout(0));
  }
  void TearDown() override {
    const std::vector<std::string> errors = gpu_->device->validationErrors();
    // The streamed errors.front() is evaluated only when the expectation fails, so it never
    // touches an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
  }

  std::unique_ptr<Gpu> gpu_;
  std::shared_ptr<Program> program_;
  VulkanDescriptorSetLayout* layout_ = nullptr;
};

TEST_F(DescriptorSets, TheSixtyFifthSetOpensASecondPoolAndAReleaseReturnsTheFirst) {
  ASSERT_EQ(layout_->poolSizes().size(), 1u);
  EXPECT_EQ(layout_->poolSizes()[0].type, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
  // One dynamic uniform buffer per set times 64 sets per pool gives 64 descriptors.
  EXPECT_EQ(layout_->poolSizes()[0].descriptorCount, 64u);

  std::vector<std::shared_ptr<DescriptorSet>> sets;
  for (int i = 0; i < 64; ++i) {
    sets.push_back(layout_->allocate());
    ASSERT_TRUE(sets.back());
  }
  // The 64th allocation uses up the pool, which then counts as full and no longer as available.
  EXPECT_EQ(layout_->availablePoolCount(), 0u);
  EXPECT_EQ(layout_->fullPoolCount(), 1u);
  auto* firstPool = static_cast<VulkanDescriptorSet*>(sets[0].get())->allocatePool();

  sets.push_back(layout_->allocate());
  ASSERT_TRUE(sets.back());
  EXPECT_EQ(layout_->availablePoolCount(), 1u);
  EXPECT_EQ(layout_->fullPoolCount(), 1u);
  EXPECT_NE(static_cast<VulkanDescriptorSet*>(sets.back().get())->allocatePool(), firstPool);

  // The release runs on the device's worker; wait for it without a deadline
  // that load could break.
  sets[10].reset();
  // The loop ends at the first poll that finds no full pool, or after 2000 sleeps of 5 ms, which
  // is at least 10 seconds.
  for (int i = 0; i < 2000 && layout_->fullPoolCount() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(layout_->fullPoolCount(), 0u);
  // The first pool now has one free place and the second has 63.
  EXPECT_EQ(layout_->availablePoolCount(), 2u);
  // The place freed in the first pool has to be used before the free places of the newer one.
  auto again = layout_->allocate();
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<VulkanDescriptorSet*>(again.get())->allocatePool(), firstPool);
}

TEST_F(DescriptorSets, UnsupportedDescriptorTypesAreRefusedAndWriteNothing) {
  Buffer::Usage usage;
  usage.uniform = true;
  usage.segmented = true;
  auto buffer = gpu_->rhi->createBuffer(16, usage);
  auto set = layout_->allocate();
  set->setDebugName("scene set");  // named through debug utils; validation checks the object type
  const Point_t* scene = program_->getBinding({Program::Vertex, Program::Binding, "scene"});
  // This complete update leaves one dynamic offset, the state the refused updates below are
  // measured against.
  set->update({{scene, buffer, 0}});
  ASSERT_EQ(static_cast<VulkanDescriptorSet*>(set.get())->dynamicOffsets().size(), 1u);

  struct Case {
    std::uint32_t type;
    const char* message;
  };
  const Case cases[] = {
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, "ERROR: unsupported descriptor type: 2\n"},
      {VK_DESCRIPTOR_TYPE_SAMPLER, "ERROR: unsupported descriptor type: 0\n"},
      {VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, "ERROR: unsupported descriptor type: 4\n"},
  };
  for (const Case& c : cases) {
    // The shaders don't supply this binding, so the entry is built by hand around the refused
    // type. It is a local that outlives the update call, because toPoint is given the entry
    // itself.
    const BindingEntry entry{{Program::Fragment, Program::Binding, "other"}, SpvBinding{1, 1, 0, c.type}};
    testing::internal::CaptureStdout();
    // A valid binding travels with the refused one, so the update must be dropped as a whole and
    // not just for the bad entry.
    set->update({{scene, buffer, 0}, {vexa::pentol::rhi::vulkan::toPoint(entry), buffer, 0}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    // The dynamic lists keep what the last complete update gave them.
    EXPECT_EQ(static_cast<VulkanDescriptorSet*>(set.get())->dynamicOffsets().size(), 1u);
  }
}

}  // namespace
