#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pentol/src/rhi/program.h"
#include "pentol/src/rhi/vulkan/program_binding.h"
#include "pentol/src/rhi/vulkan/time_base.h"
#include "pentol/src/rhi/vulkan/vulkan_descriptor_set.h"

namespace vexa::pentol::rhi::vulkan {

class VulkanRhi;

// A Vulkan stage with a per-stage datum (its code, file name or module).
template <typename T>
struct PipelineData {
  VkShaderStageFlagBits stage;
  T data;
};

struct ProgramResourceHash {
  std::size_t operator()(const Program::Resource& resource) const;
};

// A program's binding table: every reflected resource by stage, kind and name.
using BindingTable = std::unordered_map<Program::Resource, SpvBinding, ProgramResourceHash>;

// The binding table of one stage; problems are printed, never fatal.
BindingTable getProgramBindings(VkShaderStageFlagBits stage, const PointerSize& code);

// Equal binding lists: same length and, in order, the same number, type,
// count and stage flags. The hash reads only the first binding and the length.
struct DescriptorSetLayoutHash {
  std::size_t operator()(const std::vector<VkDescriptorSetLayoutBinding>& bindings) const;
};
struct DescriptorSetLayoutEqual {
  bool operator()(const std::vector<VkDescriptorSetLayoutBinding>& a,
                  const std::vector<VkDescriptorSetLayoutBinding>& b) const;
};
using DescriptorSetLayoutCache =
    std::unordered_map<std::vector<VkDescriptorSetLayoutBinding>,
                       std::weak_ptr<VulkanDescriptorSetLayout>, DescriptorSetLayoutHash,
                       DescriptorSetLayoutEqual>;

struct PipelineLayoutKey {
  std::vector<VkDescriptorSetLayout> layoutHandles;
  std::vector<VkPushConstantRange> pushConstantRanges;
};
struct PipelineLayoutHash {
  std::size_t operator()(const PipelineLayoutKey& key) const;
};
struct PipelineLayoutEqual {
  bool operator()(const PipelineLayoutKey& a, const PipelineLayoutKey& b) const;
};
using PipelineLayoutCache = std::unordered_map<PipelineLayoutKey, std::weak_ptr<VulkanPipelineLayout>,
                                               PipelineLayoutHash, PipelineLayoutEqual>;

// Joins ranges of equal stage flags that adjoin exactly, then orders the
// result by offset, size and stage flags.
void coalescePushConstantRanges(std::vector<VkPushConstantRange>& ranges);

// Merges the stage tables in program order (an entry already present stays).
BindingTable mergeStageTables(const std::vector<BindingTable>& stages);

// Makes the named uniform and storage buffers dynamic; false (with a
// message) when one is not in the table.
bool applyDynamicResources(BindingTable& table, const std::vector<Program::Resource>& dynamics);

// Replaces push-constant blocks that the vertex and the fragment stage both
// declare by one entry of the combined stage, with the vertex block's value.
void mergeSharedPushConstants(BindingTable& table);

// The layout bindings of every set (index = set number) and the coalesced
// push-constant ranges. Entries that meet in one slot must agree on type and
// count; a buffer made dynamic in one stage makes the whole slot dynamic
// (the table's other entries follow). Any other disagreement is refused
// with a message.
struct LayoutBindings {
  std::vector<std::vector<VkDescriptorSetLayoutBinding>> sets;
  std::vector<VkPushConstantRange> ranges;
};
std::optional<LayoutBindings> collectLayoutBindings(BindingTable& table);

class VulkanProgram final : public Program {
 public:
  VulkanProgram(std::shared_ptr<VulkanRhi> device, Type type,
                std::vector<PipelineData<VkShaderModule>> modules,
                std::vector<std::shared_ptr<VulkanDescriptorSetLayout>> setLayouts,
                std::shared_ptr<VulkanPipelineLayout> pipelineLayout, BindingTable bindings);
  ~VulkanProgram() override;

  const Point_t* getBinding(const Resource& resource) const override;
  std::optional<std::uint32_t> getBindingLocation(const Resource& resource) const override;
  std::optional<std::uint32_t> getDescriptorSetIndex(const Point_t* binding) const override;
  DescriptorSetLayout* descriptorSetLayout(std::size_t set) override;
  std::size_t numDescriptorSetLayouts() const override { return setLayouts_.size(); }
  std::shared_ptr<PipelineLayout> pipelineLayout() override { return pipelineLayout_; }

  Type type() const { return type_; }
  const std::vector<PipelineData<VkShaderModule>>& modules() const { return modules_; }
  const std::shared_ptr<VulkanPipelineLayout>& vulkanPipelineLayout() const {
    return pipelineLayout_;
  }
  const BindingTable& bindings() const { return bindings_; }
  const std::vector<std::shared_ptr<VulkanDescriptorSetLayout>>& setLayouts() const {
    return setLayouts_;
  }

 private:
  std::shared_ptr<VulkanRhi> device_;
  Type type_;
  std::vector<PipelineData<VkShaderModule>> modules_;
  std::vector<std::shared_ptr<VulkanDescriptorSetLayout>> setLayouts_;
  std::shared_ptr<VulkanPipelineLayout> pipelineLayout_;
  BindingTable bindings_;
  CommandReference<kQueueTypeCount> lastUse_;
};

// The specialization data of one stage module.
struct StageSpecialization {
  std::vector<VkSpecializationMapEntry> entries;
  std::vector<std::uint32_t> data;
  VkSpecializationInfo info{};
  bool present = false;
};

// Per module of the program, in program order: the records of that stage.
// Records of stages the program does not have are dropped.
std::vector<StageSpecialization> specializeConstants(
    const std::vector<PipelineData<VkShaderModule>>& modules,
    const std::vector<Program::Specialization>& specializations);

}  // namespace vexa::pentol::rhi::vulkan
