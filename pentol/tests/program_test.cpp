// Programs: reflection tables, layout derivation and its caches, push-constant
// coalescing, specialization and the loaders' failures.
#include <gtest/gtest.h>

#include <cstring>

#include "pentol/src/rhi/vulkan/vulkan_program.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"
#include "vk_test_device.h"
#include "vk_test_shaders.h"

namespace {

using namespace pentol_test;
using namespace vexa::pentol::rhi;
using namespace vexa::pentol::rhi::vulkan;

// Turns a compiled shader file into its reflection table. The code is held as 32-bit words but the
// length is passed in bytes, hence the factor of 4. The words are freed on return, so the table
// must not point into them.
BindingTable reflect(VkShaderStageFlagBits stage, const std::string& file) {
  const std::vector<std::uint32_t> code = shaderCode(file);
  return getProgramBindings(stage, {code.data(), code.size() * 4});
}

// Copies the bytes instead of casting the pointer, which would break the aliasing rules. For
// example, 2.5f gives 0x40200000, the form in which a float constant's default appears in the
// table.
std::uint32_t floatBits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

TEST(Reflection, EveryKindOfResourceOfAStage) {
  // One expected table entry, or the expected absence of one. The value's fields are location,
  // count, set and type, and their meaning depends on the kind of resource, as the rows below
  // show.
  struct Case {
    const char* file;
    VkShaderStageFlagBits stage;
    Program::Resource resource;
    bool present;
    SpvBinding value;
  };
  using P = Program;
  // For a binding, count is the array length and type is the VkDescriptorType, such as 6 for a
  // uniform buffer or 10 for an input attachment. For a push-constant block, count is the size in
  // bytes. For a specialization constant, location is the constant id, count holds the default
  // value's bits and type tells flag 0, integer 1 and float 2 apart. Inputs are expected for the
  // vertex stage and not for the fragment stage.
  const Case cases[] = {
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::Binding, "scene"}, true, {0, 1, 0, 6}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::PushConstant, "Shared"}, true, {0, 16, 0, 0}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::SpecializationConstant, "kFlag"}, true, {0, 1, 0, 0}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::SpecializationConstant, "kCount"}, true, {1, 7, 0, 1}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::SpecializationConstant, "kScale"}, true, {2, floatBits(2.5f), 0, 2}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::Input, "inPosition"}, true, {0, 0, 0, 0}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::Input, "inUv"}, true, {2, 0, 0, 0}},
      {"reflect.vert.spv", VK_SHADER_STAGE_VERTEX_BIT, {P::Vertex, P::PushConstant, "pushed"}, false, {}},
      {"reflect.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::Binding, "image"}, true, {2, 1, 0, 1}},
      {"reflect.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::SpecializationConstant, "kMode"}, true, {3, 4, 0, 1}},
      {"reflect.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::Input, "inUv"}, false, {}},
      {"arrays.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::Binding, "textures"}, true, {0, 6, 0, 1}},
      {"set1.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::Binding, "image"}, true, {0, 1, 1, 1}},
      {"fill.comp.spv", VK_SHADER_STAGE_COMPUTE_BIT, {P::Compute, P::Binding, "data"}, true, {0, 1, 0, 7}},
      {"fill.comp.spv", VK_SHADER_STAGE_COMPUTE_BIT, {P::Compute, P::PushConstant, "Params"}, true, {0, 4, 0, 0}},
      {"input.frag.spv", VK_SHADER_STAGE_FRAGMENT_BIT, {P::Fragment, P::Binding, "previous"}, true, {0, 1, 0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.resource.name);
    const BindingTable table = reflect(c.stage, c.file);
    auto found = table.find(c.resource);
    // Has to be fatal: if an expected entry were missing, the checks below would dereference the
    // end iterator. Rows that expect absence stop at the next line.
    ASSERT_EQ(found != table.end(), c.present);
    if (!c.present) continue;
    EXPECT_EQ(found->second.location, c.value.location);
    EXPECT_EQ(found->second.count, c.value.count);
    EXPECT_EQ(found->second.set, c.value.set);
    EXPECT_EQ(found->second.type, c.value.type);
  }
}

TEST(Reflection, UnreadableCodeAndUnknownStagesAreReported) {
  // The first word is 1 rather than the SPIR-V magic number 0x07230203, so parsing fails at the
  // header. The result is an empty table and one message, not an exception.
  const std::uint32_t garbage[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  testing::internal::CaptureStdout();
  EXPECT_TRUE(getProgramBindings(VK_SHADER_STAGE_VERTEX_BIT, {garbage, sizeof garbage}).empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: failed to read SPIR-V type information\n");

  const std::vector<std::uint32_t> code = shaderCode("orient.vert.spv");
  testing::internal::CaptureStdout();
  // The stage argument picks the key that entries are filed under; the code itself is an ordinary
  // vertex shader. Geometry, flag value 8, is reported but still reflected, and its entries land
  // under Vertex, as the lookup below shows.
  const BindingTable table = getProgramBindings(VK_SHADER_STAGE_GEOMETRY_BIT, {code.data(), code.size() * 4});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: unsupported stage: 8!\n");
  EXPECT_EQ(table.count({Program::Vertex, Program::PushConstant, "Orientation"}), 1u);
}

// Runs the derivation from shader files to layout in order: reflect each stage, merge the tables,
// apply the dynamic resources, fold push-constant blocks shared by stages, then collect sets and
// ranges. Dynamic resources are named by single stage, as in the stage tables.
LayoutBindings layoutOf(const std::vector<std::pair<VkShaderStageFlagBits, std::string>>& stages,
                        const std::vector<Program::Resource>& dynamics = {}) {
  std::vector<BindingTable> tables;
  for (const auto& [stage, file] : stages) tables.push_back(reflect(stage, file));
  BindingTable merged = mergeStageTables(tables);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. A failed derivation therefore falls through to the empty layout returned below, and
  // callers should check sizes before indexing.
  EXPECT_TRUE(applyDynamicResources(merged, dynamics));
  mergeSharedPushConstants(merged);
  std::optional<LayoutBindings> layout = collectLayoutBindings(merged);
  EXPECT_TRUE(layout);
  return layout.value_or(LayoutBindings{});
}

TEST(LayoutDerivation, SetsBindingsAndRangesOfWholePrograms) {
  // "scene" in both stages at set 0, binding 0; "image" at binding 2 only.
  const LayoutBindings both = layoutOf({{VK_SHADER_STAGE_VERTEX_BIT, "reflect.vert.spv"},
                                        {VK_SHADER_STAGE_FRAGMENT_BIT, "reflect.frag.spv"}});
  ASSERT_EQ(both.sets.size(), 1u);
  ASSERT_EQ(both.sets[0].size(), 2u);
  EXPECT_EQ(both.sets[0][0].binding, 0u);
  // The vertex bit 0x1 and the fragment bit 0x10 together make 0x11. The image is seen by the
  // fragment stage alone, so its flags stay 0x10.
  EXPECT_EQ(both.sets[0][0].stageFlags, 0x11u);
  // Bindings are stored densely, so index 1 holds binding number 2; the unused number 1 leaves no
  // placeholder. Sets behave differently, as the case with set 1 shows.
  EXPECT_EQ(both.sets[0][1].binding, 2u);
  EXPECT_EQ(both.sets[0][1].stageFlags, 0x10u);
  ASSERT_EQ(both.ranges.size(), 1u);  // one block name in both stages
  EXPECT_EQ(both.ranges[0].stageFlags, 0x11u);
  EXPECT_EQ(both.ranges[0].size, 16u);

  const LayoutBindings vertexOnly = layoutOf({{VK_SHADER_STAGE_VERTEX_BIT, "basic.vert.spv"},
                                              {VK_SHADER_STAGE_FRAGMENT_BIT, "basic.frag.spv"}});
  EXPECT_EQ(vertexOnly.sets[0][0].stageFlags, 0x01u);

  const LayoutBindings setOne = layoutOf({{VK_SHADER_STAGE_VERTEX_BIT, "fullscreen.vert.spv"},
                                          {VK_SHADER_STAGE_FRAGMENT_BIT, "set1.frag.spv"}});
  // A set's number is its position in the list, as Vulkan pipeline layouts require. A shader that
  // uses set 1 alone therefore still gets an empty set 0 in front of it.
  ASSERT_EQ(setOne.sets.size(), 2u);
  EXPECT_TRUE(setOne.sets[0].empty());
  EXPECT_EQ(setOne.sets[1].size(), 1u);

  const LayoutBindings orientation = layoutOf({{VK_SHADER_STAGE_VERTEX_BIT, "orient.vert.spv"},
                                               {VK_SHADER_STAGE_FRAGMENT_BIT, "basic.frag.spv"}});
  ASSERT_EQ(orientation.ranges.size(), 1u);
  EXPECT_EQ(orientation.ranges[0].stageFlags, 0x01u);
  EXPECT_EQ(orientation.ranges[0].size, 64u);

  const LayoutBindings arrays = layoutOf({{VK_SHADER_STAGE_FRAGMENT_BIT, "arrays.frag.spv"}});
  // The length of the array becomes the descriptor count of a single binding, instead of six
  // bindings.
  EXPECT_EQ(arrays.sets[0][0].descriptorCount, 6u);
}

TEST(LayoutDerivation, ASharedSlotTakesTheDynamicTypeAndRefusesOtherDisagreements) {
  // A block made dynamic in one stage makes the whole slot dynamic, and the
  // other stage's entry reports it too.
  std::vector<BindingTable> tables = {reflect(VK_SHADER_STAGE_VERTEX_BIT, "reflect.vert.spv"),
                                      reflect(VK_SHADER_STAGE_FRAGMENT_BIT, "reflect.frag.spv")};
  BindingTable merged = mergeStageTables(tables);
  // Names the fragment stage's view of the block and leaves the vertex entry for the same slot as
  // a plain uniform buffer. The two then differ in type, and collecting the layout has to settle
  // it in favour of the dynamic one.
  ASSERT_TRUE(applyDynamicResources(merged, {{Program::Fragment, Program::Binding, "scene"}}));
  std::optional<LayoutBindings> layout = collectLayoutBindings(merged);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->sets[0][0].descriptorType, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ((merged[{Program::Vertex, Program::Binding, "scene"}].type),
            static_cast<std::uint32_t>(VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC));

  // A sampler and a uniform block in one slot cannot both be right.
  BindingTable clash;
  // The names and stages differ, but both entries claim set 0, binding 0. Slots are matched by
  // number, so the types 6 and 1 collide, and collecting gives no layout instead of choosing one.
  clash[{Program::Vertex, Program::Binding, "a"}] = {0, 1, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER};
  clash[{Program::Fragment, Program::Binding, "b"}] = {0, 1, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER};
  testing::internal::CaptureStdout();
  EXPECT_FALSE(collectLayoutBindings(clash));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: set 0 binding 0 is declared with different types or counts\n");
}

TEST(LayoutDerivation, DynamicResourceErrors) {
  struct Case {
    Program::Resource resource;
    bool succeeds;
    const char* output;
    std::uint32_t type;
  };
  // A resource is looked up by stage, kind and name together. That is why "scene" is found for the
  // vertex stage and not for the fragment stage of the same program.
  const Case cases[] = {
      {{Program::Vertex, Program::Binding, "scene"}, true, "", VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC},
      {{Program::Fragment, Program::Binding, "scene"}, false, "ERROR: did not find a resource named scene\n", 0},
      {{Program::Vertex, Program::Binding, "nothing"}, false, "ERROR: did not find a resource named nothing\n", 0},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, since applying a dynamic resource edits the table in place.
    BindingTable table = mergeStageTables({reflect(VK_SHADER_STAGE_VERTEX_BIT, "basic.vert.spv"),
                                           reflect(VK_SHADER_STAGE_FRAGMENT_BIT, "basic.frag.spv")});
    testing::internal::CaptureStdout();
    EXPECT_EQ(applyDynamicResources(table, {c.resource}), c.succeeds);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    // Reads the entry after a success alone, as operator[] would insert an empty entry for a key
    // that was not found.
    if (c.succeeds) {
      EXPECT_EQ(table[c.resource].type, c.type);
    }
  }
  BindingTable sampled = reflect(VK_SHADER_STAGE_FRAGMENT_BIT, "set1.frag.spv");
  testing::internal::CaptureStdout();
  // A sampler has no dynamic form. This is reported but still counts as success, unlike a missing
  // resource, and the entry keeps its old type, as checked below.
  EXPECT_TRUE(applyDynamicResources(sampled, {{Program::Fragment, Program::Binding, "image"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERROR: unsupported dynamic resource binding: image\n");
  EXPECT_EQ((sampled[{Program::Fragment, Program::Binding, "image"}].type),
            static_cast<std::uint32_t>(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER));
}

TEST(LayoutDerivation, PushConstantRangesCoalesce) {
  using R = std::vector<VkPushConstantRange>;
  struct Case {
    const char* name;
    R in;
    R out;
  };
  // Ranges join when they have the same stage flags and one ends exactly where the next begins:
  // offset 0 and size 16 end at 16, so a range at 16 extends it to size 32. A range at 8 overlaps
  // instead and stays separate. At equal offsets the smaller size comes first, so the 8-byte
  // fragment range precedes the 32-byte vertex one.
  const Case cases[] = {
      {"empty", {}, {}},
      {"adjoining vertex ranges join; ordered by offset then size",
       {{0x1, 0, 16}, {0x1, 16, 16}, {0x10, 0, 8}},
       {{0x10, 0, 8}, {0x1, 0, 32}}},
      {"overlapping ranges stay apart", {{0x1, 0, 16}, {0x1, 8, 16}}, {{0x1, 0, 16}, {0x1, 8, 16}}},
      {"different stages never join", {{0x10, 16, 16}, {0x1, 0, 16}}, {{0x1, 0, 16}, {0x10, 16, 16}}},
      {"three in a row, given backwards", {{0x20, 8, 4}, {0x20, 4, 4}, {0x20, 0, 4}}, {{0x20, 0, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because coalescing sorts and shrinks the vector in place and the cases are const.
    R ranges = c.in;
    coalescePushConstantRanges(ranges);
    // Fatal, so that the loop below cannot index past the end of the expected list when the counts
    // differ.
    ASSERT_EQ(ranges.size(), c.out.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].stageFlags, c.out[i].stageFlags);
      EXPECT_EQ(ranges[i].offset, c.out[i].offset);
      EXPECT_EQ(ranges[i].size, c.out[i].size);
    }
  }
}

// Pins the exact results, so a change to which fields are mixed in, or in what order, shows up
// here even if lookups still work. The expected values fill 64 bits and so assume a std::size_t of
// that width.
TEST(LayoutDerivation, CacheHashKnownAnswers) {
  EXPECT_EQ(DescriptorSetLayoutHash()({}), 0u);
  EXPECT_EQ(DescriptorSetLayoutHash()({{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, 0x11, nullptr},
                                       {3, VK_DESCRIPTOR_TYPE_SAMPLER, 2, 0x10, nullptr}}),
            0x3028586ab0b0671full);
  // The ranges alone are filled in, so this answer covers how they are mixed and not how set
  // layouts contribute.
  PipelineLayoutKey key;
  key.pushConstantRanges = {{0x10, 0, 8}, {0x1, 16, 16}};
  EXPECT_EQ(PipelineLayoutHash()(key), 0x3c34aa621c519670ull);
}

TEST(Specialization, EntriesPerStageInConstantIdOrder) {
  // The first number of each entry is the constant id. The ids are handed over below in the order
  // 3, 5, 0, 1, so sorted output cannot come about by accident.
  const BindingEntry vertex0{{Program::Vertex, Program::SpecializationConstant, "a"}, {0, 0, 0, 1}};
  const BindingEntry fragment3{{Program::Fragment, Program::SpecializationConstant, "b"}, {3, 0, 0, 1}};
  const BindingEntry fragment1{{Program::Fragment, Program::SpecializationConstant, "c"}, {1, 0, 0, 1}};
  // An entry keyed to both stages at once matches neither stage here: its value 55 appears in none
  // of the data checked below.
  const BindingEntry both{{Program::VertexFragment, Program::SpecializationConstant, "d"}, {5, 0, 0, 1}};
  // Null module handles will do, because the stages of the list are what decides the grouping. The
  // results come back in the same order as this list.
  const std::vector<PipelineData<VkShaderModule>> modules = {
      {VK_SHADER_STAGE_VERTEX_BIT, VK_NULL_HANDLE}, {VK_SHADER_STAGE_FRAGMENT_BIT, VK_NULL_HANDLE}};
  const std::vector<StageSpecialization> stages = specializeConstants(
      modules, {{toPoint(fragment3), 33}, {toPoint(both), 55}, {toPoint(vertex0), 10}, {toPoint(fragment1), 11}});
  ASSERT_EQ(stages.size(), 2u);
  ASSERT_TRUE(stages[0].present);
  ASSERT_EQ(stages[0].entries.size(), 1u);
  EXPECT_EQ(stages[0].entries[0].constantID, 0u);
  EXPECT_EQ(stages[0].entries[0].offset, 0u);
  EXPECT_EQ(stages[0].entries[0].size, 4u);
  EXPECT_EQ(stages[0].data, std::vector<std::uint32_t>{10});
  // Values are packed as 4-byte words in order of constant id. Id 1 with value 11 takes offset 0
  // and id 3 with value 33 takes offset 4, which makes 8 bytes in all.
  ASSERT_EQ(stages[1].entries.size(), 2u);
  EXPECT_EQ(stages[1].entries[0].constantID, 1u);
  EXPECT_EQ(stages[1].entries[0].offset, 0u);
  EXPECT_EQ(stages[1].entries[1].constantID, 3u);
  EXPECT_EQ(stages[1].entries[1].offset, 4u);
  EXPECT_EQ(stages[1].data, (std::vector<std::uint32_t>{11, 33}));
  EXPECT_EQ(stages[1].info.dataSize, 8u);
  // A stage without constants still gets its element in the result, marked as not present, so
  // indices keep matching the module list.
  EXPECT_EQ(specializeConstants(modules, {})[0].present, false);
}

// Gives each test its own device and RHI, so cache sizes and printed messages are not affected by
// earlier tests.
class Programs : public testing::Test {
 protected:
  void SetUp() override {
    // Swallows whatever creating the device prints. The capture has to be ended before the test
    // body runs, because googletest allows one stdout capture at a time and the tests start their
    // own.
    testing::internal::CaptureStdout();
    gpu_ = makeGpu({.timelineSemaphore = true});
    testing::internal::GetCapturedStdout();
    // A fatal failure in SetUp makes googletest skip the test body, so rhi() is not dereferenced
    // when there is none.
    ASSERT_TRUE(gpu_->rhi);
  }
  VulkanRhi& rhi() { return *gpu_->rhi; }
  std::unique_ptr<Gpu> gpu_;
};

TEST_F(Programs, LookupsOfAProgram) {
  auto program = loadProgram(rhi(), Program::Type::Graphics, {"reflect.vert.spv", "reflect.frag.spv"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->numDescriptorSetLayouts(), 1u);
  EXPECT_EQ(program->getBindingLocation({Program::Vertex, Program::Input, "inUv"}), 2u);
  // A block used by both stages is filed under the combined stage, and the per-stage key is gone,
  // so the vertex lookup on the next line finds nothing.
  EXPECT_EQ(program->getBindingLocation({Program::VertexFragment, Program::PushConstant, "Shared"}), 0u);
  EXPECT_FALSE(program->getBinding({Program::Vertex, Program::PushConstant, "Shared"}));
  EXPECT_FALSE(program->getBinding({Program::Vertex, Program::SpecializationConstant, "kMultiview"}));
  // A null binding gives an empty result, so the outcome of getBinding() can be passed straight on
  // without a check.
  EXPECT_FALSE(program->getDescriptorSetIndex(nullptr));
  EXPECT_EQ(program->getDescriptorSetIndex(program->getBinding({Program::Fragment, Program::Binding, "image"})), 0u);
  // The program has one set, so index 1 is already past the end and throws instead of returning
  // null.
  EXPECT_THROW(program->descriptorSetLayout(1), std::out_of_range);

  auto setOne = loadProgram(rhi(), Program::Type::Graphics, {"fullscreen.vert.spv", "set1.frag.spv"});
  ASSERT_TRUE(setOne);
  EXPECT_EQ(setOne->numDescriptorSetLayouts(), 2u);
}

TEST_F(Programs, LayoutsAreSharedWhileAliveAndRemadeAfterExpiry) {
  auto first = std::static_pointer_cast<VulkanProgram>(
      loadProgram(rhi(), Program::Type::Graphics, {"basic.vert.spv", "basic.frag.spv"}));
  auto second = std::static_pointer_cast<VulkanProgram>(
      loadProgram(rhi(), Program::Type::Graphics, {"basic.vert.spv", "basic.frag.spv"}));
  ASSERT_TRUE(first && second);
  // Both programs hold the same objects, not merely equal ones: the second load found the first
  // one's layouts in the cache.
  EXPECT_EQ(first->setLayouts()[0], second->setLayouts()[0]);
  EXPECT_EQ(first->vulkanPipelineLayout(), second->vulkanPipelineLayout());
  const std::size_t setEntries = rhi().descriptorSetLayoutCacheSize();
  // A weak pointer, so that the test does not itself keep the layout alive. It expires once both
  // programs are gone, which shows that the cache holds no owning reference.
  std::weak_ptr<VulkanDescriptorSetLayout> old = first->setLayouts()[0];
  first.reset();
  second.reset();
  EXPECT_TRUE(old.expired());
  auto third = std::static_pointer_cast<VulkanProgram>(
      loadProgram(rhi(), Program::Type::Graphics, {"basic.vert.spv", "basic.frag.spv"}));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->setLayouts()[0]);
  // The stale entry has the same key as the new layout, so it is refilled and the count stays as
  // it was. A cache that added an entry on each reload would grow here.
  EXPECT_EQ(rhi().descriptorSetLayoutCacheSize(), setEntries);  // the entry was replaced

  // Programs without bindings or push constants share one empty pipeline layout.
  auto plainA = std::static_pointer_cast<VulkanProgram>(
      loadProgram(rhi(), Program::Type::Graphics, {"mesh.vert.spv", "basic.frag.spv"}));
  auto plainB = std::static_pointer_cast<VulkanProgram>(
      loadProgram(rhi(), Program::Type::Graphics, {"fullscreen.vert.spv", "multiview.frag.spv"}));
  ASSERT_TRUE(plainA && plainB);
  EXPECT_EQ(plainA->numDescriptorSetLayouts(), 0u);
  // Equal layouts from entirely different shader files: the cache is keyed by the bindings and
  // ranges, not by the program.
  EXPECT_EQ(plainA->vulkanPipelineLayout(), plainB->vulkanPipelineLayout());
}

TEST_F(Programs, LoaderFailuresGiveNullPrograms) {
  // Must stay alive until each future has been asked for its result, because the cases carry raw
  // pointers into it. The lengths are in bytes, four per word.
  const std::vector<std::uint32_t> vert = shaderCode("basic.vert.spv");
  const void* code = vert.data();
  struct Case {
    const char* name;
    Program::Type type;
    std::vector<const void*> pointers;
    std::vector<std::size_t> lengths;
    const char* output;
  };
  // The cases fail on their counts or type, so the vertex code behind the pointers serves merely
  // as filler. The first passes three pointers but two lengths. A graphics program accepts a
  // single shader, hence "needs 1" for empty lists, while tessellation needs all four.
  const Case cases[] = {
      {"lengths differ", Program::Type::Graphics, {code, code, code}, {vert.size() * 4, vert.size() * 4},
       "ERROR: spirvBytecode and bytecodeLengths must have the same size\n"},
      {"empty lists", Program::Type::Graphics, {}, {},
       "ERROR: a program of type 0 needs 1 shaders, 0 given\n"},
      {"tessellation with two", Program::Type::Tessellation, {code, code}, {vert.size() * 4, vert.size() * 4},
       "ERROR: a program of type 2 needs 4 shaders, 2 given\n"},
      {"unknown type", static_cast<Program::Type>(7), {code}, {vert.size() * 4},
       "ERROR: unknown program type 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto future = rhi().loadProgram(c.type, c.pointers, c.lengths, {});
    // Capturing starts after loadProgram() has returned, yet the message is caught. The check
    // itself thus runs inside get(), and bad arguments go unnoticed until then.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(future.get());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  }

  // A loader that lacks the fragment file: null, and nothing printed.
  struct VertexOnly : ShaderFileLoader {
    // Answers null for fragment files and passes the rest to the base loader, so the vertex shader
    // loads normally and the failure comes at the second file.
    std::unique_ptr<vexa::pentol::Asset> loadAsset(const std::string& name) override {
      return name.find(".frag") != std::string::npos ? nullptr : ShaderFileLoader::loadAsset(name);
    }
  };
  auto loader = std::make_shared<VertexOnly>();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(rhi().loadProgram(loader, Program::Type::Graphics, {"basic"}, {}).get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Nothing is loaded until the result is asked for; two names take one each.
  auto names = std::make_shared<ShaderFileLoader>();
  {
    // The future is destroyed without get(), and the loader's list of requested names stays empty.
    auto dropped = rhi().loadProgram(names, Program::Type::Graphics, {"basic"}, {});
  }
  EXPECT_TRUE(names->requested().empty());
  EXPECT_TRUE(rhi().loadProgram(names, Program::Type::Graphics, {"mesh", "basic"}, {}).get());
  // The first name supplies the vertex file and the second the fragment file. With a single name,
  // as above, both files come from it.
  EXPECT_EQ(names->requested(), (std::vector<std::string>{"mesh.vert.spv", "basic.frag.spv"}));
  // loadProgram() needs the RHI to be owned by a shared_ptr, as std::bad_weak_ptr comes from
  // asking an unowned object for one. It is thrown by the call itself and not through a future, so
  // no get() is needed.
  EXPECT_THROW(
      {
        testing::internal::CaptureStdout();
        auto unshared = VulkanRhi::create(gpu_->device->instance, gpu_->device->physicalDevice,
                                          gpu_->device->device, {gpu_->device->family},
                                          toJsonVal(settingsFor({})));
        try {
          unshared->loadProgram(Program::Type::Graphics, {}, {}, {});
          testing::internal::GetCapturedStdout();
        } catch (...) {
          // The capture has to end on the throwing path too, or it would swallow later output and
          // block the next capture. The exception is then passed on for EXPECT_THROW to see.
          testing::internal::GetCapturedStdout();
          throw;
        }
      },
      std::bad_weak_ptr);
}

}  // namespace
