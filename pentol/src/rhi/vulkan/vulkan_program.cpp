/*
 * Turns SPIR-V blocks into shader modules, derives the descriptor set and pipeline layouts they
 * need, and joins both in a VulkanProgram. Each loadProgram form returns a deferred future that
 * checks the shader count, pairs code with stages and calls createShaderModules. From there
 * deriveLayouts merges the stages' binding tables, applies dynamic resources, joins shared push
 * constants and collects the Vulkan bindings, in that order. Programs share layouts through two
 * caches of weak pointers guarded by cacheLock_. Pipeline creation later uses specializeConstants
 * to pack constant values per stage.
 */
#include "pentol/src/rhi/vulkan/vulkan_program.h"

#include <algorithm>
#include <functional>
#include <future>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "pentol/src/rhi/vulkan/hashing.h"
#include "pentol/src/rhi/vulkan/vk_result.h"
#include "pentol/src/rhi/vulkan/vulkan_rhi.h"

namespace vexa::pentol::rhi::vulkan {

// --- Hashes and cache keys -----------------------------------------------

std::size_t ProgramResourceHash::operator()(const Program::Resource& resource) const {
  // Name, kind and stage all take part, so one name used in two stages normally lands under two
  // different hashes.
  std::uint64_t h = hashCombine(0, std::hash<std::string>()(resource.name));
  h = hashCombine(h, resource.kind);
  return hashCombine(h, resource.stage);
}

std::size_t DescriptorSetLayoutHash::operator()(
    const std::vector<VkDescriptorSetLayoutBinding>& bindings) const {
  // An empty list is a valid key, made for a set number that no shader uses, and front() below
  // needs at least one element.
  if (bindings.empty()) {
    return 0;
  }
  const VkDescriptorSetLayoutBinding& first = bindings.front();
  // Only the first binding and the list length are hashed. Lists that differ further back collide,
  // and DescriptorSetLayoutEqual tells them apart.
  std::uint64_t h = hashCombine(0, first.stageFlags);
  h = hashCombine(h, first.descriptorCount);
  h = hashCombine(h, static_cast<std::uint32_t>(first.descriptorType));
  h = hashCombine(h, first.binding);
  return hashCombine(h, bindings.size());
}

bool DescriptorSetLayoutEqual::operator()(const std::vector<VkDescriptorSetLayoutBinding>& a,
                                          const std::vector<VkDescriptorSetLayoutBinding>& b) const {
  if (a.size() != b.size()) {
    return false;
  }
  // Entries are compared by position, which works because collectLayoutBindings lists them by
  // rising binding number. Immutable samplers are not compared, as the collected bindings leave
  // them null.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].binding != b[i].binding || a[i].descriptorType != b[i].descriptorType ||
        a[i].descriptorCount != b[i].descriptorCount || a[i].stageFlags != b[i].stageFlags) {
      return false;
    }
  }
  return true;
}

std::size_t PipelineLayoutHash::operator()(const PipelineLayoutKey& key) const {
  std::uint64_t h = hashCombine(hashCombine(0, key.pushConstantRanges.size()),
                                key.layoutHandles.size());
  // The first and last handles stand for the whole list; with a single handle both are the same.
  // Lists that differ only in the middle share a hash and are separated by PipelineLayoutEqual.
  if (!key.layoutHandles.empty()) {
    std::hash<VkDescriptorSetLayout> handleHash;
    h = hashCombine(hashCombine(hashCombine(0, handleHash(key.layoutHandles.back())),
                                handleHash(key.layoutHandles.front())),
                    h);
  }
  if (!key.pushConstantRanges.empty()) {
    h = hashCombine(hashCombine(hashCombine(0, key.pushConstantRanges.back().offset),
                                key.pushConstantRanges.front().offset),
                    h);
  }
  return h;
}

bool PipelineLayoutEqual::operator()(const PipelineLayoutKey& a, const PipelineLayoutKey& b) const {
  if (a.layoutHandles != b.layoutHandles ||
      a.pushConstantRanges.size() != b.pushConstantRanges.size()) {
    return false;
  }
  // Vulkan's C structures have no equality operator, so the ranges are compared field by field,
  // and in order.
  for (std::size_t i = 0; i < a.pushConstantRanges.size(); ++i) {
    const VkPushConstantRange& x = a.pushConstantRanges[i];
    const VkPushConstantRange& y = b.pushConstantRanges[i];
    if (x.stageFlags != y.stageFlags || x.offset != y.offset || x.size != y.size) {
      return false;
    }
  }
  return true;
}

// --- Layout derivation ---------------------------------------------------

void coalescePushConstantRanges(std::vector<VkPushConstantRange>& ranges) {
  if (ranges.empty()) {
    return;
  }
  // Sorting by stage flags first and offset second puts ranges that can be joined next to each
  // other.
  std::sort(ranges.begin(), ranges.end(), [](const VkPushConstantRange& a, const VkPushConstantRange& b) {
    return std::tie(a.stageFlags, a.offset) < std::tie(b.stageFlags, b.offset);
  });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    VkPushConstantRange& current = ranges[kept];
    // For one stage, offset 0 size 16 and offset 16 size 48 become offset 0 size 64. A further
    // range at offset 68 stays separate because of the gap, and so do ranges that overlap or
    // repeat.
    if (ranges[i].stageFlags == current.stageFlags &&
        ranges[i].offset == current.offset + current.size) {
      current.size += ranges[i].size;
    } else {
      // kept never passes i, so the list can be compacted in place without overwriting a range
      // that is still to be read.
      ranges[++kept] = ranges[i];
    }
  }
  ranges.resize(kept + 1);
  // PipelineLayoutEqual compares ranges by position, so a fixed final order lets programs with the
  // same ranges find the same cached layout.
  std::sort(ranges.begin(), ranges.end(), [](const VkPushConstantRange& a, const VkPushConstantRange& b) {
    return std::tie(a.offset, a.size, a.stageFlags) < std::tie(b.offset, b.size, b.stageFlags);
  });
}

BindingTable mergeStageTables(const std::vector<BindingTable>& stages) {
  BindingTable merged;
  merged.max_load_factor(1.0f);
  for (const BindingTable& stage : stages) {
    for (const auto& entry : stage) {
      // insert leaves an existing entry alone, so for a repeated key the earliest stage in the
      // list wins.
      merged.insert(entry);
    }
  }
  return merged;
}

bool applyDynamicResources(BindingTable& table, const std::vector<Program::Resource>& dynamics) {
  for (const Program::Resource& resource : dynamics) {
    auto found = table.find(resource);
    // An unknown resource fails the whole program, since the caller could otherwise pass dynamic
    // offsets for a binding that takes none.
    if (found == table.end()) {
      printError("did not find a resource named %s\n", resource.name.c_str());
      return false;
    }
    // The reference points into the table, so the assignments below change what
    // collectLayoutBindings later reads.
    std::uint32_t& type = found->second.type;
    if (resource.kind == Program::Binding && type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) {
      type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    } else if (resource.kind == Program::Binding && type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
      type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
    } else {
      // Anything but a plain uniform or storage buffer only gets this message and keeps its type.
      // A buffer named twice ends up here the second time, with its dynamic type already set.
      printError("unsupported dynamic resource binding: %s\n", resource.name.c_str());
    }
  }
  return true;
}

void mergeSharedPushConstants(BindingTable& table) {
  // Matches are gathered first because erasing and inserting entries would disturb the loop over
  // the table. Names and values are copied, as the entries they come from are about to go.
  std::vector<std::pair<std::string, SpvBinding>> shared;
  for (const auto& [key, value] : table) {
    if (key.stage == Program::Vertex && key.kind == Program::PushConstant &&
        table.count({Program::Fragment, Program::PushConstant, key.name}) != 0) {
      // The vertex stage's offset and size are used for both stages; those of the fragment entry
      // are dropped without a comparison.
      shared.emplace_back(key.name, value);
    }
  }
  for (const auto& [name, value] : shared) {
    table.erase({Program::Vertex, Program::PushConstant, name});
    table.erase({Program::Fragment, Program::PushConstant, name});
    // From here on the block is found only under the VertexFragment stage, and it yields one push
    // constant range instead of two.
    table[{Program::VertexFragment, Program::PushConstant, name}] = value;
  }
}

namespace {

// The dynamic form of a buffer type, or the type itself.
std::uint32_t dynamicForm(std::uint32_t type) {
  if (type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
  if (type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC;
  return type;
}

}  // namespace

// The first pass gives each binding a slot indexed by set and binding number, the second writes
// final types back into the table, and the last step drops unused slots. On a conflict the answer
// is empty and the table is left as it was.
std::optional<LayoutBindings> collectLayoutBindings(BindingTable& table) {
  LayoutBindings out;
  for (const auto& [key, value] : table) {
    if (key.kind == Program::PushConstant) {
      // For push constants, location holds the offset and count the size of the range.
      out.ranges.push_back({kStageFlags[key.stage], value.location, value.count});
      continue;
    }
    if (key.kind != Program::Binding) {
      continue;
    }
    // If the first entry seen is in set 2, sets 0 to 2 are created. Sets nobody uses stay as empty
    // lists, so that the index in the list remains the set number.
    if (out.sets.size() < value.set + 1) {
      out.sets.resize(value.set + 1);
    }
    std::vector<VkDescriptorSetLayoutBinding>& list = out.sets[value.set];
    if (list.size() < value.location + 1) {
      // Filler slots have stageFlags 0, which is how the code below recognizes a slot that no
      // entry has claimed yet.
      list.resize(value.location + 1, VkDescriptorSetLayoutBinding{});
    }
    VkDescriptorSetLayoutBinding& slot = list[value.location];
    const auto type = static_cast<VkDescriptorType>(value.type);
    // If the vertex stage declares a uniform buffer and only the fragment entry was made dynamic,
    // the slot becomes dynamic for both, whichever entry comes first. A uniform and a storage
    // buffer in one slot are refused, as are different counts.
    if (slot.stageFlags != 0 && (slot.descriptorType != type || slot.descriptorCount != value.count)) {
      // One slot, several declarations: only the plain and dynamic forms of
      // one buffer type are reconciled, to the dynamic form the caller asked for.
      if (slot.descriptorCount != value.count ||
          dynamicForm(slot.descriptorType) != dynamicForm(value.type)) {
        printError("set %u binding %u is declared with different types or counts\n", value.set,
                   value.location);
        return std::nullopt;
      }
      slot.descriptorType = static_cast<VkDescriptorType>(dynamicForm(value.type));
    } else if (slot.stageFlags == 0) {
      slot.descriptorType = type;
      slot.descriptorCount = value.count;
    }
    slot.binding = value.location;
    // Flags add up, so a binding declared in several stages becomes one Vulkan binding visible to
    // all of them.
    slot.stageFlags |= kStageFlags[key.stage];
  }
  // Every entry of a slot reports the slot's final type.
  for (auto& [key, value] : table) {
    if (key.kind == Program::Binding) {
      value.type = out.sets[value.set][value.location].descriptorType;
    }
  }
  // This has to follow the write-back above, because erasing shifts positions: with only bindings
  // 0 and 3 in use, binding 3 moves from index 3 to index 1. The number itself survives in the
  // binding field.
  for (std::vector<VkDescriptorSetLayoutBinding>& list : out.sets) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const VkDescriptorSetLayoutBinding& b) { return b.stageFlags == 0; }),
               list.end());
  }
  coalescePushConstantRanges(out.ranges);
  return out;
}

std::optional<VulkanRhi::DerivedLayouts> VulkanRhi::deriveLayouts(
    const std::vector<PipelineData<PointerSize>>& stages,
    const std::vector<Program::Resource>& dynamicResources) {
  std::vector<BindingTable> tables;
  for (const PipelineData<PointerSize>& stage : stages) {
    tables.push_back(getProgramBindings(stage.stage, stage.data));
  }
  DerivedLayouts derived;
  derived.bindings = mergeStageTables(tables);
  // Dynamic types must be in place before collectLayoutBindings turns the table into Vulkan
  // bindings.
  if (!applyDynamicResources(derived.bindings, dynamicResources)) {
    return std::nullopt;
  }
  mergeSharedPushConstants(derived.bindings);
  std::optional<LayoutBindings> layout = collectLayoutBindings(derived.bindings);
  if (!layout) {
    return std::nullopt;
  }

  std::shared_ptr<IGarbageCollector> self = collector();
  for (const std::vector<VkDescriptorSetLayoutBinding>& bindings : layout->sets) {
    // Lookup, creation and insertion share one lock, so two threads cannot both create a layout
    // for the same bindings. The lock is released between sets.
    std::lock_guard<std::mutex> lock(cacheLock_);
    std::shared_ptr<VulkanDescriptorSetLayout> setLayout;
    auto found = descriptorSetLayouts_->find(bindings);
    if (found != descriptorSetLayouts_->end()) {
      // The cache holds weak pointers and does not keep layouts alive. An expired entry gives null
      // here and is replaced by a new layout below.
      setLayout = found->second.lock();
    }
    if (!setLayout) {
      VkDescriptorSetLayoutCreateInfo create{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
      create.bindingCount = static_cast<std::uint32_t>(bindings.size());
      create.pBindings = bindings.empty() ? nullptr : bindings.data();
      VkDescriptorSetLayout descriptorSetLayout = VK_NULL_HANDLE;
      if (!vulkanSucceeded(
              vk_.vkCreateDescriptorSetLayout(logicalDevice_, &create, nullptr, &descriptorSetLayout),
              "vkCreateDescriptorSetLayout(vkLogical_, &create, nullptr, &descriptorSetLayout)")) {
        return std::nullopt;
      }
      setLayout = VulkanDescriptorSetLayout::create(self, descriptorSetLayout, create);
      (*descriptorSetLayouts_)[bindings] = setLayout;
    }
    // Set layouts are added in set order, unused sets included. Two unused sets share one layout,
    // because their empty lists are equal keys.
    derived.setLayouts.push_back(std::move(setLayout));
  }

  PipelineLayoutKey key;
  // The key holds bare handles, which stay valid during the lookup because derived.setLayouts owns
  // the layouts.
  for (const auto& setLayout : derived.setLayouts) {
    key.layoutHandles.push_back(setLayout->handle());
  }
  key.pushConstantRanges = layout->ranges;
  // The lock is stored in the result, so on success the caller receives it still held and has to
  // release it. The mutex is not recursive: until then the same thread must not take cacheLock_
  // again. On failure it is released along with derived.
  derived.lock = std::unique_lock<std::mutex>(cacheLock_);
  auto found = pipelineLayouts_->find(key);
  if (found != pipelineLayouts_->end()) {
    derived.pipelineLayout = found->second.lock();
  }
  if (!derived.pipelineLayout) {
    VkPipelineLayoutCreateInfo create{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    create.setLayoutCount = static_cast<std::uint32_t>(key.layoutHandles.size());
    create.pSetLayouts = key.layoutHandles.empty() ? nullptr : key.layoutHandles.data();
    create.pushConstantRangeCount = static_cast<std::uint32_t>(key.pushConstantRanges.size());
    create.pPushConstantRanges =
        key.pushConstantRanges.empty() ? nullptr : key.pushConstantRanges.data();
    VkPipelineLayout vkpl = VK_NULL_HANDLE;
    if (!vulkanSucceeded(vk_.vkCreatePipelineLayout(logicalDevice_, &create, nullptr, &vkpl),
                         "vkCreatePipelineLayout(vkLogical_, &create, nullptr, &vkpl)")) {
      return std::nullopt;
    }
    derived.pipelineLayout = std::make_shared<VulkanPipelineLayout>(self, vkpl);
    (*pipelineLayouts_)[key] = derived.pipelineLayout;
  }
  return derived;
}

// --- Programs ------------------------------------------------------------

VulkanProgram::VulkanProgram(std::shared_ptr<VulkanRhi> device, Type type,
                             std::vector<PipelineData<VkShaderModule>> modules,
                             std::vector<std::shared_ptr<VulkanDescriptorSetLayout>> setLayouts,
                             std::shared_ptr<VulkanPipelineLayout> pipelineLayout,
                             BindingTable bindings)
    : device_(std::move(device)),
      type_(type),
      modules_(std::move(modules)),
      setLayouts_(std::move(setLayouts)),
      pipelineLayout_(std::move(pipelineLayout)),
      bindings_(std::move(bindings)) {}

VulkanProgram::~VulkanProgram() {
  const DeviceDispatch* vk = &device_->vk();
  // The callback may run after this object is gone, so it captures copies instead of this. vk is a
  // plain pointer into the device, which must still exist when the callback runs.
  device_->gc([vk, last = lastUse_, modules = modules_](VkDevice device) mutable {
    // The last recorded use has to finish before the modules are destroyed.
    last.waitForIdle();
    for (const PipelineData<VkShaderModule>& module : modules) {
      vk->vkDestroyShaderModule(device, module.data, nullptr);
    }
  });
}

// The result is an opaque form of the table entry, which getDescriptorSetIndex and
// specializeConstants turn back with bindingEntry. An unknown resource gives null, which both of
// them accept.
const Point_t* VulkanProgram::getBinding(const Resource& resource) const {
  auto found = bindings_.find(resource);
  return found == bindings_.end() ? nullptr : toPoint(*found);
}

std::optional<std::uint32_t> VulkanProgram::getBindingLocation(const Resource& resource) const {
  auto found = bindings_.find(resource);
  if (found == bindings_.end()) {
    return std::nullopt;
  }
  return found->second.location;
}

std::optional<std::uint32_t> VulkanProgram::getDescriptorSetIndex(const Point_t* binding) const {
  if (binding == nullptr) {
    return std::nullopt;
  }
  return bindingEntry(binding).second.set;
}

DescriptorSetLayout* VulkanProgram::descriptorSetLayout(std::size_t set) {
  // An index past the last set throws std::out_of_range. The program keeps ownership of the layout
  // it returns.
  return setLayouts_.at(set).get();
}

// Answers one element per module in module order, including modules without constants, whose
// present flag is not set here. Each info points into vectors of its own element, so the result
// must be kept until the pipeline has been created.
std::vector<StageSpecialization> specializeConstants(
    const std::vector<PipelineData<VkShaderModule>>& modules,
    const std::vector<Program::Specialization>& specializations) {
  struct Record {
    std::int32_t stageFlags;
    std::uint32_t constantId;
    std::uint32_t value;
  };
  std::vector<Record> records;
  for (const Program::Specialization& s : specializations) {
    // Constants whose binding was not found are skipped, so the shader's default value stays in
    // force.
    if (s.binding == nullptr) {
      continue;
    }
    const BindingEntry& entry = bindingEntry(s.binding);
    const std::uint32_t stage = entry.first.stage;
    // A stage number outside kStageFlags gets flags 0, which match no module, so the constant is
    // dropped in the loop below.
    records.push_back({static_cast<std::int32_t>(stage < kStageFlags.size() ? kStageFlags[stage] : 0),
                       entry.second.location, s.value});
  }
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.stageFlags, a.constantId) < std::tie(b.stageFlags, b.constantId);
  });
  std::vector<StageSpecialization> out(modules.size());
  for (std::size_t m = 0; m < modules.size(); ++m) {
    StageSpecialization& stage = out[m];
    for (const Record& record : records) {
      if (record.stageFlags != static_cast<std::int32_t>(modules[m].stage)) {
        continue;
      }
      // Values are packed as 4-byte words. Constants with ids 0 and 3 get offsets 0 and 4, and
      // dataSize becomes 8.
      const auto offset = static_cast<std::uint32_t>(4 * stage.data.size());
      stage.entries.push_back({record.constantId, offset, 4});
      stage.data.push_back(record.value);
    }
    // The pointers are taken only after the last push_back, since growing the vectors could move
    // their contents.
    if (!stage.entries.empty()) {
      stage.present = true;
      stage.info.mapEntryCount = static_cast<std::uint32_t>(stage.entries.size());
      stage.info.pMapEntries = stage.entries.data();
      stage.info.dataSize = 4 * stage.data.size();
      stage.info.pData = stage.data.data();
    }
  }
  return out;
}

std::shared_ptr<VulkanProgram> VulkanRhi::createShaderModules(Program::Type type,
                                                              const ShaderModuleCreateInfo& info) {
  std::vector<PipelineData<VkShaderModule>> modules;
  for (const PipelineData<PointerSize>& stage : *info.stages) {
    VkShaderModuleCreateInfo create{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize counts bytes although pCode points to 32-bit words; Vulkan wants the size to be a
    // multiple of 4.
    create.codeSize = stage.data.size;
    create.pCode = static_cast<const std::uint32_t*>(stage.data.pointer);
    VkShaderModule module = VK_NULL_HANDLE;
    if (vulkanSucceeded(vk_.vkCreateShaderModule(logicalDevice_, &create, nullptr, &module),
                        "vkCreateShaderModule(vkLogical_, &create, nullptr, &module)")) {
      modules.push_back({stage.stage, module});
    }
  }
  // Until a VulkanProgram owns the modules, they have to be destroyed by hand. No pipeline can
  // have used them yet, so no waiting is needed.
  auto destroyModules = [&] {
    for (const PipelineData<VkShaderModule>& module : modules) {
      vk_.vkDestroyShaderModule(logicalDevice_, module.data, nullptr);
    }
    return nullptr;
  };
  // The loop above goes on after a failed module, so a shorter list is the sign that at least one
  // failed.
  if (modules.size() < info.stages->size()) {
    return destroyModules();
  }
  std::optional<DerivedLayouts> derived = deriveLayouts(*info.stages, *info.dynamicResources);
  if (!derived) {
    return destroyModules();
  }
  auto program = std::make_shared<VulkanProgram>(
      shared_from_this(), type, std::move(modules), std::move(derived->setLayouts),
      std::move(derived->pipelineLayout), std::move(derived->bindings));
  // deriveLayouts returned with cacheLock_ held, and it stays held until the program owns its
  // layouts.
  derived->lock.unlock();
  return program;
}

namespace {

// How many shaders each program type takes; 0 for an unknown type.
std::size_t shadersNeeded(Program::Type type) {
  switch (type) {
    // One shader is enough because stagesOf takes the first entry for the vertex stage and the
    // last for the fragment stage, which may be the same one.
    case Program::Type::Graphics: return 1;
    case Program::Type::Compute: return 1;
    case Program::Type::Tessellation: return 4;
  }
  return 0;
}

// A type outside the three, or too few shaders for it, is refused.
bool checkShaderCount(Program::Type type, std::size_t given) {
  const std::size_t needed = shadersNeeded(type);
  if (needed == 0) {
    printError("unknown program type %u\n", static_cast<unsigned>(type));
    return false;
  }
  // Surplus shaders are accepted: a graphics program given three uses the first and the last, and
  // the other types ignore those beyond their need.
  if (given < needed) {
    printError("a program of type %u needs %zu shaders, %zu given\n", static_cast<unsigned>(type),
               needed, given);
    return false;
  }
  return true;
}

// The entries must already have passed checkShaderCount, since front() and the fixed indices are
// used without a further test.
template <typename T>
std::vector<PipelineData<T>> stagesOf(Program::Type type, const std::vector<T>& entries) {
  switch (type) {
    case Program::Type::Graphics:
      return {{VK_SHADER_STAGE_VERTEX_BIT, entries.front()},
              {VK_SHADER_STAGE_FRAGMENT_BIT, entries.back()}};
    case Program::Type::Compute: return {{VK_SHADER_STAGE_COMPUTE_BIT, entries.front()}};
    case Program::Type::Tessellation:
      return {{VK_SHADER_STAGE_VERTEX_BIT, entries[0]},
              {VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT, entries[1]},
              {VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT, entries[2]},
              {VK_SHADER_STAGE_FRAGMENT_BIT, entries[3]}};
  }
  return {};
}

}  // namespace

std::future<std::shared_ptr<Program>> VulkanRhi::loadProgram(
    Program::Type type, const std::vector<const void*>& spirvBytecode,
    const std::vector<std::size_t>& bytecodeLengths,
    const std::vector<Program::Resource>& dynamicResources) {
  // Holding the device in the callback keeps it alive until the future has run or is dropped.
  std::shared_ptr<VulkanRhi> self = shared_from_this();
  return std::async(
      std::launch::deferred,
      [self, type, spirvBytecode, bytecodeLengths, dynamicResources]() -> std::shared_ptr<Program> {
        if (spirvBytecode.size() != bytecodeLengths.size()) {
          printError("spirvBytecode and bytecodeLengths must have the same size\n");
          return nullptr;
        }
        if (!checkShaderCount(type, spirvBytecode.size())) {
          return nullptr;
        }
        std::vector<PointerSize> blocks;
        for (std::size_t i = 0; i < spirvBytecode.size(); ++i) {
          blocks.push_back({spirvBytecode[i], bytecodeLengths[i]});
        }
        const std::vector<PipelineData<PointerSize>> stages = stagesOf(type, blocks);
        return self->createShaderModules(type, {&stages, &dynamicResources});
      });
}

std::future<std::shared_ptr<Program>> VulkanRhi::loadProgram(
    const std::shared_ptr<IAssetLoader>& loader, Program::Type type,
    const std::vector<std::string>& shaderNames,
    const std::vector<Program::Resource>& dynamicResources) {
  std::shared_ptr<VulkanRhi> self = shared_from_this();
  // Nothing is loaded until get() or wait() is called, and the work then runs on that calling
  // thread. If the future is dropped first, no program is made.
  return std::async(
      std::launch::deferred,
      [self, loader, type, shaderNames, dynamicResources]() -> std::shared_ptr<Program> {
        if (!checkShaderCount(type, shaderNames.size())) {
          return nullptr;
        }
        std::vector<std::string> files;
        switch (type) {
          case Program::Type::Graphics:
            // A single name such as sky gives sky.vert.spv and sky.frag.spv; two names let the
            // stages come from different files.
            files = {shaderNames.front() + ".vert.spv", shaderNames.back() + ".frag.spv"};
            break;
          case Program::Type::Compute: files = {shaderNames.front() + ".comp.spv"}; break;
          case Program::Type::Tessellation:
            files = {shaderNames[0] + ".vert.spv", shaderNames[1] + ".tesc.spv",
                     shaderNames[2] + ".tese.spv", shaderNames[3] + ".frag.spv"};
            break;
        }
        const std::vector<PipelineData<std::string>> named = stagesOf(type, files);
        std::vector<std::unique_ptr<Asset>> assets;
        std::vector<PipelineData<PointerSize>> stages;
        for (const PipelineData<std::string>& entry : named) {
          std::unique_ptr<Asset> asset = loader->loadAsset(entry.data);
          if (!asset) {
            return nullptr;
          }
          stages.push_back({entry.stage, {asset->buffer(), static_cast<std::size_t>(asset->length())}});
          // The stages point into the asset buffers, so the assets are kept until
          // createShaderModules returns. Moving the unique_ptr does not move the asset itself.
          assets.push_back(std::move(asset));
        }
        return self->createShaderModules(type, {&stages, &dynamicResources});
      });
}

}  // namespace vexa::pentol::rhi::vulkan
